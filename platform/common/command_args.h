#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

// Decodes a command's named arguments, one key at a time, with the bridge's decoding
// messages. Optional kinds accept a missing key and null alike.
class CommandArgs {
  public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}
    // The decoder keeps a reference to the arguments: a temporary would be gone before
    // the first key is read.
    CommandArgs(std::string_view command, Json&& args) = delete;

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<uint64_t> unsigned_integer(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_unsigned_integer(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    Result<Json> any(std::string_view key) const;
    // The member itself, or null when it is absent (or the arguments are no object).
    const Json* member(std::string_view key) const { return find(key); }

  private:
    const Json* find(std::string_view key) const;
    std::unexpected<Error> missing(std::string_view key) const;
    std::unexpected<Error> invalid(std::string_view key, std::string_view expected,
                                   const Json& found) const;

    std::string command_;
    const Json& args_;
};

}  // namespace vt
