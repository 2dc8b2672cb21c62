/*
 * Implements the headless backend's tray, global-shortcut, clipboard, drag-out, dialog, opener,
 * login-item, file-icon and updater services as in-memory state that a test drives and inspects.
 * Most calls first ask the shared Faults object; a failing status is returned as is, or turned
 * into an error result, so a test can make any named call fail. Services with state guard it with
 * their own mutex and copy a callback out before running it. Callbacks reach the main thread
 * through the HeadlessDesktop: run_on_main_thread for events the test triggers, and
 * post_to_main_thread where the answer must arrive after the call returns. Dialogs instead use
 * their own thread or an injected delivery function.
 */
#include "platform/headless/headless_services.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/common/accelerator.h"
#include "platform/common/signed_updater.h"

namespace vt {

namespace {

// Shared by every initialise(): the service's registered name is the fault target, so a test fails
// one service's start-up by naming it.
Status check_initialise(Faults& faults, const char* name) {
    return faults.status(Fault::initialise, {name});
}

// Gives the key used for fault targets and icon lookup: the extension without its dot,
// lower-cased. For example, "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and "README" gives "".
std::string lower_extension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    // filesystem::path::extension keeps the leading dot, and render_png's map keys are stored
    // without it.
    if (!extension.empty() && extension.front() == '.') {
        extension.erase(0, 1);
    }
    // Characters are passed to tolower as unsigned char, so bytes above 127 in UTF-8 names do not
    // reach it as negative values.
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

// ---- tray ---------------------------------------------------------------------------------

HeadlessTray::HeadlessTray(std::shared_ptr<Faults> faults, std::shared_ptr<HeadlessDesktop> desktop)
    : faults_(std::move(faults)), desktop_(std::move(desktop)) {}

Status HeadlessTray::create(const std::string& id, const std::vector<TrayMenuItem>& menu,
                            const std::string& icon_png, bool is_template, bool menu_on_left_click,
                            const std::string& tooltip) {
    // The fault is checked before the lock, so a failed create leaves any earlier tray state in
    // place.
    if (auto failed = faults_->status(Fault::tray_create, {id}); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    // A second create replaces the whole state, menu included; earlier accelerator changes are
    // lost.
    state_ = HeadlessTrayState{id, menu, icon_png, is_template, menu_on_left_click, tooltip};
    return {};
}

void HeadlessTray::on_menu_event(std::function<void(const std::string& item_id)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Only the first non-separator item with a matching id is changed; separators never match, even
// when their id is equal.
Status HeadlessTray::set_accelerator(const std::string& item_id, const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    if (!state_) {
        return fail(ErrorKind::not_found, "no status-bar icon was created");
    }
    for (TrayMenuItem& item : state_->menu) {
        if (!item.separator && item.id == item_id) {
            item.accelerator = accelerator;
            return {};
        }
    }
    return fail(ErrorKind::not_found, "the status-bar menu has no item " + item_id);
}

// Returns a copy, so the caller can read it without holding mutex_.
std::optional<HeadlessTrayState> HeadlessTray::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

// Takes a copy of the handler under the lock and calls it only after the lock is released. A
// handler that calls back into the tray (set_accelerator, state) would otherwise deadlock on the
// non-recursive mutex_.
Status HeadlessTray::activate(const std::string& item_id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!state_) {
            return fail(ErrorKind::not_found, "no status-bar icon was created");
        }
        if (!handler_) {
            return fail(ErrorKind::not_found, "the status-bar menu has no handler");
        }
        handler = handler_;
    }
    // item_id is captured by value because the closure runs on the main thread, not on the
    // caller's stack frame.
    return desktop_->run_on_main_thread([handler, item_id] { handler(item_id); });
}

// ---- shortcuts ----------------------------------------------------------------------------

HeadlessShortcuts::HeadlessShortcuts(std::shared_ptr<Faults> faults,
                                     std::shared_ptr<HeadlessDesktop> desktop)
    : faults_(std::move(faults)), desktop_(std::move(desktop)) {}

Status HeadlessShortcuts::initialise(App&) {
    return check_initialise(*faults_, service_name::global_shortcut);
}

Result<Accelerator> HeadlessShortcuts::parse(std::string_view text) {
    return parse_accelerator(text);
}

// Checks happen in this order: the injected fault, then combinations marked taken, then an
// existing registration. So a taken combination fails even if it was registered before mark_taken.
Status HeadlessShortcuts::register_shortcut(const Accelerator& accelerator,
                                            ShortcutHandler handler) {
    std::string text = format_accelerator(accelerator);
    if (auto failed = faults_->status(Fault::shortcut_register, {text}); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    if (std::ranges::find(taken_, accelerator) != taken_.end()) {
        return fail(ErrorKind::already_exists,
                    "the shortcut " + text + " is already taken by another program");
    }
    // Registering the same combination again adds to its count and replaces its handler. For
    // example, two registrations give count 2, and the later handler is the one send runs.
    for (auto& registration : registrations_) {
        if (registration.accelerator == accelerator) {
            ++registration.count;
            registration.handler = std::move(handler);
            return {};
        }
    }
    registrations_.push_back({accelerator, 1, std::move(handler)});
    return {};
}

Status HeadlessShortcuts::unregister_shortcut(const Accelerator& accelerator) {
    std::string text = format_accelerator(accelerator);
    if (auto failed = faults_->status(Fault::shortcut_unregister, {text}); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    // Each call removes one registration. A combination registered twice stays registered after
    // the first unregister (count 2 to 1) and is erased on the second (1 to 0).
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->accelerator == accelerator) {
            if (--it->count == 0) {
                registrations_.erase(it);
            }
            return {};
        }
    }
    return fail(ErrorKind::not_found, "the shortcut " + text + " is not registered");
}

bool HeadlessShortcuts::is_registered(const Accelerator& accelerator) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(registrations_, [&](const Registration& registration) {
        return registration.accelerator == accelerator;
    });
}

// There is no way to clear this list; a combination stays taken for the service's lifetime.
void HeadlessShortcuts::mark_taken(const Accelerator& accelerator) {
    std::lock_guard lock(mutex_);
    taken_.push_back(accelerator);
}

// Each combination appears once, whatever its count, in the canonical form format_accelerator
// produces.
std::vector<std::string> HeadlessShortcuts::registered() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& registration : registrations_) {
        texts.push_back(format_accelerator(registration.accelerator));
    }
    return texts;
}

// The handler is copied out under the lock and run after it is released, so it may register or
// unregister shortcuts without deadlocking.
Status HeadlessShortcuts::send(const Accelerator& accelerator, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration.accelerator == accelerator) {
                handler = registration.handler;
            }
        }
    }
    if (!handler) {
        return fail(ErrorKind::not_found,
                    "the shortcut " + format_accelerator(accelerator) + " is not registered");
    }
    return desktop_->run_on_main_thread([handler, state] { handler(state); });
}

// Sends pressed, then released. If the pressed delivery fails, released is never sent, and the
// first failure is returned.
Status HeadlessShortcuts::press(std::string_view accelerator_text) {
    auto accelerator = parse_accelerator(accelerator_text);
    if (!accelerator) {
        return fail(accelerator.error());
    }
    if (auto pressed = send(*accelerator, ShortcutState::pressed); !pressed) {
        return pressed;
    }
    return send(*accelerator, ShortcutState::released);
}

// ---- clipboard ------------------------------------------------------------------------------

HeadlessClipboard::HeadlessClipboard(std::shared_ptr<Faults> faults,
                                     std::shared_ptr<HeadlessDesktop> desktop)
    : faults_(std::move(faults)), desktop_(std::move(desktop)) {}

Status HeadlessClipboard::initialise(App&) {
    return check_initialise(*faults_, service_name::clipboard);
}

// Holds the callback and its result in a shared pair, so the posted closure stays copyable while
// the result can still be moved into the call. If posting fails, done runs at once, on the
// caller's thread, with the posting error in place of the result.
template <class T>
void HeadlessClipboard::answer_later(std::function<void(Result<T>)> done, Result<T> result) {
    auto answer = std::make_shared<std::pair<std::function<void(Result<T>)>, Result<T>>>(
        std::move(done), std::move(result));
    auto posted =
        desktop_->post_to_main_thread([answer] { answer->first(std::move(answer->second)); });
    if (!posted) {
        answer->first(fail(posted.error()));
    }
}

// Checks in this order: an injected fault, then a silent owner (timed_out, whatever the clipboard
// holds), then the stored image, and otherwise not_found. The answer is always delivered through
// answer_later, never returned directly.
void HeadlessClipboard::request_image(ClipboardImageAnswer done) {
    Result<RgbaImage> result = fail(ErrorKind::not_found, "the clipboard holds no image");
    if (auto failed = faults_->status(Fault::clipboard_read_image); !failed) {
        result = fail(failed.error());
    } else {
        std::lock_guard lock(mutex_);
        if (owner_silent_) {
            result = fail(ErrorKind::timed_out, kClipboardOwnerSilent);
        } else if (image_) {
            result = *image_;
        }
    }
    answer_later(std::move(done), std::move(result));
}

// Follows the same order as request_image: fault, then silent owner, then stored text, then
// not_found.
void HeadlessClipboard::request_text(ClipboardTextAnswer done) {
    Result<std::string> result = fail(ErrorKind::not_found, "the clipboard holds no text");
    if (auto failed = faults_->status(Fault::clipboard_read_text); !failed) {
        result = fail(failed.error());
    } else {
        std::lock_guard lock(mutex_);
        if (owner_silent_) {
            result = fail(ErrorKind::timed_out, kClipboardOwnerSilent);
        } else if (text_) {
            result = *text_;
        }
    }
    answer_later(std::move(done), std::move(result));
}

void HeadlessClipboard::set_owner_silent(bool silent) {
    std::lock_guard lock(mutex_);
    owner_silent_ = silent;
}

// Writing text drops any stored image, as a real clipboard replaces its whole content. set_text
// and set_image, by contrast, leave the other kind in place.
Status HeadlessClipboard::write_text(const std::string& text) {
    if (auto failed = faults_->status(Fault::clipboard_write_text); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    text_ = text;
    image_.reset();
    return {};
}

void HeadlessClipboard::set_image(std::optional<RgbaImage> image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}

void HeadlessClipboard::set_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> HeadlessClipboard::text() {
    std::lock_guard lock(mutex_);
    return text_;
}

// ---- drag-out -------------------------------------------------------------------------------

HeadlessDragOut::HeadlessDragOut(std::shared_ptr<Faults> faults,
                                 std::shared_ptr<HeadlessDesktop> desktop)
    : faults_(std::move(faults)), desktop_(std::move(desktop)) {}

Status HeadlessDragOut::initialise(App&) {
    return check_initialise(*faults_, service_name::drag);
}

// The fault check and the window check come before anything is recorded, so a failed start leaves
// drags() unchanged.
Status HeadlessDragOut::start_drag(const std::string& window_label,
                                   const std::vector<std::string>& paths,
                                   const std::filesystem::path& icon_png,
                                   std::function<void(DragOutcome)> done) {
    if (auto failed = faults_->status(Fault::drag_start, {window_label}); !failed) {
        return failed;
    }
    if (!desktop_->has_window(window_label)) {
        return fail(no_such_window(window_label));
    }
    // automatic_ is read under the same lock that records the drag, so a concurrent
    // set_automatic_outcome affects a drag either entirely or not at all.
    std::optional<DragOutcome> automatic;
    {
        std::lock_guard lock(mutex_);
        automatic = automatic_;
        // drags_ and callbacks_ are pushed together and stay index-parallel. An automatic drag is
        // recorded already finished, with an empty callback, so finish() later rejects it.
        drags_.push_back({window_label, paths, icon_png, automatic.has_value(), automatic});
        callbacks_.push_back(automatic ? nullptr : std::move(done));
    }
    // A null done is allowed. The drag is still recorded, and nothing is posted.
    if (automatic && done) {
        // Ended after start_drag has returned, as a native drag ends later.
        return desktop_->post_to_main_thread(
            [done = std::move(done), outcome = *automatic] { done(outcome); });
    }
    return {};
}

std::vector<HeadlessDrag> HeadlessDragOut::drags() {
    std::lock_guard lock(mutex_);
    return drags_;
}

// Without an index, scans from the newest drag backwards and takes the first one not yet finished.
// For example, with drags 0 and 2 open and 1 finished, it ends drag 2.
Status HeadlessDragOut::finish(DragOutcome outcome, std::optional<std::size_t> index) {
    std::function<void(DragOutcome)> done;
    {
        std::lock_guard lock(mutex_);
        if (!index) {
            for (std::size_t i = drags_.size(); i > 0; --i) {
                if (!drags_[i - 1].finished) {
                    index = i - 1;
                    break;
                }
            }
        }
        // Rejects an index past the end or a drag already finished; a drag can be finished only
        // once.
        if (!index || *index >= drags_.size() || drags_[*index].finished) {
            return fail(ErrorKind::not_found, "no such unfinished drag");
        }
        drags_[*index].finished = true;
        drags_[*index].outcome = outcome;
        // The callback is moved out, leaving an empty slot, so it cannot run twice. A drag started
        // with a null done finishes without running anything.
        done = std::move(callbacks_[*index]);
    }
    if (!done) {
        return {};
    }
    return desktop_->run_on_main_thread([done, outcome] { done(outcome); });
}

void HeadlessDragOut::set_automatic_outcome(std::optional<DragOutcome> outcome) {
    std::lock_guard lock(mutex_);
    automatic_ = outcome;
}

// ---- dialogs --------------------------------------------------------------------------------

HeadlessDialogs::HeadlessDialogs(std::shared_ptr<Faults> faults, AnswerDelivery deliver)
    : faults_(std::move(faults)), deliver_(std::move(deliver)) {
    // The callback thread exists only without a delivery function. With one, answers go to that
    // function, and the destructor's cancellations below are queued but never run.
    if (!deliver_) {
        callback_thread_ = std::thread([this] { callback_loop(); });
    }
}

// Every unanswered dialog is answered as cancelled: false for a message, no folder for a chooser.
// stopping_ is then set, and the thread is joined, which happens only after callback_loop has
// drained the queue.
HeadlessDialogs::~HeadlessDialogs() {
    {
        std::lock_guard lock(mutex_);
        // Unanswered dialogs close as cancelled so no caller waits forever.
        for (std::size_t i = 0; i < dialogs_.size(); ++i) {
            if (dialogs_[i].answered) {
                continue;
            }
            dialogs_[i].answered = true;
            // The callback is moved out of pending_, so it runs once, from the callback thread,
            // after the lock is released.
            if (auto done = std::move(pending_[i].message_done)) {
                callbacks_.push_back([done] { done(false); });
            }
            if (auto done = std::move(pending_[i].folder_done)) {
                callbacks_.push_back([done] { done(std::nullopt); });
            }
        }
        stopping_ = true;
        changed_.notify_all();
    }
    if (callback_thread_.joinable()) {
        callback_thread_.join();
    }
}

Status HeadlessDialogs::initialise(App&) {
    return check_initialise(*faults_, service_name::dialog);
}

// Always called with mutex_ held, so pushing to callbacks_ is guarded. With deliver_ set, the
// delivery function is also called while the lock is held.
void HeadlessDialogs::post(std::function<void()> callback) {
    if (deliver_) {
        deliver_(std::move(callback));
        return;
    }
    callbacks_.push_back(std::move(callback));
    changed_.notify_all();
}

// The lock is dropped while each callback runs, so a callback may show or answer another dialog.
// Setting callback to null destroys its captures before the lock is taken again.
void HeadlessDialogs::callback_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The loop ends only when stopping and the queue is empty, so every answer queued before
        // destruction is still delivered.
        changed_.wait(lock, [&] { return stopping_ || !callbacks_.empty(); });
        if (callbacks_.empty()) {
            return;  // stopping, and everything delivered
        }
        auto callback = std::move(callbacks_.front());
        callbacks_.pop_front();
        lock.unlock();
        callback();
        callback = nullptr;
        lock.lock();
    }
}

void HeadlessDialogs::show_message(MessageDialog dialog, std::function<void(bool ok)> done) {
    // The fault is checked before the lock is taken. A faulted message is answered at once with
    // false, as if the user cancelled.
    bool fault = faults_->check(Fault::dialog_message).has_value();
    std::lock_guard lock(mutex_);
    HeadlessDialog record;
    record.kind = HeadlessDialog::Kind::message;
    record.message = std::move(dialog);
    // An automatic answer is used only when no fault is injected. Either way, an immediately
    // answered dialog is still recorded, with answered set, so dialogs() shows it.
    std::optional<bool> answer = fault ? std::optional<bool>(false) : automatic_message_;
    if (answer) {
        record.answered = true;
        record.ok = *answer;
        post([done = std::move(done), ok = *answer] { done(ok); });
        // An empty Pending entry keeps pending_ the same length as dialogs_; answer_* locate the
        // callback by the same index.
        pending_.push_back({});
    } else {
        pending_.push_back({std::move(done), nullptr});
    }
    dialogs_.push_back(std::move(record));
    changed_.notify_all();
}

void HeadlessDialogs::pick_folder(std::optional<std::string> parent_window, std::string title,
                                  std::function<void(std::optional<std::string>)> done) {
    // A faulted folder chooser is answered at once with no folder, as a cancelled chooser would
    // be.
    bool fault = faults_->check(Fault::dialog_pick_folder).has_value();
    std::lock_guard lock(mutex_);
    HeadlessDialog record;
    record.kind = HeadlessDialog::Kind::pick_folder;
    record.parent_window = std::move(parent_window);
    record.title = std::move(title);
    // The outer optional says whether an automatic answer is set; the inner one is that answer,
    // where none means cancelled.
    std::optional<std::optional<std::string>> answer =
        fault ? std::optional<std::optional<std::string>>(std::nullopt) : automatic_folder_;
    if (answer) {
        record.answered = true;
        record.folder = *answer;
        post([done = std::move(done), folder = *answer] { done(folder); });
        pending_.push_back({});
    } else {
        pending_.push_back({nullptr, std::move(done)});
    }
    dialogs_.push_back(std::move(record));
    changed_.notify_all();
}

std::vector<HeadlessDialog> HeadlessDialogs::dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

// Woken by the notify_all in show_message and pick_folder. It counts every dialog shown, including
// those answered at once.
bool HeadlessDialogs::wait_for_dialogs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return dialogs_.size() >= count; });
}

// A dialog answered automatically or by fault is already marked answered, so it cannot be answered
// again here.
Status HeadlessDialogs::answer_message(std::size_t index, bool ok) {
    std::lock_guard lock(mutex_);
    if (index >= dialogs_.size() || dialogs_[index].answered ||
        dialogs_[index].kind != HeadlessDialog::Kind::message) {
        return fail(ErrorKind::not_found, "no unanswered message dialog " + std::to_string(index));
    }
    dialogs_[index].answered = true;
    dialogs_[index].ok = ok;
    // The callback is moved out of pending_ into the posted closure, leaving the slot empty, so
    // the destructor finds nothing left to cancel for it.
    post([done = std::move(pending_[index].message_done), ok] { done(ok); });
    return {};
}

Status HeadlessDialogs::answer_folder(std::size_t index, std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    if (index >= dialogs_.size() || dialogs_[index].answered ||
        dialogs_[index].kind != HeadlessDialog::Kind::pick_folder) {
        return fail(ErrorKind::not_found, "no unanswered folder chooser " + std::to_string(index));
    }
    dialogs_[index].answered = true;
    dialogs_[index].folder = folder;
    post([done = std::move(pending_[index].folder_done), folder] { done(folder); });
    return {};
}

void HeadlessDialogs::answer_messages_with(std::optional<bool> ok) {
    std::lock_guard lock(mutex_);
    automatic_message_ = ok;
}

void HeadlessDialogs::answer_folders_with(std::optional<std::optional<std::string>> folder) {
    std::lock_guard lock(mutex_);
    automatic_folder_ = std::move(folder);
}

// ---- opener ---------------------------------------------------------------------------------

HeadlessOpener::HeadlessOpener(std::shared_ptr<Faults> faults) : faults_(std::move(faults)) {}

Status HeadlessOpener::initialise(App&) {
    return check_initialise(*faults_, service_name::opener);
}

// Used by every opener call. Fault lookup uses the target (URL or path), and only calls that pass
// the fault check are recorded in calls_.
Status HeadlessOpener::record(OpenerCall::Kind kind, Fault fault, const std::string& target) {
    if (auto failed = faults_->status(fault, {target}); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, target});
    return {};
}

Status HeadlessOpener::open_url(const std::string& url) {
    return record(OpenerCall::Kind::url, Fault::opener_open_url, url);
}

Status HeadlessOpener::open_path(const std::string& path) {
    return record(OpenerCall::Kind::path, Fault::opener_open_path, path);
}

Status HeadlessOpener::reveal_item_in_dir(const std::string& path) {
    return record(OpenerCall::Kind::reveal, Fault::opener_reveal, path);
}

std::vector<OpenerCall> HeadlessOpener::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- login item ------------------------------------------------------------------------------

HeadlessLoginItem::HeadlessLoginItem(std::shared_ptr<Faults> faults) : faults_(std::move(faults)) {}

Status HeadlessLoginItem::initialise(App&) {
    return check_initialise(*faults_, service_name::autostart);
}

// enabled_ is atomic, so the login item needs no mutex. A faulted call leaves the flag unchanged.
Status HeadlessLoginItem::enable() {
    if (auto failed = faults_->status(Fault::autostart_enable); !failed) {
        return failed;
    }
    enabled_ = true;
    return {};
}

Status HeadlessLoginItem::disable() {
    if (auto failed = faults_->status(Fault::autostart_disable); !failed) {
        return failed;
    }
    enabled_ = false;
    return {};
}

// A fault turns into an error result here, not a false value.
Result<bool> HeadlessLoginItem::is_enabled() {
    if (auto failed = faults_->status(Fault::autostart_is_enabled); !failed) {
        return fail(failed.error());
    }
    return enabled_.load();
}

// ---- file icons ------------------------------------------------------------------------------

HeadlessFileIcons::HeadlessFileIcons(std::shared_ptr<Faults> faults) : faults_(std::move(faults)) {}

// Sets destroying_ and wakes any render_png held in set_blocked, so it can return.
HeadlessFileIcons::~HeadlessFileIcons() {
    std::lock_guard lock(mutex_);
    destroying_ = true;
    unblocked_.notify_all();
}

const std::string& HeadlessFileIcons::default_png() {
    // The explicit length keeps the embedded zero bytes, which the C-string constructor would stop
    // at.
    static const std::string png(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
        "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41"
        "\x54\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00"
        "\x49\x45\x4e\x44\xae\x42\x60\x82",
        68);
    return png;
}

// The size argument is ignored. The fault check uses the lower-cased extension as its target and
// runs before any blocking.
Result<std::string> HeadlessFileIcons::render_png(const std::string& path, uint32_t) {
    std::string extension = lower_extension(path);
    if (auto failed = faults_->status(Fault::icons_render, {extension}); !failed) {
        return fail(failed.error());
    }
    std::unique_lock lock(mutex_);
    // Waits while blocked, unless destruction has begun. The path is recorded only after the wait,
    // so rendered() lists held renderings once they are released.
    unblocked_.wait(lock, [&] { return !blocked_ || destroying_; });
    rendered_.push_back(path);
    // Looks up the icon by lower-cased extension, then the test's default icon, then the built-in
    // PNG.
    if (auto found = icons_.find(extension); found != icons_.end()) {
        return found->second;
    }
    return default_icon_.value_or(default_png());
}

void HeadlessFileIcons::set_icon(const std::string& extension, std::string png) {
    std::lock_guard lock(mutex_);
    icons_[extension] = std::move(png);
}

void HeadlessFileIcons::set_default_icon(std::string png) {
    std::lock_guard lock(mutex_);
    default_icon_ = std::move(png);
}

void HeadlessFileIcons::set_blocked(bool blocked) {
    std::lock_guard lock(mutex_);
    blocked_ = blocked;
    unblocked_.notify_all();
}

std::vector<std::string> HeadlessFileIcons::rendered() {
    std::lock_guard lock(mutex_);
    return rendered_;
}

// ---- updater ---------------------------------------------------------------------------------

HeadlessUpdater::HeadlessUpdater(std::shared_ptr<Faults> faults) : faults_(std::move(faults)) {}

Status HeadlessUpdater::initialise(App&) {
    return check_initialise(*faults_, service_name::updater);
}

// A malformed section fails the same way the desktop service's reading does; the parsed section is
// not kept.
Status HeadlessUpdater::set_up(const UpdaterConfiguration& configuration) {
    if (auto failed = faults_->status(Fault::updater_set_up); !failed) {
        return failed;
    }
    if (auto section = read_updater_section(configuration.section); !section) {
        return fail(section.error());
    }
    return {};
}

// The call is counted before the hold, so checks() already reflects a check that is still waiting.
// The wait ends after 10 seconds even if checks are still held, and the fault is checked only
// after that.
Result<std::optional<AvailableUpdate>> HeadlessUpdater::check() {
    {
        std::unique_lock lock(mutex_);
        ++checks_;
        checks_released_.wait_for(lock, std::chrono::seconds(10), [this] { return !checks_held_; });
    }
    if (auto failed = faults_->status(Fault::updater_check); !failed) {
        return fail(failed.error());
    }
    std::lock_guard lock(mutex_);
    if (check_script_.empty()) {
        return std::optional<AvailableUpdate>();
    }
    // Scripted results are used in order, one per check. An error result is returned as that
    // check's failure.
    auto result = std::move(check_script_.front());
    check_script_.pop_front();
    return result;
}

namespace {

// Owns the downloaded bytes and exposes them as a view, valid for the archive's lifetime.
class InMemoryUpdateArchive final : public UpdateArchive {
  public:
    explicit InMemoryUpdateArchive(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string_view bytes() const override { return bytes_; }

  private:
    std::string bytes_;
};

}  // namespace

// The update is recorded before the script is consulted, so installs() includes downloads whose
// scripted result is an error. With no script left, the bytes are the update's version text.
Result<std::unique_ptr<UpdateArchive>> HeadlessUpdater::download(const AvailableUpdate& update) {
    if (auto failed = faults_->status(Fault::updater_download); !failed) {
        return fail(failed.error());
    }
    std::lock_guard lock(mutex_);
    installs_.push_back(update);
    Result<std::string> result = update.version;
    if (!download_script_.empty()) {
        result = std::move(download_script_.front());
        download_script_.pop_front();
    }
    if (!result) {
        return fail(result.error());
    }
    return std::make_unique<InMemoryUpdateArchive>(std::move(*result));
}

// The archive's contents are never examined; only the fault and the scripted statuses decide the
// outcome.
Status HeadlessUpdater::install(const UpdateArchive&) {
    if (auto failed = faults_->status(Fault::updater_install); !failed) {
        return failed;
    }
    std::lock_guard lock(mutex_);
    if (install_script_.empty()) {
        return {};
    }
    auto status = std::move(install_script_.front());
    install_script_.pop_front();
    return status;
}

void HeadlessUpdater::script_check(Result<std::optional<AvailableUpdate>> result) {
    std::lock_guard lock(mutex_);
    check_script_.push_back(std::move(result));
}

// notify_all is called after the lock is released; checks waiting in check() re-test checks_held_
// under the lock.
void HeadlessUpdater::hold_checks(bool held) {
    {
        std::lock_guard lock(mutex_);
        checks_held_ = held;
    }
    checks_released_.notify_all();
}

void HeadlessUpdater::script_download(Result<std::string> result) {
    std::lock_guard lock(mutex_);
    download_script_.push_back(std::move(result));
}

void HeadlessUpdater::script_install(Status status) {
    std::lock_guard lock(mutex_);
    install_script_.push_back(std::move(status));
}

std::size_t HeadlessUpdater::checks() {
    std::lock_guard lock(mutex_);
    return checks_;
}

std::vector<AvailableUpdate> HeadlessUpdater::installs() {
    std::lock_guard lock(mutex_);
    return installs_;
}

}  // namespace vt
