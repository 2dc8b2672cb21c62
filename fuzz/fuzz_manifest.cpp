// The release manifest: whatever the feed answers is read as an offer or refused with a
// reason, and an offer always names an https archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/common/signed_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto offered = vt::read_release_manifest(text, "0.3.0", "linux-x86_64");
    if (offered && offered->has_value() && !(*offered)->url.starts_with("https://")) {
        std::abort();
    }
    if (!offered && offered.error().text.empty()) {
        std::abort();  // a refusal always says why
    }
    return 0;
}
