#include "platform/linux/page_scripts.h"

namespace vt::linux_backend {

namespace {

// Placeholders are replaced with JSON text; the rest is plain ES2017.
constexpr const char* kHostScriptTemplate = R"JS((function () {
  "use strict";
  if (window.__vantorelk) return;
  var handlerName = __HANDLER__;
  var host = { label: __LABEL__, assetBase: __ASSET_BASE__, dispatch: null, pending: [] };
  Object.defineProperty(window, "__vantorelk", { value: host, writable: false, configurable: false });

  function post(cmd, args) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers[handlerName];
    if (!handler) return Promise.reject(new Error("the native bridge is unavailable"));
    return handler.postMessage(JSON.stringify({ cmd: cmd, args: args || {} }));
  }

  // Window-drag regions: a primary-button press on a marked element, not on one of its
  // interactive children, moves the window.
  var interactive = "button,a,input,textarea,select,label,[role=button],[contenteditable=true]";
  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.detail > 1 || event.defaultPrevented) return;
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var region = target.closest("[" + __DRAG_ATTRIBUTE__ + "]");
    if (!region) return;
    var control = target.closest(interactive);
    if (control && region.contains(control) && control !== region) return;
    post("plugin:window|start_dragging", {}).catch(function () {});
  }, true);

  // New-window link clicks with a web, mail or phone address go to the system opener.
  var openable = /^(https?:|mailto:|tel:)/i;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var link = target.closest("a[href]");
    if (!link) return;
    var newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !openable.test(link.href)) return;
    event.preventDefault();
    post("plugin:opener|open_url", { url: link.href }).catch(function (error) {
      console.error("Could not open " + link.href + ": " + (error && error.message));
    });
  });
})();
)JS";

void replace_all(std::string& text, const std::string& placeholder, const std::string& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

std::string script_json(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string host_script(const std::string& label, const std::string& asset_base) {
    std::string script = kHostScriptTemplate;
    replace_all(script, "__HANDLER__", script_json(kMessageHandlerName));
    replace_all(script, "__LABEL__", script_json(label));
    replace_all(script, "__ASSET_BASE__", script_json(asset_base));
    replace_all(script, "__DRAG_ATTRIBUTE__", script_json(kDragRegionAttribute));
    return script;
}

std::string event_script(const std::string& event, const Json& payload,
                         const std::optional<std::string>& source) {
    std::string payload_text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string script = "(function(e,p,s){var v=window.__vantorelk;if(!v)return;";
    script += "if(typeof v.dispatch==='function'){v.dispatch(e,p,s);}";
    script += "else{v.pending.push([e,p,s]);}})(";
    script += script_json(event) + "," + script_json(payload_text) + ",";
    script += source ? script_json(*source) : std::string("undefined");
    script += ");";
    return script;
}

}  // namespace vt::linux_backend
