#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// Sizes given when a window is built are logical points; everything measured or placed
// afterwards is in physical pixels.
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct CursorPosition {
    double x = 0;
    double y = 0;
    // False when the layer knows the position may be old: an X11 client under a Wayland
    // compositor sees the pointer only where it last crossed an X11 window.
    bool fresh = true;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

}  // namespace vt
