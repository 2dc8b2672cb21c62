/*
 * Holds, as constant tables, the command list and default set of each platform service, the URL
 * patterns of the opener's default scope, and what the application's windows are granted. The
 * tables sit in an anonymous namespace and are bundled into ManifestData and ProtocolCommand
 * records. The five functions at the end hand them out as spans over the static arrays, so the
 * views stay valid for the whole program. permissions.cpp reads them to build its catalogue: each
 * command becomes an allow and a deny identifier, and the default sets and granted names are then
 * resolved against those identifiers.
 */
#include "config/permission_sets.h"

#include <array>

namespace vt {
namespace {

using Names = std::string_view;

// ---- the platform services and their default sets ----------------------------------------

constexpr Names kAutostart[] = {"disable", "enable", "is_enabled"};
// A default-set member only takes effect when it equals "allow-" plus a command of the same
// manifest, with underscores turned into dashes; "allow-is-enabled" therefore stands for
// is_enabled. A member that matches no generated identifier is dropped without notice when the set
// is resolved.
constexpr Names kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};

// The clipboard row below passes {} as its default set, so "clipboard-manager:default" would
// resolve to nothing. The windows get only read_text and write_text, named one by one in the
// grants further down.
constexpr Names kClipboard[] = {"clear",      "read_image",  "read_text",
                                "write_html", "write_image", "write_text"};

// The core manifest has no commands of its own; its default set only refers to other manifests.
// Resolving "core:default" splits each member at its last colon, so "core:path:default" looks up
// manifest "core:path" and expands that manifest's default set in turn.
constexpr Names kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// Keyed "core:app", so full names drop the "core:" part: "version" becomes "plugin:app|version".
constexpr Names kApp[] = {"app_hide",
                          "app_show",
                          "bundle_type",
                          "default_window_icon",
                          "fetch_data_store_identifiers",
                          "identifier",
                          "name",
                          "register_listener",
                          "remove_data_store",
                          "remove_listener",
                          "set_app_theme",
                          "set_dock_visibility",
                          "supports_multiple_windows",
                          "version",
                          "webview_version"};
// Only queries and listener calls. app_hide, app_show, set_app_theme, set_dock_visibility and the
// data-store calls stay ungranted, because the grants below name no identifier for them.
constexpr Names kAppDefault[] = {"allow-version",           "allow-name",
                                 "allow-webview-version",   "allow-identifier",
                                 "allow-bundle-type",       "allow-supports-multiple-windows",
                                 "allow-register-listener", "allow-remove-listener"};

// The default set that follows names all four event commands, so "core:event:default" grants the
// whole service.
constexpr Names kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

// The default set below lists all five image commands in another order; order does not matter
// because each member is looked up by name.
constexpr Names kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                   "allow-size"};

// Multi-word commands such as set_as_help_menu_for_nsapp become
// "allow-set-as-help-menu-for-nsapp", the form the default set below uses.
constexpr Names kMenu[] = {"append",
                           "create_default",
                           "get",
                           "insert",
                           "is_checked",
                           "is_enabled",
                           "items",
                           "new",
                           "popup",
                           "prepend",
                           "remove",
                           "remove_at",
                           "set_accelerator",
                           "set_as_app_menu",
                           "set_as_help_menu_for_nsapp",
                           "set_as_window_menu",
                           "set_as_windows_menu_for_nsapp",
                           "set_checked",
                           "set_enabled",
                           "set_icon",
                           "set_text",
                           "text"};
// Covers all twenty-two menu commands. It is reached through "core:default", one of whose nine
// members is "core:menu:default", so the granted windows hold every menu command.
constexpr Names kMenuDefault[] = {"allow-new",
                                  "allow-append",
                                  "allow-prepend",
                                  "allow-insert",
                                  "allow-remove",
                                  "allow-remove-at",
                                  "allow-items",
                                  "allow-get",
                                  "allow-popup",
                                  "allow-create-default",
                                  "allow-set-as-app-menu",
                                  "allow-set-as-window-menu",
                                  "allow-text",
                                  "allow-set-text",
                                  "allow-is-enabled",
                                  "allow-set-enabled",
                                  "allow-set-accelerator",
                                  "allow-set-as-windows-menu-for-nsapp",
                                  "allow-set-as-help-menu-for-nsapp",
                                  "allow-is-checked",
                                  "allow-set-checked",
                                  "allow-set-icon"};

// Each command is filed as "plugin:path|<command>", for example "plugin:path|resolve_directory".
constexpr Names kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                           "join",     "normalize", "resolve", "resolve_directory"};
// Lists all eight path commands; the windows receive it through "core:default".
constexpr Names kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// A single command, with full name "plugin:resources|close".
constexpr Names kResources[] = {"close"};
constexpr Names kResourcesDefault[] = {"allow-close"};

// Twelve tray commands, and the default set below names each of the twelve.
constexpr Names kTray[] = {"get_by_id",
                           "new",
                           "remove_by_id",
                           "set_icon",
                           "set_icon_as_template",
                           "set_icon_with_as_template",
                           "set_menu",
                           "set_show_menu_on_left_click",
                           "set_temp_dir_path",
                           "set_title",
                           "set_tooltip",
                           "set_visible"};
constexpr Names kTrayDefault[] = {"allow-new",
                                  "allow-get-by-id",
                                  "allow-remove-by-id",
                                  "allow-set-icon",
                                  "allow-set-menu",
                                  "allow-set-tooltip",
                                  "allow-set-title",
                                  "allow-set-visible",
                                  "allow-set-temp-dir-path",
                                  "allow-set-icon-as-template",
                                  "allow-set-icon-with-as-template",
                                  "allow-set-show-menu-on-left-click"};

// Eighteen webview commands. Only the four in the default set below are reached by the grants;
// creating, closing, reparenting, zooming and the rest have no granted identifier.
constexpr Names kWebview[] = {"clear_all_browsing_data",
                              "create_webview",
                              "create_webview_window",
                              "get_all_webviews",
                              "internal_toggle_devtools",
                              "print",
                              "reparent",
                              "set_webview_auto_resize",
                              "set_webview_background_color",
                              "set_webview_focus",
                              "set_webview_position",
                              "set_webview_size",
                              "set_webview_zoom",
                              "webview_close",
                              "webview_hide",
                              "webview_position",
                              "webview_show",
                              "webview_size"};
// The only webview permissions the windows get: "core:webview:default" is named both directly and
// through "core:default".
constexpr Names kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                     "allow-webview-size", "allow-internal-toggle-devtools"};

// Keyed under "core:window" but filed as "plugin:window|<command>". The setters the windows use
// (center, close, hide, set_focus, set_size and others) are granted one by one below, because the
// default set holds only queries.
constexpr Names kWindow[] = {"activity_name",
                             "available_monitors",
                             "center",
                             "close",
                             "create",
                             "current_monitor",
                             "cursor_position",
                             "destroy",
                             "get_all_windows",
                             "hide",
                             "inner_position",
                             "inner_size",
                             "internal_toggle_maximize",
                             "is_always_on_top",
                             "is_closable",
                             "is_decorated",
                             "is_enabled",
                             "is_focused",
                             "is_fullscreen",
                             "is_maximizable",
                             "is_maximized",
                             "is_minimizable",
                             "is_minimized",
                             "is_resizable",
                             "is_visible",
                             "maximize",
                             "minimize",
                             "monitor_from_point",
                             "outer_position",
                             "outer_size",
                             "primary_monitor",
                             "request_user_attention",
                             "scale_factor",
                             "scene_identifier",
                             "set_always_on_bottom",
                             "set_always_on_top",
                             "set_background_color",
                             "set_badge_count",
                             "set_badge_label",
                             "set_closable",
                             "set_content_protected",
                             "set_cursor_grab",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_cursor_visible",
                             "set_decorations",
                             "set_effects",
                             "set_enabled",
                             "set_focus",
                             "set_focusable",
                             "set_fullscreen",
                             "set_icon",
                             "set_ignore_cursor_events",
                             "set_max_size",
                             "set_maximizable",
                             "set_min_size",
                             "set_minimizable",
                             "set_overlay_icon",
                             "set_position",
                             "set_progress_bar",
                             "set_resizable",
                             "set_shadow",
                             "set_simple_fullscreen",
                             "set_size",
                             "set_size_constraints",
                             "set_skip_taskbar",
                             "set_theme",
                             "set_title",
                             "set_title_bar_style",
                             "set_visible_on_all_workspaces",
                             "show",
                             "start_dragging",
                             "start_resize_dragging",
                             "theme",
                             "title",
                             "toggle_maximize",
                             "unmaximize",
                             "unminimize"};
// The window service's default set: its queries and its maximize toggle.
constexpr Names kWindowDefault[] = {"allow-get-all-windows",    "allow-scale-factor",
                                    "allow-inner-position",     "allow-outer-position",
                                    "allow-inner-size",         "allow-outer-size",
                                    "allow-is-fullscreen",      "allow-is-minimized",
                                    "allow-is-maximized",       "allow-is-focused",
                                    "allow-is-decorated",       "allow-is-resizable",
                                    "allow-is-maximizable",     "allow-is-minimizable",
                                    "allow-is-closable",        "allow-is-visible",
                                    "allow-is-enabled",         "allow-title",
                                    "allow-current-monitor",    "allow-primary-monitor",
                                    "allow-monitor-from-point", "allow-available-monitors",
                                    "allow-cursor-position",    "allow-theme",
                                    "allow-is-always-on-top",   "allow-activity-name",
                                    "allow-scene-identifier",   "allow-internal-toggle-maximize"};

// "allow-ask" and "allow-confirm" (and their denials) name `message` too.
constexpr Names kDialog[] = {"message", "open", "save"};
// Covers all three dialog commands. The ask and confirm aliases are added to the "dialog" manifest
// when the catalogue is built, not listed here.
constexpr Names kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};

// A single command; "drag:default" grants start_drag and nothing else.
constexpr Names kDrag[] = {"start_drag"};
constexpr Names kDragDefault[] = {"allow-start-drag"};

// Its row below passes {} as the default set, so "global-shortcut:default" resolves to nothing.
constexpr Names kGlobalShortcut[] = {"is_registered", "register", "register_all", "unregister",
                                     "unregister_all"};

// "allow-default-urls" carries the opener's URL patterns and names no command.
constexpr Names kOpener[] = {"open_path", "open_url", "reveal_item_in_dir"};
// open_path is not in this set. The grants add it separately as "opener:allow-open-path", and the
// header's opener_url_allowed and opener_path_allowed hold the URL and path rules.
constexpr Names kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                    "allow-default-urls"};

// Fourteen store commands; the default set below names every one of them.
constexpr Names kStore[] = {"clear",  "delete", "entries", "get",   "get_store", "has", "keys",
                            "length", "load",   "reload",  "reset", "save",      "set", "values"};
// Granted as a whole through "store:default", so the page may load, read, change and save stores.
constexpr Names kStoreDefault[] = {
    "allow-load",    "allow-get-store", "allow-set",    "allow-get",  "allow-has",
    "allow-delete",  "allow-clear",     "allow-reset",  "allow-keys", "allow-values",
    "allow-entries", "allow-length",    "allow-reload", "allow-save"};

// Has a default set, but none of the granted names refer to it.
constexpr Names kUpdater[] = {"check", "download", "download_and_install", "install"};
constexpr Names kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                     "allow-download-and-install"};

// Each row pairs a manifest key with its commands and default set; {} gives an empty span. The key
// is what references look up ("store:default" finds "store"), and, after service_of strips
// "core:", it is also the service part of full command names. Keys must stay unique: the catalogue
// is indexed by key, so a repeated key would merge the two rows' identifiers, and the later
// default set would replace the earlier one.
constexpr ManifestData kManifests[] = {
    {"autostart", kAutostart, kAutostartDefault},
    {"clipboard-manager", kClipboard, {}},
    {"core", {}, kCoreDefault},
    {"core:app", kApp, kAppDefault},
    {"core:event", kEvent, kEventDefault},
    {"core:image", kImage, kImageDefault},
    {"core:menu", kMenu, kMenuDefault},
    {"core:path", kPath, kPathDefault},
    {"core:resources", kResources, kResourcesDefault},
    {"core:tray", kTray, kTrayDefault},
    {"core:webview", kWebview, kWebviewDefault},
    {"core:window", kWindow, kWindowDefault},
    {"dialog", kDialog, kDialogDefault},
    {"drag", kDrag, kDragDefault},
    {"global-shortcut", kGlobalShortcut, {}},
    {"opener", kOpener, kOpenerDefault},
    {"store", kStore, kStoreDefault},
    {"updater", kUpdater, kUpdaterDefault},
};

constexpr Names kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// ---- what the shelves and the settings window hold ---------------------------------------

constexpr Names kGrantedWindows[] = {"settings", "shelf-*"};

// Nothing of "updater" or "global-shortcut": the core alone checks for updates and
// registers the hotkey. The sets named both here and inside "core:default" are granted
// twice, which changes no outcome.
constexpr Names kGrantedPermissions[] = {
    "core:default",
    "core:app:default",
    "core:event:default",
    "core:window:default",
    "core:webview:default",
    "core:window:allow-center",
    "core:window:allow-close",
    "core:window:allow-hide",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-focus",
    "core:window:allow-set-position",
    "core:window:allow-set-size",
    "core:window:allow-set-visible-on-all-workspaces",
    "core:window:allow-show",
    "core:window:allow-start-dragging",
    "autostart:default",
    "clipboard-manager:allow-read-text",
    "clipboard-manager:allow-write-text",
    "dialog:default",
    "drag:default",
    "opener:default",
    "opener:allow-open-url",
    "opener:allow-reveal-item-in-dir",
    "opener:allow-open-path",
    "store:default",
};

// The page asks for close requests with intercept_close instead of an event listener.
// No window may destroy one: when a page lets a close request pass, its call to destroy
// is completed by the bridge itself, before any permission check.
constexpr Names kEveryWindow[] = {"settings", "shelf-*"};
// intercept_close lives only in this table, so it is filed among the protocol grants, not the
// catalogue grants. Its window patterns are compiled separately from kGrantedWindows, and the deny
// check in matching_grants still runs before it.
constexpr ProtocolCommand kProtocolCommands[] = {
    {"plugin:window|intercept_close", kEveryWindow},
};

}  // namespace

// Returns a view over the static array, so the records and the spans inside them outlive any
// caller and need no ownership handling.
std::span<const ManifestData> platform_manifests() {
    return kManifests;
}
// Read when the catalogue is built, to fill the scope of "allow-default-urls".
std::span<const std::string_view> opener_default_url_patterns() {
    return kOpenerDefaultUrls;
}
// Compiled once into the window patterns shared by every catalogue-derived grant.
std::span<const std::string_view> granted_window_patterns() {
    return kGrantedWindows;
}
// Read in order by the authority's constructor. The order only sets the order of grants per
// command, not whether a call passes.
std::span<const std::string_view> granted_permissions() {
    return kGrantedPermissions;
}
// Each record carries its own window patterns, independent of granted_window_patterns.
std::span<const ProtocolCommand> page_protocol_commands() {
    return kProtocolCommands;
}

}  // namespace vt
