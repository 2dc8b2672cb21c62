#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/services.h"

namespace vt {

// One named JSON key-value store, shared by the core and every page in the process.
// Every change schedules a save 100 ms after the last change.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::optional<Json> get(std::string_view key) = 0;
    virtual bool has(std::string_view key) = 0;
    virtual void set(const std::string& key, Json value) = 0;
    // True when an entry was removed.
    virtual bool remove(std::string_view key) = 0;
    virtual void clear() = 0;
    virtual std::vector<std::pair<std::string, Json>> entries() = 0;
    virtual std::size_t length() = 0;
    // Announces a change made elsewhere and schedules the delayed save.
    virtual void notify_changed() = 0;
    virtual Status save() = 0;
};

class StoreService : public PlatformService {
  public:
    // The one instance of the store of that file name in the application data folder;
    // a file that does not exist, cannot be parsed or holds no object opens empty.
    virtual Result<std::shared_ptr<Store>> open(std::string_view name) = 0;
    // Saves every open store that changed; failures are ignored (used at exit).
    virtual void save_all() = 0;
};

}  // namespace vt
