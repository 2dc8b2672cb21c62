/*
 * Works out shelf window positions and sizes in physical pixels and hands them to the window
 * layer. place_near_cursor puts a window by the pointer, and apply_saved_shelf_geometry restores a
 * saved size and position. Both pick a monitor by a point through monitor_containing, fall back to
 * the window's current monitor, and keep the window inside that monitor's work area with
 * clamp_axis. The logical-point constants are multiplied by the window's or the monitor's scale
 * factor. Every coordinate passes through the saturating pixel conversions before it is sent.
 */
#include "shelves/placement.h"

#include <cmath>
#include <limits>

#include "platform/app.h"

namespace vt {
namespace {

// Constants in logical points.
constexpr double kPointerOffset = 40;   // window scale
// The margin is scaled by the monitor's factor, not the window's: 8 points at factor 2 is 16
// pixels.
constexpr double kEdgeMargin = 8;       // monitor scale
// Used when the window's size is unknown or the saved size lacks a member.
constexpr double kFallbackWidth = 340;  // window scale
constexpr double kFallbackHeight = 260;
// Smallest restored size, unless the work area minus its margins is smaller still.
constexpr double kRestoredMinWidth = 220;  // window scale
constexpr double kRestoredMinHeight = 150;

// Half-open bounds: for a monitor at x 0 with width 1920, x = 1920 belongs to the neighbour, so
// adjacent monitors never both hold a point.
bool contains(const Monitor& monitor, double x, double y) {
    const double left = monitor.position.x;
    const double top = monitor.position.y;
    return x >= left && x < left + monitor.size.width && y >= top && y < top + monitor.size.height;
}

// Keeps `value` within the work area on one axis; an upper bound below the lower one
// (or NaN) is raised to it, so a window too large ends at the lower bound.
double clamp_axis(double value, double area_start, double area_length, double extent,
                  double margin) {
    const double lower = area_start + margin;
    double upper = area_start + area_length - extent - margin;
    // Also true when `upper` is NaN. Example: area start 0, length 1000, extent 1200, margin 8
    // gives upper = −208, which is raised to 8, so the window sits at 8.
    if (!(upper >= lower)) {
        upper = lower;
    }
    // With a NaN `value`, fmin yields `upper`, so the window goes to the far edge.
    return std::fmax(lower, std::fmin(value, upper));
}

double window_scale(WindowLayer& windows, const std::string& label) {
    // A window without a known scale factor is treated as scale 1.
    auto scale = windows.scale_factor(label);
    return scale ? *scale : 1.0;
}

std::optional<Monitor> current_monitor_of(WindowLayer& windows, const std::string& label) {
    auto monitor = windows.current_monitor(label);
    // A failed query and a window on no monitor both come out as none.
    return monitor ? *monitor : std::nullopt;
}

// A JSON number of any form, or none.
std::optional<double> number_at(const Json& array, std::size_t index) {
    // A missing index or a non-number gives none, so the caller's value_or keeps that member's
    // fallback.
    if (index >= array.size() || !array[index].is_number()) {
        return std::nullopt;
    }
    return array[index].get<double>();
}

// The member when it is a non-empty array.
const Json* nonempty_array(const Json& saved, const char* key) {
    if (!saved.is_object()) {
        return nullptr;
    }
    auto found = saved.find(key);
    // An empty array counts as missing.
    if (found == saved.end() || !found->is_array() || found->empty()) {
        return nullptr;
    }
    return &*found;
}

}  // namespace

int32_t to_signed_pixel(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // std::round rounds halves away from zero: 2.5 gives 3 and −2.5 gives −3.
    const double rounded = std::round(value);
    // The comparison is in double, where both int32 limits are exact: 3e9 saturates to INT32_MAX.
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(rounded);
}

uint32_t to_unsigned_pixel(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    // Anything that rounds to zero or below gives 0, including −0.4.
    if (rounded <= 0) {
        return 0;
    }
    if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

std::optional<Monitor> monitor_containing(App& app, double x, double y) {
    auto monitors = app.windows().available_monitors();
    if (!monitors) {
        return std::nullopt;
    }
    for (const Monitor& monitor : *monitors) {
        if (contains(monitor, x, y)) {
            return monitor;
        }
    }
    return std::nullopt;
}

void place_near_cursor(App& app, const std::string& label) {
    WindowLayer& windows = app.windows();
    auto pointer = windows.cursor_position();
    // Without a pointer position the window stays where it is.
    if (!pointer) {
        return;
    }
    const double scale = window_scale(windows, label);
    double width = kFallbackWidth * scale;
    double height = kFallbackHeight * scale;
    if (auto size = windows.outer_size(label)) {
        width = size->width;
        height = size->height;
    }
    // Example: pointer (1000, 500), scale 2 and the fallback width of 680 give x = 660 and y = 500
    // − 80 = 420.
    double x = pointer->x - width / 2;
    double y = pointer->y - kPointerOffset * scale;

    // The pointer's monitor first, then the window's own.
    auto monitor = monitor_containing(app, pointer->x, pointer->y);
    if (!monitor) {
        monitor = current_monitor_of(windows, label);
    }
    if (monitor && !pointer->fresh) {
        // A stale pointer would put the shelf where the user is no longer looking; the
        // middle of the monitor last pointed at is the better guess.
        x = monitor->work_area_position.x + (monitor->work_area_size.width - width) / 2;
        // Example: a work area at x 0, 1920 wide, and a 680-wide window give x = 620.
        y = monitor->work_area_position.y + (monitor->work_area_size.height - height) / 2;
    }
    if (monitor) {
        const double margin = kEdgeMargin * monitor->scale_factor;
        x = clamp_axis(x, monitor->work_area_position.x, monitor->work_area_size.width, width,
                       margin);
        y = clamp_axis(y, monitor->work_area_position.y, monitor->work_area_size.height, height,
                       margin);
    }
    (void)windows.set_outer_position(label, {to_signed_pixel(x), to_signed_pixel(y)});
}

void apply_saved_shelf_geometry(App& app, const std::string& label, const Json& saved) {
    WindowLayer& windows = app.windows();
    const double scale = window_scale(windows, label);

    double width = kFallbackWidth * scale;
    double height = kFallbackHeight * scale;
    if (const Json* size = nonempty_array(saved, "size")) {
        // Members fall back one by one: "size": [500] keeps the width of 500 and the fallback
        // height.
        width = number_at(*size, 0).value_or(width);
        height = number_at(*size, 1).value_or(height);
    }
    double x = 0;
    double y = 0;
    if (const Json* pos = nonempty_array(saved, "pos")) {
        x = number_at(*pos, 0).value_or(0);
        y = number_at(*pos, 1).value_or(0);
    }

    // The monitor is chosen by the centre of the saved rectangle, so a window mostly on one
    // monitor returns there.
    const double centre_x = x + width / 2;
    const double centre_y = y + height / 2;
    auto monitor = monitor_containing(app, centre_x, centre_y);
    if (!monitor) {
        monitor = current_monitor_of(windows, label);
    }
    if (!monitor) {
        // Last resort: the first monitor the layer lists.
        if (auto all = windows.available_monitors(); all && !all->empty()) {
            monitor = all->front();
        }
    }

    // With no monitor at all, the size is applied at least 1 pixel wide and high and the position
    // unclamped.
    if (!monitor) {
        (void)windows.set_inner_size(label, {to_unsigned_pixel(std::fmax(width, 1)),
                                             to_unsigned_pixel(std::fmax(height, 1))});
        (void)windows.set_outer_position(label, {to_signed_pixel(x), to_signed_pixel(y)});
        return;
    }

    const double margin = kEdgeMargin * monitor->scale_factor;
    const double area_width = monitor->work_area_size.width;
    const double area_height = monitor->work_area_size.height;
    // Example: a 1920×1080 work area with a margin of 8 leaves 1904×1064.
    const double available_width = std::fmax(area_width - 2 * margin, 1);
    const double available_height = std::fmax(area_height - 2 * margin, 1);
    // Capping the minimum by the available space lets a tiny work area win over kRestoredMin*.
    const double min_width = std::fmin(kRestoredMinWidth * scale, available_width);
    const double min_height = std::fmin(kRestoredMinHeight * scale, available_height);
    // With 1904 available, a saved width of 3000 becomes 1904 and a saved width of 100 becomes 220
    // at scale 1.
    const double fitted_width = std::fmax(min_width, std::fmin(width, available_width));
    const double fitted_height = std::fmax(min_height, std::fmin(height, available_height));
    // The position is clamped with the fitted size before it is rounded.
    const double fitted_x =
        clamp_axis(x, monitor->work_area_position.x, area_width, fitted_width, margin);
    const double fitted_y =
        clamp_axis(y, monitor->work_area_position.y, area_height, fitted_height, margin);

    (void)windows.set_inner_size(
        label, {to_unsigned_pixel(fitted_width), to_unsigned_pixel(fitted_height)});
    (void)windows.set_outer_position(label, {to_signed_pixel(fitted_x), to_signed_pixel(fitted_y)});
}

}  // namespace vt
