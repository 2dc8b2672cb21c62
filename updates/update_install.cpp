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

void show_installation_failure(App& app, const UpdateInstallFailure& failure) {
    show_update_failure(app, failure.kind == UpdateInstallFailure::Kind::installation_failed
                                 ? "Update failed: " + failure.text
                                 : failure.text);
}

}  // namespace

void install_update(App& app, const AvailableUpdate& update) {
    auto archive = app.updater().download(update);
    if (!archive) {
        show_update_failure(app, "Update failed: " + archive.error().text);
        return;
    }
    auto phase = begin_update_phase(app);
    if (!phase) {
        show_installation_failure(app, phase.error());
        return;
    }
    // The wait for the windows has no time limit: it runs on the blocking pool and this
    // task ends, so no task worker - which other tasks may need meanwhile - is held.
    struct Waiting {
        UpdatePhase phase;
        std::unique_ptr<UpdateArchive> archive;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(*phase), std::move(*archive)});
    app.tasks().spawn_blocking([&app, waiting] {
        auto installed = finish_update_phase(app, std::move(waiting->phase), [&] {
            return app.updater().install(*waiting->archive);
        });
        waiting->archive.reset();
        if (!installed) {
            show_installation_failure(app, installed.error());
        }
    });
}

}  // namespace vt
