#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The files of this machine that a dropped "text/uri-list" names (RFC 2483: one URI a
// line, "#" lines are comments), as absolute percent-decoded paths in list order. Every
// other entry (a file of another host, web addresses and other schemes, malformed
// addresses) is left out. `this_host` is this machine's host name: "file://<this_host>/"
// names a local file, as do "file:///" and "file://localhost/".
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list,
                                                 std::string_view this_host);

// The local path of one "file:" URI, or none when it names another host, is not absolute,
// carries a query or fragment, or encodes a NUL byte or a "/" (as GLib refuses them too).
std::optional<std::string> local_path_of_file_uri(std::string_view uri, std::string_view this_host);

}  // namespace vt
