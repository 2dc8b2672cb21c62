/*
 * Builds, numbers and finds shelf windows. A label is the shelf prefix plus a number:
 * parse_shelf_number reads that number back, open_new_shelf takes the next one from the shared
 * atomic next_shelf_index, and show_shelf_at_cursor picks the highest number. Every new window
 * goes through create_shelf_window, which reads size and window flags from the settings and builds
 * the window hidden, so callers place it before showing it. shelf_at_cursor hit-tests the pointer
 * against visible shelves, and on_second_instance sends later launches to show_shelf_at_cursor.
 */
#include "shelves/shelf_windows.h"

#include <fmt/format.h>
#include <algorithm>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/windows.h"
#include "lifecycle/phases.h"
#include "platform/app.h"
#include "shelves/placement.h"
#include "shelves/window_appearance.h"

namespace vt {
namespace {

constexpr const char* kShelfTitle = "Vantorelk";
constexpr const char* kNoShelfWindow = "no shelf window is available";

}  // namespace

// "shelf-+07" gives 7; "shelf-", "shelf-+" and "shelf-1a" give none, and so does
// "shelf-4294967296", which is one over UINT32_MAX.
std::optional<uint32_t> parse_shelf_number(std::string_view label) {
    if (!label.starts_with(kShelfLabelPrefix)) {
        return std::nullopt;
    }
    // The prefix check above guarantees the label is long enough for this substr.
    std::string_view digits = label.substr(std::string_view(kShelfLabelPrefix).size());
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // The 64-bit accumulator is checked after every digit, so it stops before it could wrap: its
    // largest value, UINT32_MAX * 10 + 9, still fits.
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

LogicalSize shelf_size_from_settings(App& app) {
    // Raised to the minimum first, then lowered to the maximum: a setting below kMinShelfWidth
    // becomes kMinShelfWidth, and one above kMaxShelfWidth becomes kMaxShelfWidth.
    const double width = std::min(
        kMaxShelfWidth,
        std::max(kMinShelfWidth, read_setting_number(app, kShelfWidthSetting, kDefaultShelfWidth)));
    const double height = std::min(
        kMaxShelfHeight, std::max(kMinShelfHeight, read_setting_number(app, kShelfHeightSetting,
                                                                       kDefaultShelfHeight)));
    return {width, height};
}

Status create_shelf_window(App& app, const std::string& label) {
    // Settings are read each time a window is built; existing windows keep the values they were
    // built with.
    const LogicalSize size = shelf_size_from_settings(app);
    const bool always_on_top = read_setting_bool(app, kAlwaysOnTopSetting, kDefaultAlwaysOnTop);
    const bool all_workspaces =
        read_setting_bool(app, kAllWorkspacesSetting, kDefaultAllWorkspaces);

    WindowAttributes attributes;
    attributes.label = label;
    attributes.url = "index.html";
    attributes.title = kShelfTitle;
    attributes.width = size.width;
    attributes.height = size.height;
    attributes.min_width = kMinShelfWidth;
    attributes.min_height = kMinShelfHeight;
    attributes.resizable = true;
    // Built hidden so the caller can place the window before it is shown.
    attributes.visible = false;
    attributes.decorations = false;
    attributes.transparent = true;
    attributes.shadow = true;
    attributes.always_on_top = always_on_top;
    attributes.visible_on_all_workspaces = all_workspaces;
    // Like "shelf-0": no taskbar or pager entry (a window manager does not carry the first
    // window's hints over to later ones).
    attributes.skip_taskbar = true;
    // On failure the corner radius is not applied and the build status goes back as it is.
    if (auto built = app.windows().create_window(attributes); !built) {
        return built;
    }
    apply_corner_radius(app, label);
    return {};
}

std::optional<std::string> open_new_shelf(App& app) {
    // Checked before the counter is touched, so a busy phase takes no number.
    if (lifecycle_busy(app)) {
        return std::nullopt;
    }
    auto state = find_app_state(app);
    if (!state) {
        return std::nullopt;
    }
    // fetch_add returns the old value atomically, so two calls at once get different numbers.
    const uint32_t number = state->next_shelf_index.fetch_add(1);
    std::string label = fmt::format("{}{}", kShelfLabelPrefix, number);
    if (!create_shelf_window(app, label)) {
        return std::nullopt;
    }
    place_near_cursor(app, label);
    (void)app.windows().show(label);
    return label;
}

std::optional<std::string> show_shelf_at_cursor(App& app) {
    if (lifecycle_busy(app)) {
        return std::nullopt;
    }
    std::optional<std::string> newest;
    // Labels without a readable number count as 0. With shelf-2, shelf-10 and shelf-3 the pick is
    // shelf-10; "shelf-01" met after "shelf-1" replaces it because both read as 1.
    uint32_t newest_number = 0;
    for (std::string& label : collect_shelf_windows(app)) {
        const uint32_t number = parse_shelf_number(label).value_or(0);
        // Among equal numbers the one met last wins.
        if (!newest || number >= newest_number) {
            // Moving the string out of the vector is fine: the temporary vector lives until the
            // loop ends, and the moved-from element is not read again.
            newest = std::move(label);
            newest_number = number;
        }
    }
    if (!newest) {
        // open_new_shelf checks the lifecycle again and may still return none.
        return open_new_shelf(app);
    }
    place_near_cursor(app, *newest);
    (void)app.windows().show(*newest);
    (void)app.windows().set_focus(*newest);
    return newest;
}

Result<std::optional<std::string>> shelf_at_cursor(App& app) {
    const std::vector<std::string> shelves = collect_shelf_windows(app);
    if (shelves.empty()) {
        // No shelves at all is a not_found error; shelves that exist but are not under the pointer
        // give a successful none.
        return fail(ErrorKind::not_found, kNoShelfWindow);
    }
    WindowLayer& windows = app.windows();
    // The pointer is read once, and every window is tested against that one reading.
    auto pointer = windows.cursor_position();
    if (!pointer) {
        return fail(std::move(pointer.error()));
    }
    // Hidden windows are skipped before their position is queried, so their queries cannot fail
    // the search; with overlapping shelves, the order of collect_shelf_windows decides which one
    // wins.
    for (const std::string& label : shelves) {
        auto visible = windows.is_visible(label);
        if (!visible) {
            return fail(with_context(visible.error(), "could not inspect visibility for " + label));
        }
        if (!*visible) {
            continue;
        }
        auto position = windows.outer_position(label);
        if (!position) {
            return fail(with_context(position.error(), "could not inspect position for " + label));
        }
        auto size = windows.outer_size(label);
        if (!size) {
            return fail(with_context(size.error(), "could not inspect size for " + label));
        }
        const double left = position->x;
        const double top = position->y;
        // The rectangle is half-open: a position of (100, 50) and a size of 200 x 100 take x from
        // 100 to 299 and y from 50 to 149, so a pointer at x = 300 misses.
        if (left <= pointer->x && pointer->x < left + static_cast<double>(size->width) &&
            top <= pointer->y && pointer->y < top + static_cast<double>(size->height)) {
            return std::optional<std::string>(label);
        }
    }
    return std::optional<std::string>();
}

std::optional<std::string> first_shelf_window(App& app) {
    if (!app.windows().has_window(kFirstShelfLabel)) {
        return std::nullopt;
    }
    return std::string(kFirstShelfLabel);
}

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    // A launch handed over before start-up registered the state is dropped.
    if (!find_app_state(app)) {
        return;
    }
    // The chosen or new label is dropped; nothing is reported back to the launching process.
    show_shelf_at_cursor(app);
}

}  // namespace vt
