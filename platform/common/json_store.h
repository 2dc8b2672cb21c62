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

#include "platform/store.h"

namespace vt {

// Consulted before "open" and "save" of a store; an error text makes that operation
// fail with it (tests and the headless backend).
using StoreFaultHook = std::function<std::optional<std::string>(std::string_view operation,
                                                                std::string_view store_name)>;

using DataDirSource = std::function<Result<std::filesystem::path>()>;

struct JsonStoreOptions {
    // The application data folder; asked at each open. Its failure is open's failure.
    DataDirSource data_dir;
    StoreFaultHook fault_hook;
    // Time source of the delayed save; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
    // false: no timer thread; the owner calls run_due_saves() itself.
    bool timer_thread = true;
};

class JsonStore;

// Named JSON stores in the application data folder, one instance per name in the
// process. Files are JSON objects pretty-printed with two spaces, written atomically
// (temporary file, fsync, rename). Each change saves the store 100 ms after the last
// change. A file that does not exist, cannot be parsed or holds no object opens empty,
// and is only rewritten once something changed.
class JsonStoreService : public StoreService {
  public:
    static constexpr std::chrono::milliseconds kSaveDelay{100};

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
