// A dropped uri-list, as a file manager or a web browser sends it: only the files of this
// machine become paths.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/common/dropped_uris.h"

namespace vt {
namespace {

struct DropCase {
    const char* name;
    const char* uri_list;
    std::vector<std::string> paths;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class DroppedUriList : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedUriList, GivesTheLocalPaths) {
    const DropCase& c = GetParam();
    EXPECT_EQ(local_paths_of_uri_list(c.uri_list, "workstation"), c.paths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedUriList,
    ::testing::Values(
        DropCase{"space_encoded", "file:///home/u/My%20Photo.png\r\n", {"/home/u/My Photo.png"}},
        DropCase{"localhost", "file://localhost/tmp/a%2Bb.png", {"/tmp/a+b.png"}},
        DropCase{"this_host", "file://WorkStation/srv/x.txt", {"/srv/x.txt"}},
        DropCase{"remote_host", "file://fileserver/etc/passwd\r\n", {}},
        DropCase{"http_url", "https://example.org/cat.png\r\n", {}},
        DropCase{"plain_text", "just some words", {}},
        DropCase{"browser_temp_file",
                 "file:///tmp/mozilla_u0/cat-%E2%9C%93.png\r\n",
                 {"/tmp/mozilla_u0/cat-\u2713.png"}},
        DropCase{"mixed",
                 "# a comment\r\nfile:///a/one.txt\r\nhttp://example.org/page\r\n"
                 "file://elsewhere/b.txt\r\nftp://example.org/f\r\n\r\nFILE:///c/two%20.txt\n",
                 {"/a/one.txt", "/c/two .txt"}},
        DropCase{"encoded_slash_or_nul", "file:///a%2Fb\nfile:///a%00b\n", {}},
        DropCase{"broken_escape", "file:///a%2\nfile:///a%zz\n", {}},
        DropCase{"relative_or_query", "file:a.txt\nfile:///a.txt?x=1\nfile:///a#b\n", {}}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt
