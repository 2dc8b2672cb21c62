/*
 * Saves a shelf page's items and window geometry into the shelves store and reopens the saved
 * shelves at start-up. save_shelf_state checks the forgotten set and `persistShelves` before it
 * opens the store, then writes one SavedShelf entry under the window label and saves at once.
 * restore_saved_shelves walks the store's entries that carry the shelf label prefix, builds or
 * reuses their windows, applies geometry and shows them. It then moves the shared next_shelf_index
 * past the highest saved number, so numbers handed out later start after it.
 */
#include "shelves/shelf_persistence.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/windows.h"
#include "platform/app.h"
#include "shelves/placement.h"
#include "shelves/shelf_windows.h"

namespace vt {

// `pos` and `size` appear only when set, so an entry may hold items alone; a position of (10, 20)
// is written as [10, 20].
Json SavedShelf::to_json() const {
    Json value = Json::object();
    value["items"] = items;
    if (pos) {
        value["pos"] = Json::array({pos->x, pos->y});
    }
    if (size) {
        value["size"] = Json::array({size->width, size->height});
    }
    return value;
}

Status save_shelf_state(App& app, const std::string& label, Json items) {
    auto state = find_app_state(app);
    if (!state) {
        return fail(ErrorKind::other, kShelfStateUnavailable);
    }
    {
        // A failed lock is reported like missing state; the inner block releases the lock before
        // any store work starts.
        auto forgotten = state->forgotten_shelves.lock();
        if (!forgotten) {
            return fail(ErrorKind::other, kShelfStateUnavailable);
        }
        // A shelf that is closing for good must not put its entry back.
        if ((*forgotten)->contains(label)) {
            return {};
        }
    }
    // Persistence being off counts as success, not as an error.
    if (!read_persist_shelves(app)) {
        return {};
    }
    auto store = app.stores().open(kShelvesStore);
    if (!store) {
        return fail(std::move(store.error()));
    }

    SavedShelf saved{.items = std::move(items)};
    WindowLayer& windows = app.windows();
    // Geometry that cannot be read is left out of the entry rather than failing the save.
    if (windows.has_window(label)) {
        if (auto position = windows.outer_position(label)) {
            saved.pos = *position;
        }
        if (auto size = windows.inner_size(label)) {
            saved.size = *size;
        }
    }
    (*store)->set(label, saved.to_json());
    return (*store)->save();
}

RestoredShelves restore_saved_shelves(App& app) {
    RestoredShelves restored;
    auto store = app.stores().open(kShelvesStore);
    if (!store) {
        return restored;
    }
    // With no numbered entries the counter becomes 1; entries shelf-0, shelf-3 and shelf-7 give 8.
    uint32_t highest = 0;
    for (const auto& [key, value] : (*store)->entries()) {
        if (!key.starts_with(kShelfLabelPrefix)) {
            continue;
        }
        // Counted before any window is built, so a number whose window fails stays used.
        if (auto number = parse_shelf_number(key)) {
            highest = std::max(highest, *number);
        }
        // "shelf-0" is never built here: if its window is gone, its entry is skipped and not
        // counted.
        if (key == kFirstShelfLabel) {
            if (!app.windows().has_window(key)) {
                continue;
            }
            restored.first_shelf_restored = true;
        } else if (!create_shelf_window(app, key)) {
            continue;
        }
        // Geometry goes on before show so the window first appears at its saved place.
        apply_saved_shelf_geometry(app, key, value);
        (void)app.windows().show(key);
        ++restored.restored_count;
    }
    // Without app state the counter is left as it was.
    if (auto state = find_app_state(app)) {
        // Unsigned arithmetic: a highest of 4294967295 wraps to 0.
        state->next_shelf_index.store(highest + 1u);
    }
    return restored;
}

}  // namespace vt
