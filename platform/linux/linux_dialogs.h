/*
 * Declares the GTK dialog service and the one-thread queue on which it calls back. LinuxDialogs
 * keeps a reference to the desktop, which must outlive it, and owns its DialogThread. Callbacks
 * already queued when a LinuxDialogs is destroyed therefore still run before it goes.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// One thread on which the dialog service calls back.
class DialogThread {
  public:
    DialogThread();
    ~DialogThread();
    void post(std::function<void()> work);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    // Set only by the destructor. The worker ends once it is set and the queue is empty.
    bool stopping_ = false;
    std::thread thread_;
};

// GtkMessageDialog with custom button texts; GtkFileChooserNative for folders.
class LinuxDialogs final : public Dialogs {
  public:
    explicit LinuxDialogs(LinuxDesktop& desktop) : desktop_(desktop) {}
    void show_message(MessageDialog dialog, std::function<void(bool ok)> done) override;
    void pick_folder(std::optional<std::string> parent_window, std::string title,
                     std::function<void(std::optional<std::string>)> done) override;

  private:
    LinuxDesktop& desktop_;
    DialogThread thread_;
};

}  // namespace vt::linux_backend
