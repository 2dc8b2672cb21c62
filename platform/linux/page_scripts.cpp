/*
 * Builds the JavaScript text the backend puts into pages: the host script, from its template with
 * the placeholders filled in, and one-off scripts that pass an event to the page's dispatcher.
 * Values reach a script only through script_json, so strings arrive as quoted, escaped literals.
 */
#include "platform/linux/page_scripts.h"

#include "platform/linux/host_script.h"

namespace vt::linux_backend {

namespace {

void replace_all(std::string& text, const std::string& placeholder, const std::string& value) {
    // The next search starts after the inserted value, so a value that itself contains the
    // placeholder is not replaced again; e.g. a match at 0 replaced by a 3-character value resumes
    // at 3.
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
    std::string script(kHostScriptTemplate);
    replace_all(script, "__HANDLER__", script_json(kMessageHandlerName));
    replace_all(script, "__LABEL__", script_json(label));
    replace_all(script, "__ASSET_BASE__", script_json(asset_base));
    replace_all(script, "__DRAG_ATTRIBUTE__", script_json(kDragRegionAttribute));
    return script;
}

std::string event_script(const std::string& event, const Json& payload,
                         const std::optional<std::string>& source) {
    // The payload is serialized here and then passed as a JSON string literal, so the dispatcher
    // receives it as text; script_json escapes that outer string.
    std::string payload_text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Only a page that has loaded gets it (NativeWindow::held), and its script installed
    // the dispatcher as it ran.
    std::string script = "(function(e,p,s){var v=window.__vantorelk;";
    script += "if(v&&typeof v.dispatch==='function'){v.dispatch(e,p,s);}})(";
    script += script_json(event) + "," + script_json(payload_text) + ",";
    script += source ? script_json(*source) : std::string("undefined");
    script += ");";
    return script;
}

}  // namespace vt::linux_backend
