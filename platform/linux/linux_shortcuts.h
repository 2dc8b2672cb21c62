#pragma once

#include <gdk/gdk.h>

#include <map>
#include <utility>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// Global shortcuts as passive key grabs on the X root window, with the NumLock and
// CapsLock variants. A combination this process holds is counted, so releasing one
// accelerator does not undo another that names the same keys.
class LinuxShortcuts final : public ShortcutService {
  public:
    explicit LinuxShortcuts(LinuxDesktop& desktop) : desktop_(desktop) {}
    ~LinuxShortcuts() override;

    Result<Accelerator> parse(std::string_view text) override;
    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Status unregister_shortcut(const Accelerator& accelerator) override;
    bool is_registered(const Accelerator& accelerator) override;

  private:
    struct Combination {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        auto operator<=>(const Combination&) const = default;
    };
    struct Grab {
        int count = 0;
        bool held = false;
        ShortcutHandler handler;
    };
    Result<Combination> combination_for(const Accelerator& accelerator);
    Status grab(const Combination& combination);
    void ungrab(const Combination& combination);
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data);

    LinuxDesktop& desktop_;
    std::map<Combination, Grab> grabs_;  // main thread only
    bool filter_installed_ = false;
};

}  // namespace vt::linux_backend
