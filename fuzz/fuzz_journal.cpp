// The move journal: any file in the journal folder parses or is refused, and a record
// that parses is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = vt::transfer::parse_journal(text);
    if (!record) {
        return 0;
    }
    auto written = vt::transfer::journal_json(*record);
    if (!written) {
        return 0;  // a path that is not UTF-8 cannot be written
    }
    auto again = vt::transfer::parse_journal(*written);
    if (!again || *again != *record) {
        std::abort();
    }
    return 0;
}
