#pragma once

// The web context, the settings and the web views every window shares. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>

namespace vt::linux_backend {

// The process's one web context: one web process and one network process for every
// window. Made on first use; it lives as long as the process.
WebKitWebContext* shared_web_context();

// A new web view sharing the web process of `related` (every later view), or showing
// pages of the context `context` gives (the first view, or one made while no other
// exists), with the one settings object all views use.
WebKitWebView* new_web_view(WebKitWebView* related, WebKitUserContentManager* content,
                            const std::function<WebKitWebContext*()>& context);

}  // namespace vt::linux_backend
