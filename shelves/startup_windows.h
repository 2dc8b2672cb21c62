#pragma once

#include "shelves/shelf_persistence.h"

namespace vt {

class App;

// The shelf-window steps of start-up, in the order start-up calls them.

// `alwaysOnTop`, `allWorkspaces` and the backdrop applied to the hidden "shelf-0".
void prepare_first_shelf(App& app);

// The saved shelves when `persistShelves` is JSON true; nothing restored (and
// "shelves.json" not opened) otherwise.
RestoredShelves restore_shelves_at_startup(App& app);

// With nothing restored "shelf-0" is sized from the settings, placed at the pointer and
// shown; restored without it, it is closed; restored with it, it is left as it is.
void present_first_shelf(App& app, const RestoredShelves& restored);

// The three above, in order.
void setup_shelf_windows(App& app);

}  // namespace vt
