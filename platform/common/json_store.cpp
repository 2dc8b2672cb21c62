#include "platform/common/json_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "platform/common/atomic_file.h"
#include "platform/common/json_parse.h"
#include "platform/common/os_error.h"
#include "platform/common/private_folder.h"
#include "platform/common/report.h"
#include "platform/common/user_notices.h"
#include "platform/common/utf8.h"

namespace vt {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// State the service and its stores share; stores may outlive the service object.
struct JsonStoreService::Shared {
    std::function<SteadyTime()> now;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    DataDirSource data_dir;
    StoreReport report;
    FileSystem* files = nullptr;

    std::mutex mutex;  // guards everything below
    StoreFaultHook fault_hook;
    std::map<std::string, std::shared_ptr<JsonStore>, std::less<>> stores;
    std::map<std::string, SteadyTime, std::less<>> due;  // pending delayed saves
    bool stopping = false;
    std::condition_variable due_changed;
    std::set<std::string, std::less<>> told_troubles;  // folders that could not be used

    std::optional<Error> fault(StoreOperation operation, std::string_view name) {
        StoreFaultHook hook;
        {
            std::lock_guard lock(mutex);
            hook = fault_hook;
        }
        return hook ? hook(operation, name) : std::nullopt;
    }

    void schedule_save(const std::string& name) {
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            due[name] = now() + kSaveDelay;
        }
        due_changed.notify_all();
    }
};

// What opening a store found in its place.
struct StoreFile {
    // Where saves go: the store's path, or the file a symbolic link there names.
    fs::path target;
    Json values = Json::object();
    // For a damaged file: the name it is renamed to before the first save.
    std::optional<fs::path> set_aside_as;
};

class JsonStore : public Store {
  public:
    JsonStore(std::weak_ptr<JsonStoreService::Shared> service, FileSystem& files, std::string name,
              fs::path folder, StoreFile file)
        : service_(std::move(service)),
          files_(files),
          name_(std::move(name)),
          folder_(std::move(folder)),
          target_(std::move(file.target)),
          values_(std::move(file.values)),
          set_aside_as_(std::move(file.set_aside_as)) {}

    std::optional<Json> get(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end()) {
            return std::nullopt;
        }
        return *found;
    }

    bool has(std::string_view key) override {
        std::lock_guard lock(mutex_);
        return values_.contains(key);
    }

    void set(const std::string& key, Json value) override {
        {
            std::lock_guard lock(mutex_);
            values_[key] = std::move(value);
            mark_changed_locked();
        }
        schedule_save();
    }

    bool remove(std::string_view key) override {
        {
            std::lock_guard lock(mutex_);
            auto found = values_.find(key);
            if (found == values_.end()) {
                return false;
            }
            values_.erase(found);
            mark_changed_locked();
        }
        schedule_save();
        return true;
    }

    void clear() override {
        {
            std::lock_guard lock(mutex_);
            values_ = Json::object();
            mark_changed_locked();
        }
        schedule_save();
    }

    std::vector<std::pair<std::string, Json>> entries() override {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, Json>> result;
        result.reserve(values_.size());
        for (const auto& [key, value] : values_.items()) {
            result.emplace_back(key, value);
        }
        return result;
    }

    std::size_t length() override {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    void notify_changed() override {
        {
            std::lock_guard lock(mutex_);
            mark_changed_locked();
        }
        schedule_save();
    }

    Status save() override { return save_now(); }

    // Saves only when something changed since the load or the last save.
    void save_if_changed() {
        bool changed;
        {
            std::lock_guard lock(mutex_);
            changed = changed_;
        }
        if (changed) {
            (void)save_now();
        }
    }

  private:
    void mark_changed_locked() {
        changed_ = true;
        ++generation_;
    }

    void schedule_save() {
        if (auto service = service_.lock()) {
            service->schedule_save(name_);
        }
    }

    Status save_now() {
        if (auto service = service_.lock()) {
            if (auto error = service->fault(StoreOperation::save, name_)) {
                return fail(*error);
            }
        }
        // One save at a time, so an older snapshot never replaces a newer one.
        std::lock_guard save_lock(save_mutex_);
        std::string text;
        uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            text = values_.dump(2, ' ', false, Json::error_handler_t::replace);
            generation = generation_;
        }
        if (auto written = write_atomically(text); !written) {
            return fail(with_context(written.error(), "could not save the store " + name_));
        }
        std::lock_guard lock(mutex_);
        if (generation_ == generation) {
            changed_ = false;
        }
        return {};
    }

    Status write_atomically(const std::string& text) {
        if (auto created = create_private_folders(folder_); !created) {
            return created;
        }
        return write_file_atomically(target_, text, 0600, files_,
                                     [this] { return set_damaged_file_aside(); });
    }

    // Keeps a damaged file under its set-aside name rather than overwriting it; never
    // replaces an earlier set-aside file. Called with the save lock held.
    Status set_damaged_file_aside() {
        if (!set_aside_as_) {
            return {};
        }
        constexpr int kMaxNameAttempts = 100;
        constexpr const char* kSetAsideFailed = "could not set the damaged file aside";
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            fs::path name = *set_aside_as_;
            if (attempt > 0) {
                name += "-" + std::to_string(attempt);
            }
            if (::renameat2(AT_FDCWD, target_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) ==
                    0 ||
                errno == ENOENT) {
                set_aside_as_.reset();
                return {};
            }
            if (errno != EEXIST) {
                return fail(with_context(os_error(errno), kSetAsideFailed));
            }
        }
        return fail(with_context(os_error(EEXIST), kSetAsideFailed));
    }

    std::weak_ptr<JsonStoreService::Shared> service_;
    FileSystem& files_;
    const std::string name_;
    const fs::path folder_;
    const fs::path target_;

    std::mutex mutex_;  // guards the values and the change marks
    Json values_;
    bool changed_ = false;
    uint64_t generation_ = 0;

    std::mutex save_mutex_;  // also guards set_aside_as_
    std::optional<fs::path> set_aside_as_;
};

namespace {

// Store names are plain file names inside the data folder, never paths.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Removes the temporaries a save left beside `path` in a process that has since ended
// (killed between the create and the rename). Only regular files named for `path` are
// touched, and only where no process of that number is running.
void remove_abandoned_temporaries(const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) {
        return;
    }
    const int folder_fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const auto owner = atomic_write_temporary_owner(entry->d_name, name);
        // A running process may still be writing it; EPERM means one runs as another user.
        if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat info {};
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            ::unlinkat(folder_fd, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

// The file a chain of symbolic links at `path` ends at, which need not exist yet.
fs::path follow_links(const fs::path& path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    fs::path current = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) {
            return current;
        }
        fs::path next = fs::read_symlink(current, error);
        if (error) {
            return current;
        }
        current = next.is_absolute() ? next : (current.parent_path() / next).lexically_normal();
    }
    return current;
}

std::string damaged_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The store's text, read without ever blocking: anything but a regular file of at most
// the size cap is refused before it is read.
Result<std::string> read_store_text(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(ErrorKind::invalid_input, "not a regular file");
    }
    constexpr std::size_t kCap = JsonStoreService::kMaxStoreBytes;
    auto too_big = [] {
        return fail(ErrorKind::limit_exceeded,
                    fmt::format("larger than {} MiB", kCap / (1024 * 1024)));
    };
    if (static_cast<std::size_t>(info.st_size) > kCap) {
        ::close(fd);
        return too_big();
    }
    std::string text;
    char buffer[65536];
    while (text.size() <= kCap) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int errnum = errno;
            ::close(fd);
            return fail(os_error(errnum));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (text.size() > kCap) {
        return too_big();
    }
    return text;
}

// Opens what is in the store's place. A missing file is an empty store; anything that
// cannot be used is told once and opens empty.
Result<StoreFile> load_store(const fs::path& path, const StoreReport& report,
                             std::chrono::system_clock::time_point now) {
    StoreFile file{.target = follow_links(path)};
    remove_abandoned_temporaries(file.target);
    const std::string shown = utf8_lossy(path.string());
    auto damaged = [&](const std::string& reason) {
        file.set_aside_as = file.target;
        *file.set_aside_as += ".damaged-" + damaged_stamp(now);
        // A store reached through a link is kept aside where the link leads, so both
        // real paths are named.
        const bool linked = file.target != path;
        const std::string line = fmt::format(
            "The store {}{} is damaged ({}): the defaults are used, and the file is kept as {} "
            "at the next save",
            shown, linked ? " (a link to " + utf8_lossy(file.target.string()) + ")" : "", reason,
            utf8_lossy(linked ? file.set_aside_as->string()
                              : file.set_aside_as->filename().string()));
        report(line);
        keep_user_notice(line);
        return file;
    };
    struct stat info {};
    if (::lstat(file.target.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return file;  // a first start, or a link to a file not made yet
        }
        // The trouble lies with the folder the file would be in (not one, not ours to
        // search): nothing there can be read, kept aside or saved.
        const int errnum = errno;
        return fail(with_context(os_error(errnum),
                                 fmt::format("the folder {} cannot be used",
                                             utf8_lossy(file.target.parent_path().string()))));
    }
    if (S_ISDIR(info.st_mode)) {
        // A folder is not set aside: it may hold the user's files.
        report(fmt::format("The store {} is a folder: the defaults are used", shown));
        file.target = path;
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        // A pipe, a device or a socket is never opened, and never saved through.
        file.target = path;
        return damaged("not a regular file");
    }
    auto text = read_store_text(file.target);
    if (!text) {
        return damaged(text.error().text);
    }
    auto parsed = parse_json_limited(*text);
    if (!parsed) {
        return damaged(parsed.error().text);
    }
    if (!parsed->is_object()) {
        return damaged("no JSON object");
    }
    file.values = std::move(*parsed);
    return file;
}

}  // namespace

JsonStoreService::JsonStoreService(DataDirSource data_dir)
    : JsonStoreService(JsonStoreOptions{.data_dir = std::move(data_dir)}) {}

JsonStoreService::JsonStoreService(JsonStoreOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->data_dir = std::move(options.data_dir);
    shared_->fault_hook = std::move(options.fault_hook);
    shared_->now =
        options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
    shared_->wall_clock = options.wall_clock ? std::move(options.wall_clock)
                                             : [] { return std::chrono::system_clock::now(); };
    shared_->report = options.report ? std::move(options.report) : report_line;
    shared_->files = options.files ? options.files : &system_file_system();
    if (options.timer_thread) {
        timer_ = std::thread([this] {
            std::unique_lock lock(shared_->mutex);
            while (!shared_->stopping) {
                if (shared_->due.empty()) {
                    shared_->due_changed.wait(lock);
                    continue;
                }
                SteadyTime earliest = SteadyTime::max();
                for (const auto& [name, at] : shared_->due) {
                    earliest = std::min(earliest, at);
                }
                if (shared_->now() < earliest) {
                    shared_->due_changed.wait_until(lock, earliest);
                    continue;
                }
                lock.unlock();
                run_due_saves(shared_->now());
                lock.lock();
            }
        });
    }
}

JsonStoreService::~JsonStoreService() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->due.clear();
    }
    shared_->due_changed.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
}

Result<std::shared_ptr<Store>> JsonStoreService::open(std::string_view name) {
    if (auto error = shared_->fault(StoreOperation::open, name)) {
        return fail(*error);
    }
    if (!is_plain_file_name(name)) {
        return fail(ErrorKind::invalid_input, "invalid store name \"" + std::string(name) + "\"");
    }
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->stores.find(name); found != shared_->stores.end()) {
        return std::shared_ptr<Store>(found->second);
    }
    auto folder = shared_->data_dir
                      ? shared_->data_dir()
                      : Result<fs::path>(fail(ErrorKind::not_found, "no application data folder"));
    if (!folder) {
        return fail(folder.error());
    }
    auto file = load_store(*folder / name, shared_->report, shared_->wall_clock());
    if (!file) {
        // Told once, not at every read that tries the folder again.
        if (shared_->told_troubles.insert(file.error().text).second) {
            shared_->report(
                fmt::format("The store {} cannot be opened, so the defaults are used: {}", name,
                            file.error().text));
        }
        return fail(file.error());
    }
    auto store = std::make_shared<JsonStore>(shared_, *shared_->files, std::string(name), *folder,
                                             std::move(*file));
    shared_->stores.emplace(std::string(name), store);
    return std::shared_ptr<Store>(store);
}

void JsonStoreService::save_all() {
    std::vector<std::shared_ptr<JsonStore>> stores;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [name, store] : shared_->stores) {
            stores.push_back(store);
        }
        shared_->due.clear();
    }
    for (const auto& store : stores) {
        store->save_if_changed();
    }
}

void JsonStoreService::set_fault_hook(StoreFaultHook hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->fault_hook = std::move(hook);
}

void JsonStoreService::run_due_saves(SteadyTime now) {
    std::vector<std::shared_ptr<JsonStore>> stores;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto it = shared_->due.begin(); it != shared_->due.end();) {
            if (it->second <= now) {
                if (auto store = shared_->stores.find(it->first); store != shared_->stores.end()) {
                    stores.push_back(store->second);
                }
                it = shared_->due.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A failing delayed save is dropped; the next change or the exit tries again.
    for (const auto& store : stores) {
        store->save_if_changed();
    }
}

std::optional<SteadyTime> JsonStoreService::pending_save(std::string_view name) {
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->due.find(name); found != shared_->due.end()) {
        return found->second;
    }
    return std::nullopt;
}

}  // namespace vt
