#pragma once

#include <glib.h>

#include <string>

namespace vt::linux_backend {

// The message of a GLib error (freed here), or the fallback when there is none.
inline std::string take_error(GError* error, const std::string& fallback) {
    if (!error) {
        return fallback;
    }
    std::string text = error->message ? error->message : fallback;
    g_error_free(error);
    return text;
}

}  // namespace vt::linux_backend
