#pragma once

// Headless backends kept inside one test folder. Header only: test programs of the
// headless backend itself link no application.
#include <filesystem>

#include "platform/headless/headless_platform.h"

namespace vt::testing {

// `options` with the application data, user temporary and single-instance folders that it
// leaves unset placed in `root`, as "data", "temp" and "run".
inline HeadlessOptions headless_options_in(const std::filesystem::path& root,
                                           HeadlessOptions options = {}) {
    if (!options.data_dir) {
        options.data_dir = root / "data";
    }
    if (!options.temp_dir) {
        options.temp_dir = root / "temp";
    }
    if (!options.instance_dir) {
        options.instance_dir = root / "run";
    }
    return options;
}

}  // namespace vt::testing
