#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/common/page_commands.h"
#include "platform/linux/main_thread.h"

namespace vt::linux_backend {

struct NativeWindow;

// GTK windows with one WebKitGTK web view each, the page bridge and the main loop.
class LinuxDesktop final : public WindowLayer, public Bridge, public EventLoop, public PageHost {
  public:
    LinuxDesktop();
    ~LinuxDesktop() override;

    // Serves the "plugin:<service>|<command>" calls that passed the permission check.
    void set_platform_commands(CommandHandler handler) { platform_commands_ = std::move(handler); }
    // The window icon at more sizes (PNG files), shown beside the loop's own icon.
    void set_window_icon_pngs(std::vector<std::string_view> pngs) {
        window_icon_pngs_ = std::move(pngs);
    }

    // EventLoop
    LoopExit run(App& app, LoopSetup setup) override;
    // What run() does before it starts the loop: the application and its page, commands
    // and permissions. Tests that drive the main context themselves call it alone.
    void attach(App& app, LoopSetup setup);
    // Work run on the main thread once the loop has ended. The program leaves its services
    // alive at exit, so what must not outlive the process (a file of its own) goes here
    // rather than in a destructor.
    void at_loop_end(std::function<void()> work) { loop_end_work_.push_back(std::move(work)); }

    // Bridge. An event to a window that is not open reaches nobody.
    Status emit_all(const std::string& event, const Json& payload) override;
    Status emit_to(const std::string& label, const std::string& event,
                   const Json& payload) override;

    // PageHost
    Status start_window_move(const std::string& label) override;
    Status intercept_close(const std::string& label, bool enabled) override;
    void page_listens(const std::string& label, const std::string& event) override;
    // Delivered with the sender's label.
    Status deliver_event(const std::string& source, const std::optional<std::string>& target,
                         const std::string& event, const Json& payload) override;

    // WindowLayer
    Status create_window(const WindowAttributes& attributes) override;
    std::vector<std::string> window_labels() override;
    bool has_window(const std::string& label) override;
    Status show(const std::string& label) override;
    Status hide(const std::string& label) override;
    Status close(const std::string& label) override;
    Status destroy(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    Result<bool> is_visible(const std::string& label) override;
    Result<PhysicalPosition> outer_position(const std::string& label) override;
    Result<PhysicalSize> outer_size(const std::string& label) override;
    Result<PhysicalSize> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Status set_outer_position(const std::string& label, PhysicalPosition position) override;
    Status set_inner_size(const std::string& label, PhysicalSize size) override;
    Status set_inner_size_logical(const std::string& label, LogicalSize size) override;
    Status set_always_on_top(const std::string& label, bool value) override;
    Status set_visible_on_all_workspaces(const std::string& label, bool value) override;
    Status set_backdrop(const std::string& label, double corner_radius) override;
    Result<CursorPosition> cursor_position() override;
    Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    bool is_main_thread() override { return queue_.is_main_thread(); }
    Status run_on_main_thread(std::function<void()> work) override;
    Status post_to_main_thread(std::function<void()> work) override;
    void request_exit(std::optional<int> code) override;
    void request_restart() override;

    // Used by the backend's own services, on the main thread only.
    GtkWidget* web_view_widget(const std::string& label);
    GtkWindow* gtk_window(const std::string& label);
    // The last primary press on the window's web view (owned by the window), or null.
    GdkEvent* last_button_press(const std::string& label);
    // Page-requested window changes that are not part of the window layer.
    Status center(const std::string& label);
    Result<bool> is_focused(const std::string& label);
    Result<std::string> title(const std::string& label);
    Result<bool> is_decorated(const std::string& label);
    Result<bool> is_resizable(const std::string& label);
    Result<bool> is_always_on_top(const std::string& label);

    MainThreadQueue& queue() { return queue_; }

    // The X server time of the user event being handled (a press of the hotkey), for the
    // windows it shows and focuses; 0 when none is (they then use the server's time).
    // Main thread only.
    void set_user_event_time(uint32_t time) { user_event_time_ = time; }

  private:
    friend struct NativeWindow;
    friend struct DesktopCallbacks;
    template <class T>
    Result<T> on_window(const std::string& label, std::function<Result<T>(NativeWindow&)> work);
    Status on_window_status(const std::string& label, std::function<Status(NativeWindow&)> work);

    Status create_window_on_main(const WindowAttributes& attributes);
    WebKitWebContext* web_context();
    void register_schemes();
    void serve_page_request(WebKitURISchemeRequest* request);
    void serve_asset_request(WebKitURISchemeRequest* request);
    void handle_page_message(NativeWindow& window, JSCValue* value,
                             WebKitScriptMessageReply* reply);
    void dispatch_command(NativeWindow& window, CommandCall call, bool local_origin);
    void deliver(NativeWindow& window, const std::string& event, const Json& payload,
                 const std::optional<std::string>& source);
    void window_destroyed(NativeWindow& window);
    void keep_above_own_windows(NativeWindow& window);
    void window_shown(NativeWindow& window);
    void exit_request_on_main(std::optional<int> code);
    void finish_loop(int code);
    NativeWindow* find(const std::string& label);

    MainThreadQueue queue_;
    WebKitWebContext* context_ = nullptr;
    CommandHandler platform_commands_;

    std::mutex labels_mutex_;
    std::vector<std::string> labels_;
    std::map<std::string, std::unique_ptr<NativeWindow>> windows_;  // main thread only
    uint64_t windows_created_ = 0;
    uint32_t user_event_time_ = 0;  // main thread only

    App* app_ = nullptr;
    LoopSetup setup_;
    std::vector<std::string_view> window_icon_pngs_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
    bool restart_after_exit_ = false;
    std::vector<guint> signal_sources_;
    std::vector<std::function<void()>> loop_end_work_;
};

}  // namespace vt::linux_backend
