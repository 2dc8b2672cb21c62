#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"
#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// One member of "shelves.json": the page's items exactly as sent, and the window's
// outer position and inner size when they could be read.
struct SavedShelf {
    Json items;
    std::optional<PhysicalPosition> pos;
    std::optional<PhysicalSize> size;

    Json to_json() const;
};

struct RestoredShelves {
    uint64_t restored_count = 0;
    bool first_shelf_restored = false;
};

// Stores the shelf's items and geometry and saves "shelves.json" at once. Does nothing
// for a forgotten label or unless `persistShelves` is JSON true.
Status save_shelf_state(App& app, const std::string& label, Json items);

// Reopens every saved shelf with its geometry and sets the shelf counter past the
// highest saved number. Call only when `persistShelves` is JSON true.
RestoredShelves restore_saved_shelves(App& app);

}  // namespace vt
