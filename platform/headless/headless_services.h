#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/faults.h"
#include "platform/headless/headless_desktop.h"
#include "platform/services.h"

namespace vt {

// Service names, as the services are registered and as Fault::initialise targets name them.
namespace service_name {
inline constexpr const char* single_instance = "single-instance";
inline constexpr const char* drag = "drag";
inline constexpr const char* opener = "opener";
inline constexpr const char* clipboard = "clipboard-manager";
inline constexpr const char* dialog = "dialog";
inline constexpr const char* store = "store";
inline constexpr const char* updater = "updater";
inline constexpr const char* global_shortcut = "global-shortcut";
inline constexpr const char* autostart = "autostart";
}  // namespace service_name

// ---- status-bar icon and menu ----------------------------------------------------------
struct HeadlessTrayState {
    std::string id;
    std::vector<TrayMenuItem> menu;
    std::string icon_png;
    bool is_template = false;
    bool menu_on_left_click = false;
    std::string tooltip;
};

class HeadlessTray final : public Tray {
  public:
    HeadlessTray(std::shared_ptr<Faults> faults, std::shared_ptr<HeadlessDesktop> desktop);
    Status create(const std::string& id, const std::vector<TrayMenuItem>& menu,
                  const std::string& icon_png, bool is_template, bool menu_on_left_click,
                  const std::string& tooltip) override;
    void on_menu_event(std::function<void(const std::string& item_id)> handler) override;
    Status set_accelerator(const std::string& item_id, const std::string& accelerator) override;

    // The tray as last created, or none.
    std::optional<HeadlessTrayState> state();
    // Chooses a menu item: the handler runs on the main thread (waited for). Fails when
    // no tray was created or no handler is set.
    Status activate(const std::string& item_id);

  private:
    std::shared_ptr<Faults> faults_;
    std::shared_ptr<HeadlessDesktop> desktop_;
    std::mutex mutex_;
    std::optional<HeadlessTrayState> state_;
    std::function<void(const std::string&)> handler_;
};

// ---- global shortcut -----------------------------------------------------------------------
class HeadlessShortcuts final : public ShortcutService {
  public:
    HeadlessShortcuts(std::shared_ptr<Faults> faults, std::shared_ptr<HeadlessDesktop> desktop);
    Status initialise(App&) override;
    Result<Accelerator> parse(std::string_view text) override;
    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Status unregister_shortcut(const Accelerator& accelerator) override;
    bool is_registered(const Accelerator& accelerator) override;

    // Makes registration of the combination fail as when another program holds it.
    void mark_taken(const Accelerator& accelerator);
    // The canonical texts of the registered combinations.
    std::vector<std::string> registered();
    // Presses and releases the combination: the handler runs on the main thread for
    // both. Fails when the text does not parse or nothing is registered for it.
    Status press(std::string_view accelerator_text);
    Status send(const Accelerator& accelerator, ShortcutState state);

  private:
    struct Registration {
        Accelerator accelerator;
        std::size_t count = 0;  // a combination registered twice needs two unregistrations
        ShortcutHandler handler;
    };
    std::shared_ptr<Faults> faults_;
    std::shared_ptr<HeadlessDesktop> desktop_;
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::vector<Accelerator> taken_;
};

// ---- clipboard -------------------------------------------------------------------------------
class HeadlessClipboard final : public Clipboard {
  public:
    HeadlessClipboard(std::shared_ptr<Faults> faults, std::shared_ptr<HeadlessDesktop> desktop);
    Status initialise(App&) override;
    // As on a desktop, the answer comes later, from the main-thread queue (pump it).
    void request_image(ClipboardImageAnswer done) override;
    void request_text(ClipboardTextAnswer done) override;
    Status write_text(const std::string& text) override;

    void set_image(std::optional<RgbaImage> image);
    void set_text(std::optional<std::string> text);
    std::optional<std::string> text();
    // An owner that never answers: reads end with the time limit's error.
    void set_owner_silent(bool silent);

  private:
    template <class T>
    void answer_later(std::function<void(Result<T>)> done, Result<T> result);

    std::shared_ptr<Faults> faults_;
    std::shared_ptr<HeadlessDesktop> desktop_;
    std::mutex mutex_;
    bool owner_silent_ = false;
    std::optional<RgbaImage> image_;
    std::optional<std::string> text_;
};

// ---- drag-out --------------------------------------------------------------------------------
struct HeadlessDrag {
    std::string window_label;
    std::vector<std::string> paths;
    std::filesystem::path icon_png;
    bool finished = false;
    std::optional<DragOutcome> outcome;
};

class HeadlessDragOut final : public DragOut {
  public:
    HeadlessDragOut(std::shared_ptr<Faults> faults, std::shared_ptr<HeadlessDesktop> desktop);
    Status initialise(App&) override;
    Status start_drag(const std::string& window_label, const std::vector<std::string>& paths,
                      const std::filesystem::path& icon_png,
                      std::function<void(DragOutcome)> done) override;

    std::vector<HeadlessDrag> drags();
    // Ends the drag with that index (default: the latest unfinished one); `done` runs on
    // the main thread. Fails when there is no such unfinished drag.
    Status finish(DragOutcome outcome, std::optional<std::size_t> index = std::nullopt);
    // Every later drag ends at once with this outcome (none: the test ends each one).
    void set_automatic_outcome(std::optional<DragOutcome> outcome);

  private:
    std::shared_ptr<Faults> faults_;
    std::shared_ptr<HeadlessDesktop> desktop_;
    std::mutex mutex_;
    std::vector<HeadlessDrag> drags_;
    std::vector<std::function<void(DragOutcome)>> callbacks_;
    std::optional<DragOutcome> automatic_;
};

// ---- dialogs ---------------------------------------------------------------------------------
struct HeadlessDialog {
    enum class Kind { message, pick_folder };
    Kind kind = Kind::message;
    MessageDialog message;                     // for a message
    std::optional<std::string> parent_window;  // for a folder chooser
    std::string title;                         // for a folder chooser
    bool answered = false;
    std::optional<bool> ok;             // a message's answer
    std::optional<std::string> folder;  // a folder chooser's answer
};

// Records every dialog. The test answers each one, or sets an automatic answer. The
// callbacks run on the service's own thread, as a native dialog service's do; or, given
// `deliver` (the manual task runtime's spawn), each answer is handed to it and runs when
// the test drains it (dialogs left unanswered at the end are then dropped, not cancelled).
class HeadlessDialogs final : public Dialogs {
  public:
    using AnswerDelivery = std::function<void(std::function<void()> callback)>;
    explicit HeadlessDialogs(std::shared_ptr<Faults> faults, AnswerDelivery deliver = {});
    ~HeadlessDialogs() override;
    Status initialise(App&) override;
    void show_message(MessageDialog dialog, std::function<void(bool ok)> done) override;
    void pick_folder(std::optional<std::string> parent_window, std::string title,
                     std::function<void(std::optional<std::string>)> done) override;

    std::vector<HeadlessDialog> dialogs();
    // Waits until at least `count` dialogs were shown; false on time-out.
    bool wait_for_dialogs(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Answer one dialog (by index); fail when it does not exist, was answered or is of
    // the other kind.
    Status answer_message(std::size_t index, bool ok);
    Status answer_folder(std::size_t index, std::optional<std::string> folder);
    // Automatic answers for later dialogs (none: the test answers).
    void answer_messages_with(std::optional<bool> ok);
    void answer_folders_with(std::optional<std::optional<std::string>> folder);

  private:
    struct Pending {
        std::function<void(bool)> message_done;
        std::function<void(std::optional<std::string>)> folder_done;
    };
    void post(std::function<void()> callback);
    void callback_loop();

    std::shared_ptr<Faults> faults_;
    AnswerDelivery deliver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HeadlessDialog> dialogs_;
    std::vector<Pending> pending_;
    std::optional<bool> automatic_message_;
    std::optional<std::optional<std::string>> automatic_folder_;
    std::deque<std::function<void()>> callbacks_;
    bool stopping_ = false;
    std::thread callback_thread_;
};

// ---- opener ----------------------------------------------------------------------------------
struct OpenerCall {
    enum class Kind { url, path, reveal };
    Kind kind;
    std::string target;
};

class HeadlessOpener final : public Opener {
  public:
    explicit HeadlessOpener(std::shared_ptr<Faults> faults);
    Status initialise(App&) override;
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    Status reveal_item_in_dir(const std::string& path) override;
    std::vector<OpenerCall> calls();

  private:
    Status record(OpenerCall::Kind kind, Fault fault, const std::string& target);
    std::shared_ptr<Faults> faults_;
    std::mutex mutex_;
    std::vector<OpenerCall> calls_;
};

// ---- launch at login -------------------------------------------------------------------------
class HeadlessLoginItem final : public LoginItem {
  public:
    explicit HeadlessLoginItem(std::shared_ptr<Faults> faults);
    Status initialise(App&) override;
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    void set_enabled(bool enabled) { enabled_ = enabled; }

  private:
    std::shared_ptr<Faults> faults_;
    std::atomic<bool> enabled_ = false;
};

// ---- file-type icons -------------------------------------------------------------------------
class HeadlessFileIcons final : public FileIcons {
  public:
    explicit HeadlessFileIcons(std::shared_ptr<Faults> faults);
    ~HeadlessFileIcons() override;
    Result<std::string> render_png(const std::string& path, uint32_t size) override;

    // PNG bytes for paths with this lower-case extension ("" for none).
    void set_icon(const std::string& extension, std::string png);
    void set_default_icon(std::string png);
    // While blocked, render_png does not return (as a main thread that never answers);
    // unblocking lets the held renderings finish.
    void set_blocked(bool blocked);
    // The paths rendered so far.
    std::vector<std::string> rendered();
    // A small valid PNG (a 1x1 transparent pixel), the default icon.
    static const std::string& default_png();

  private:
    std::shared_ptr<Faults> faults_;
    std::mutex mutex_;
    std::condition_variable unblocked_;
    bool blocked_ = false;
    bool destroying_ = false;
    std::map<std::string, std::string> icons_;
    std::optional<std::string> default_icon_;
    std::vector<std::string> rendered_;
};

// ---- signed updates -------------------------------------------------------------------------
class HeadlessUpdater final : public Updater {
  public:
    explicit HeadlessUpdater(std::shared_ptr<Faults> faults);
    Status initialise(App&) override;
    // Reads the section as the desktop service does (one https endpoint, a minisign key);
    // Fault::updater_set_up fails it.
    Status set_up(const UpdaterConfiguration& configuration) override;
    // Each check takes the next scripted result; with none left, no update is available.
    Result<std::optional<AvailableUpdate>> check() override;
    // Each download takes the next scripted result; with none left, it succeeds with the
    // update's version as the bytes. Each install takes the next scripted status; with
    // none left, it succeeds.
    Result<std::unique_ptr<UpdateArchive>> download(const AvailableUpdate& update) override;
    Status install(const UpdateArchive& archive) override;

    void script_check(Result<std::optional<AvailableUpdate>> result);
    // While held, a check waits (up to 10 s) before it answers, as a slow feed makes it.
    void hold_checks(bool held);
    void script_download(Result<std::string> result);
    void script_install(Status status);
    std::size_t checks();
    // The updates downloaded so far.
    std::vector<AvailableUpdate> installs();

  private:
    std::shared_ptr<Faults> faults_;
    std::mutex mutex_;
    std::deque<Result<std::optional<AvailableUpdate>>> check_script_;
    std::deque<Result<std::string>> download_script_;
    std::deque<Status> install_script_;
    std::size_t checks_ = 0;
    bool checks_held_ = false;
    std::condition_variable checks_released_;
    std::vector<AvailableUpdate> installs_;
};

// ---- clock ---------------------------------------------------------------------------------
// A clock the test sets; sleeping advances it at once.
class HeadlessClock final : public Clock {
  public:
    explicit HeadlessClock(uint64_t unix_millis = 0) : millis_(unix_millis) {}
    uint64_t unix_millis() override { return millis_; }
    void sleep_ms(uint64_t ms) override { millis_ += ms; }
    void set(uint64_t unix_millis) { millis_ = unix_millis; }
    void advance(uint64_t ms) { millis_ += ms; }

  private:
    std::atomic<uint64_t> millis_;
};

}  // namespace vt
