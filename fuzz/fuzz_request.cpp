// Request decoding: a line as the headless driver reads it, then the command's named
// arguments as every handler decodes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/common/command_args.h"
#include "platform/headless/driver_request.h"

namespace {

constexpr std::string_view kKeys[] = {"paths", "dest",  "label",      "text",   "name",
                                      "ext",   "value", "generation", "action", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    vt::DriverRequest request = vt::decode_driver_request(line);
    if (request.error || request.control) {
        return 0;
    }
    const vt::CommandArgs args(request.command, request.args);
    for (std::string_view key : kKeys) {
        (void)args.string(key);
        (void)args.optional_string(key);
        (void)args.boolean(key);
        (void)args.unsigned_integer(key);
        (void)args.optional_unsigned_integer(key);
        (void)args.string_list(key);
        (void)args.any(key);
    }
    // What the driver prints back must be printable whatever the request held.
    (void)request.args.dump(-1, ' ', false, vt::Json::error_handler_t::replace);
    return 0;
}
