/*
 * Looks up the AppState registered in the app's state by its type.
 */
#include "core/app_state.h"

#include "platform/app.h"

namespace vt {

std::shared_ptr<AppState> find_app_state(App& app) {
    return app.state().try_get<AppState>();
}

}  // namespace vt
