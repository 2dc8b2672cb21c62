#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// A version by Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-pre-release][+build].
struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::optional<std::string> pre_release;
    std::optional<std::string> build;

    // Pre-release versions rank below their release; build data is not compared.
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace vt
