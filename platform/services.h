#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// A service the application registers; services are initialised one by one in the
// order of registration, and the first failure stops the build.
class PlatformService {
  public:
    virtual ~PlatformService() = default;
    virtual Status initialise(App&) { return {}; }
};

// ---- single instance --------------------------------------------------------------
using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
enum class InstanceRole { primary, handed_over };
class SingleInstanceGuard {
  public:
    virtual ~SingleInstanceGuard() = default;
    // Hands this launch to a running instance (handed_over: the process must now exit
    // with status 0, touching nothing), or becomes the primary instance and calls the
    // callback on a task-runtime worker for every later launch. Only a failure to find
    // where the lock lives is an error; a lock that cannot be made, opened or taken makes
    // a primary that receives no later launches and says so in one line, and one that
    // cannot listen goes on silently.
    virtual Result<InstanceRole> start(App& app, SecondInstanceCallback on_second_launch) = 0;
    // Removes the endpoint (at exit).
    virtual void stop() = 0;
};

// ---- status-bar icon and menu -------------------------------------------------------
struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string text;
    std::string accelerator;  // shown beside the text; may be empty
    bool separator = false;
};
class Tray {
  public:
    virtual ~Tray() = default;
    // `icon_png`: the icon image; `is_template`: drawn in the panel's text colour.
    virtual Status create(const std::string& id, const std::vector<TrayMenuItem>& menu,
                          const std::string& icon_png, bool is_template, bool menu_on_left_click,
                          const std::string& tooltip) = 0;
    // Called on the main thread with the chosen item's id.
    virtual void on_menu_event(std::function<void(const std::string& item_id)> handler) = 0;
    // Changes the accelerator text shown beside an item (empty: none).
    virtual Status set_accelerator(const std::string& item_id, const std::string& accelerator) = 0;
};

// ---- global shortcut --------------------------------------------------------------
struct Accelerator {
    bool super = false;  // "Cmd", "Super", "Command"
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    std::string key;  // canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", "Up", ...
    bool operator==(const Accelerator&) const = default;
};
enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(ShortcutState)>;
class ShortcutService : public PlatformService {
  public:
    virtual Result<Accelerator> parse(std::string_view text) = 0;
    // Call on the main thread. The handler is called on the main thread.
    virtual Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
    virtual Status unregister_shortcut(const Accelerator& accelerator) = 0;
    virtual bool is_registered(const Accelerator& accelerator) = 0;
};

// ---- clipboard ----------------------------------------------------------------------
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows from the top
};
// The owner of the clipboard may be another process, slow or stuck: a read never waits
// for it on the calling thread, nor runs the event loop inside the call. The answer comes
// once, on the main thread (possibly before the call returns, when this process owns the
// clipboard); an owner that has not answered within kClipboardAnswerLimit gives the error
// kClipboardOwnerSilent of kind timed_out. No image (or no text) is of kind not_found.
inline constexpr std::chrono::milliseconds kClipboardAnswerLimit{3000};
inline constexpr const char* kClipboardOwnerSilent = "The clipboard owner did not answer.";
using ClipboardImageAnswer = std::function<void(Result<RgbaImage>)>;
using ClipboardTextAnswer = std::function<void(Result<std::string>)>;
class Clipboard : public PlatformService {
  public:
    virtual void request_image(ClipboardImageAnswer done) = 0;
    virtual void request_text(ClipboardTextAnswer done) = 0;
    virtual Status write_text(const std::string& text) = 0;
};

// ---- native drag-out ----------------------------------------------------------------
enum class DragOutcome { dropped, cancelled };
class DragOut : public PlatformService {
  public:
    // Starts a drag of the files from the window; `done` is called once on the main thread.
    virtual Status start_drag(const std::string& window_label,
                              const std::vector<std::string>& paths,
                              const std::filesystem::path& icon_png,
                              std::function<void(DragOutcome)> done) = 0;
};

// ---- dialogs ------------------------------------------------------------------------
enum class DialogKind { info, warning, error };
struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::info;
    std::string ok_label = "OK";
    std::optional<std::string> cancel_label;  // present: a question with two buttons
    std::optional<std::string> parent_window;
};
class Dialogs : public PlatformService {
  public:
    // `done` gets true for the OK button; it runs on the dialog service's own thread.
    virtual void show_message(MessageDialog dialog, std::function<void(bool ok)> done) = 0;
    // Shows the dialog and waits for the answer; never call it on the main thread.
    bool ask_blocking(MessageDialog dialog);
    virtual void pick_folder(std::optional<std::string> parent_window, std::string title,
                             std::function<void(std::optional<std::string>)> done) = 0;
};

// ---- opener ---------------------------------------------------------------------------
class Opener : public PlatformService {
  public:
    virtual Status open_url(const std::string& url) = 0;
    virtual Status open_path(const std::string& path) = 0;
    virtual Status reveal_item_in_dir(const std::string& path) = 0;
    // Shows the items in the file manager: by default one after another, up to the first
    // failure; a backend that can select several at once overrides it.
    virtual Status reveal_items(const std::vector<std::string>& paths);
};

// ---- launch at login ----------------------------------------------------------------
class LoginItem : public PlatformService {
  public:
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// ---- file-type icons ------------------------------------------------------------------
class FileIcons {
  public:
    virtual ~FileIcons() = default;
    // Call on the main thread: the PNG bytes of the path's file-type icon at that size.
    virtual Result<std::string> render_png(const std::string& path, uint32_t size) = 0;
};

// ---- folders, clock, processes --------------------------------------------------------
class Paths {
  public:
    virtual ~Paths() = default;
    // The per-user application data folder (the stores and "move-journal" live there).
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // The user temporary folder (the capture folder lives there).
    virtual Result<std::filesystem::path> user_temp_dir() = 0;
    virtual Result<std::filesystem::path> home_dir() = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Whole milliseconds since the Unix epoch; 0 when the clock reads earlier.
    virtual uint64_t unix_millis() = 0;
    virtual void sleep_ms(uint64_t ms) = 0;
};

struct ProcessExit {
    bool exited_normally = false;
    int status = -1;
};
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Runs a program with arguments (no shell) and waits for it.
    virtual Result<ProcessExit> run(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
};

// ---- signed updates -------------------------------------------------------------------
struct AvailableUpdate {
    std::string version;  // shown as the release manifest has it
    std::string notes;
    std::string date;
    std::string url;               // the update archive
    std::string signature;         // its signature, as the manifest carries it
    std::optional<uint64_t> size;  // the archive's length in bytes, when the manifest says
};
// A downloaded update archive whose signature checked out. Its bytes may live in a file
// rather than in memory; they stay readable until the archive is destroyed.
class UpdateArchive {
  public:
    virtual ~UpdateArchive() = default;
    virtual std::string_view bytes() const = 0;
};
// What the signed update service is set up from at every check.
struct UpdaterConfiguration {
    const Json* section = nullptr;  // the "updater" section; none when absent
    std::string current_version;    // the running version, compared with the offer
};
class Updater : public PlatformService {
  public:
    // Reads the feed's endpoint and public key; a failure leaves the service unusable
    // until a later set-up succeeds.
    virtual Status set_up(const UpdaterConfiguration& configuration) = 0;
    virtual Result<std::optional<AvailableUpdate>> check() = 0;
    // The update archive, returned only once its signature checked out against the
    // configured public key.
    virtual Result<std::unique_ptr<UpdateArchive>> download(const AvailableUpdate& update) = 0;
    // Writes the downloaded update over the running application; after success a restart
    // runs the new version.
    virtual Status install(const UpdateArchive& archive) = 0;
    // Called once the application has started in full: what an installation kept to go
    // back to, should the new version fail to start, may go.
    virtual void confirm_started() {}
};

}  // namespace vt
