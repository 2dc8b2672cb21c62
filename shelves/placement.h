#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"
#include "platform/json.h"

namespace vt {

class App;

// Rounds half away from zero and saturates to the type's range; NaN gives 0.
int32_t to_signed_pixel(double value);
uint32_t to_unsigned_pixel(double value);

// The first monitor whose bounds hold the point (half-open), from the list of all
// monitors; none when the list cannot be read or no monitor holds it.
std::optional<Monitor> monitor_containing(App& app, double x, double y);

// Centres the window horizontally on the pointer with its top edge 40 points above it,
// kept inside the work area of the monitor under the pointer (else the window's own)
// with an 8-point margin. A pointer the window layer reports as stale centres the window
// in that monitor's work area instead. Best effort: a failed pointer query leaves the
// window alone.
void place_near_cursor(App& app, const std::string& label);

// Gives a restored shelf its saved "size" and "pos" (physical pixels), fitted into a
// monitor's work area. Missing or non-numeric members fall back one by one.
void apply_saved_shelf_geometry(App& app, const std::string& label, const Json& saved);

}  // namespace vt
