#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/common/file_system.h"
#include "platform/store.h"

namespace vt {

enum class StoreOperation { open, save };

// Consulted before the open and the save of a store; an error makes that operation fail
// with it (tests and the headless backend).
using StoreFaultHook =
    std::function<std::optional<Error>(StoreOperation operation, std::string_view store_name)>;

using DataDirSource = std::function<Result<std::filesystem::path>()>;

// Where a store's trouble is told: one line, no newline (report_line when empty).
using StoreReport = std::function<void(std::string_view line)>;

struct JsonStoreOptions {
    // The application data folder; asked at each open. Its failure is open's failure.
    DataDirSource data_dir;
    StoreFaultHook fault_hook;
    // Time source of the delayed save; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
    // false: no timer thread; the owner calls run_due_saves() itself.
    bool timer_thread = true;
    StoreReport report;
    // The time in the name a damaged file is set aside under; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // The file calls of saves (tests record or fail them); the system's when none. It
    // outlives every store opened.
    FileSystem* files = nullptr;
};

class JsonStore;

// Named JSON stores in the application data folder, one instance per name in the
// process. Files are JSON objects pretty-printed with two spaces, written atomically
// (temporary file of mode 0600, fsync, rename). Each change saves the store 100 ms after
// the last change. A file that does not exist opens empty; a folder it cannot be in (below
// a file, not searchable) opens no store and is told once. A damaged one (unreadable,
// not JSON, no object, nested too deep, too big, or no regular file at all) opens empty
// too, is told in one report line, stays as it is until something changed, and is then
// renamed aside ("settings.json.damaged-<time>") before the first save. A symbolic link
// in a store's place is saved through: its target is replaced.
class JsonStoreService : public StoreService {
  public:
    static constexpr std::chrono::milliseconds kSaveDelay{100};
    // Stores hold settings and shelf items; anything bigger is not one of ours.
    static constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

    explicit JsonStoreService(DataDirSource data_dir);
    explicit JsonStoreService(JsonStoreOptions options);
    ~JsonStoreService() override;
    JsonStoreService(const JsonStoreService&) = delete;
    JsonStoreService& operator=(const JsonStoreService&) = delete;

    Result<std::shared_ptr<Store>> open(std::string_view name) override;
    void save_all() override;

    void set_fault_hook(StoreFaultHook hook);
    // Saves every store whose delayed save is due at `now` (the timer thread calls it).
    void run_due_saves(std::chrono::steady_clock::time_point now);
    // The time the store's delayed save is due, when one is pending (for tests).
    std::optional<std::chrono::steady_clock::time_point> pending_save(std::string_view name);

  private:
    friend class JsonStore;
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::thread timer_;
};

}  // namespace vt
