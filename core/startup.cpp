#include "core/startup.h"

#include "core/app_state.h"
#include "platform/app.h"

namespace vt {

Status setup_application(App& app) {
    auto temp = app.paths().user_temp_dir();
    auto drag_icon = temp ? *temp / "vantorelk" / "drag.png" : std::filesystem::path("drag.png");
    app.state().manage(std::make_shared<AppState>(drag_icon));
    return {};
}

}  // namespace vt
