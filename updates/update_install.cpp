#include "updates/update_install.h"

#include "lifecycle/install_phase.h"
#include "platform/app.h"

namespace vt {
namespace {

void show_update_failure(App& app, std::string text) {
    MessageDialog dialog;
    dialog.title = kUpdateDialogTitle;
    dialog.message = std::move(text);
    dialog.kind = DialogKind::error;
    app.dialogs().show_message(std::move(dialog), [](bool) {});
}

}  // namespace

void install_update(App& app, const AvailableUpdate& update) {
    auto archive = app.updater().download(update);
    if (!archive) {
        show_update_failure(app, "Update failed: " + archive.error());
        return;
    }
    auto installed = install_update_in_lifecycle(
        app, [&app, &archive] { return app.updater().install(*archive); });
    if (!installed) {
        const UpdateInstallFailure& failure = installed.error();
        show_update_failure(app, failure.kind == UpdateInstallFailure::Kind::installation_failed
                                     ? "Update failed: " + failure.text
                                     : failure.text);
    }
}

}  // namespace vt
