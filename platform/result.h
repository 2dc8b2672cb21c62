#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vt {

// Failures are values: a result or the text a person reads.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace vt
