#include "platform/common/json_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/common/os_error.h"
#include "platform/common/private_folder.h"

namespace vt {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// State the service and its stores share; stores may outlive the service object.
struct JsonStoreService::Shared {
    std::function<SteadyTime()> now;
    DataDirSource data_dir;

    std::mutex mutex;  // guards everything below
    StoreFaultHook fault_hook;
    std::map<std::string, std::shared_ptr<JsonStore>, std::less<>> stores;
    std::map<std::string, SteadyTime, std::less<>> due;  // pending delayed saves
    bool stopping = false;
    std::condition_variable due_changed;

    std::optional<std::string> fault(std::string_view operation, std::string_view name) {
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

class JsonStore : public Store {
  public:
    JsonStore(std::weak_ptr<JsonStoreService::Shared> service, std::string name, fs::path folder,
              Json values)
        : service_(std::move(service)),
          name_(std::move(name)),
          folder_(std::move(folder)),
          values_(std::move(values)) {}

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
            if (auto error = service->fault("save", name_)) {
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
            return fail("could not save the store " + name_ + ": " + written.error());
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
        static std::atomic<uint64_t> counter{0};
        fs::path temporary = folder_ / ("." + name_ + ".tmp-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter++));
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return fail(os_error_text(errno));
        }
        auto abandon = [&](int errnum) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(os_error_text(errnum));
        };
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t written = ::write(fd, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return abandon(errno);
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        if (::fsync(fd) != 0) {
            return abandon(errno);
        }
        if (::close(fd) != 0) {
            int errnum = errno;
            ::unlink(temporary.c_str());
            return fail(os_error_text(errnum));
        }
        fs::path target = folder_ / name_;
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            int errnum = errno;
            ::unlink(temporary.c_str());
            return fail(os_error_text(errnum));
        }
        // The rename itself is durable once the folder is flushed.
        int folder_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            ::fsync(folder_fd);
            ::close(folder_fd);
        }
        return {};
    }

    std::weak_ptr<JsonStoreService::Shared> service_;
    const std::string name_;
    const fs::path folder_;

    std::mutex mutex_;  // guards the values and the change marks
    Json values_;
    bool changed_ = false;
    uint64_t generation_ = 0;

    std::mutex save_mutex_;
};

namespace {

// Store names are plain file names inside the data folder, never paths.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Json read_object_or_empty(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Json::object();
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return Json::object();
    }
    return parsed;
}

}  // namespace

JsonStoreService::JsonStoreService(DataDirSource data_dir)
    : JsonStoreService(JsonStoreOptions{.data_dir = std::move(data_dir)}) {}

JsonStoreService::JsonStoreService(JsonStoreOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->data_dir = std::move(options.data_dir);
    shared_->fault_hook = std::move(options.fault_hook);
    shared_->now =
        options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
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
    if (auto error = shared_->fault("open", name)) {
        return fail(*error);
    }
    if (!is_plain_file_name(name)) {
        return fail("invalid store name \"" + std::string(name) + "\"");
    }
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->stores.find(name); found != shared_->stores.end()) {
        return std::shared_ptr<Store>(found->second);
    }
    auto folder = shared_->data_dir ? shared_->data_dir()
                                    : Result<fs::path>(fail("no application data folder"));
    if (!folder) {
        return fail(folder.error());
    }
    auto store = std::make_shared<JsonStore>(shared_, std::string(name), *folder,
                                             read_object_or_empty(*folder / name));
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
