#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// Text and images through the GTK clipboard (the CLIPBOARD selection).
class GtkClipboardService final : public Clipboard {
  public:
    explicit GtkClipboardService(LinuxDesktop& desktop) : desktop_(desktop) {}
    Result<RgbaImage> read_image() override;
    Result<std::string> read_text() override;
    Status write_text(const std::string& text) override;

  private:
    LinuxDesktop& desktop_;
};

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
    bool stopping_ = false;
    std::thread thread_;
};

// GtkMessageDialog with custom button texts; GtkFileChooserNative for folders.
class GtkDialogService final : public Dialogs {
  public:
    explicit GtkDialogService(LinuxDesktop& desktop) : desktop_(desktop) {}
    void show_message(MessageDialog dialog, std::function<void(bool ok)> done) override;
    void pick_folder(std::optional<std::string> parent_window, std::string title,
                     std::function<void(std::optional<std::string>)> done) override;

  private:
    LinuxDesktop& desktop_;
    DialogThread thread_;
};

// The desktop's default handlers through GIO; revealing through the file manager's
// D-Bus interface when a session bus exists, else by opening the parent folder.
class GioOpener final : public Opener {
  public:
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    Status reveal_item_in_dir(const std::string& path) override;
    Status reveal_items(const std::vector<std::string>& paths);
};

// An XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
class XdgLoginItem final : public LoginItem {
  public:
    XdgLoginItem(std::string identifier, std::string product_name,
                 std::filesystem::path executable);
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    std::filesystem::path entry_path() const;
    // The Exec value for a program path, quoted as the desktop-entry format asks.
    static std::string exec_value(const std::string& program);

  private:
    std::string identifier_;
    std::string product_name_;
    std::filesystem::path executable_;
};

// File-type icons from the icon theme, as PNG bytes.
class GtkFileIcons final : public FileIcons {
  public:
    Result<std::string> render_png(const std::string& path, uint32_t size) override;
};

// Signed updates are not part of this build.
class UnavailableUpdater final : public Updater {
  public:
    Result<std::optional<AvailableUpdate>> check() override;
    Result<std::string> download(const AvailableUpdate& update) override;
    Status install(const std::string& archive) override;
};

// Native drag of files out of a window's web view.
class GtkDragOut final : public DragOut {
  public:
    explicit GtkDragOut(LinuxDesktop& desktop) : desktop_(desktop) {}
    Status start_drag(const std::string& window_label, const std::vector<std::string>& paths,
                      const std::filesystem::path& icon_png,
                      std::function<void(DragOutcome)> done) override;

  private:
    LinuxDesktop& desktop_;
};

}  // namespace vt::linux_backend
