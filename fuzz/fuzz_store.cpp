// The stores: whatever a store file holds opens (or is refused as damaged), takes a
// change, saves and reopens with what was saved.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/common/json_store.h"

namespace fs = std::filesystem;

namespace {

// The folder is created once per process with mkdtemp and reused by every run, which is why each
// input starts by emptying it.
const fs::path& data_folder() {
    static const fs::path folder = [] {
        std::string pattern = fs::temp_directory_path() / "vt-fuzz-store-XXXXXX";
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

std::unique_ptr<vt::JsonStoreService> make_service() {
    vt::JsonStoreOptions options;
    // Every store the service opens lives in this one temporary folder.
    options.data_dir = []() -> vt::Result<fs::path> { return data_folder(); };
    // With no timer thread and a report that discards its text, each run stays synchronous and
    // prints nothing.
    options.timer_thread = false;
    options.report = [](std::string_view) {};
    return std::make_unique<vt::JsonStoreService>(std::move(options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::error_code ignored;
    // Files left by the previous input are removed, so only this input's bytes are read.
    for (const auto& entry : fs::directory_iterator(data_folder(), ignored)) {
        fs::remove_all(entry.path(), ignored);
    }
    {
        // The stream closes at the end of this block, so the bytes are on disk before the store
        // opens them.
        std::ofstream file(data_folder() / "settings.json", std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::pair<std::string, vt::Json>> saved;
    {
        auto service = make_service();
        auto store = service->open("settings.json");
        if (!store) {
            std::abort();
        }
        (*store)->set("fuzzed", true);
        // The entries after the change are what the reopened store must match exactly.
        saved = (*store)->entries();
        if (!(*store)->save()) {
            std::abort();
        }
    }
    // A second service, made after the first is destroyed, so the comparison is against the saved
    // file rather than anything the first service held.
    auto service = make_service();
    auto reopened = service->open("settings.json");
    if (!reopened || (*reopened)->entries() != saved) {
        std::abort();  // a save that does not read back is lost data
    }
    return 0;
}
