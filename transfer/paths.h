#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/utf8.h"

namespace vt::transfer {

// The usual reading of a path: a leading "/" is its own component, repeated and trailing
// separators are ignored, "." components are dropped except a leading one, ".." is kept.
std::vector<std::string> path_components(std::string_view path);

// The last component when it is a name: "dir/" and "dir/." give "dir"; "..", "/" and ""
// give none.
std::optional<std::string> file_name_of(std::string_view path);

// The path without its last component (a name, "." or ".."); none for "/" and "".
std::optional<std::string> parent_of(std::string_view path);

std::string join_path(std::string_view folder, std::string_view name);

// Component by component, so "/a/bc" is not inside "/a/b"; a path counts as inside itself.
bool is_inside_or_equal(std::string_view path, std::string_view folder);
bool same_path(std::string_view a, std::string_view b);

// The full Unicode lower-case mapping (not only A to Z), no other normalisation.
std::string unicode_lower(std::string_view text);
// The first of `names` other than `name` that differs from it only in case: the one a file
// system that does not tell such names apart takes for it.
std::optional<std::string> differing_only_in_case(const std::vector<std::string>& names,
                                                  const std::string& name);

// The path that leads to what the descriptor `fd` of this process has open.
std::string open_fd_path(int fd);

}  // namespace vt::transfer
