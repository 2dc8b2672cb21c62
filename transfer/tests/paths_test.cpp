/*
 * Table-driven checks of the path helpers. File name and parent are worked out per path component,
 * so a trailing slash, "." or a doubled slash leaves the answer unchanged. Containment is tested
 * component by component rather than by string prefix, and lowercasing uses full Unicode case
 * mapping, including one character that lowers to two code points.
 */
#include "transfer/paths.h"

#include <gtest/gtest.h>

namespace vt::transfer {
namespace {

// One path with its expected file name and parent; nullopt means the helper must return no value
// for that path.
struct NameCase {
    const char* path;
    std::optional<std::string> file_name;
    std::optional<std::string> parent;
};

TEST(Paths, FileNameAndParentFollowComponentsNotStrings) {
    const NameCase cases[] = {
        {"dir/", "dir", "."},
        {"dir/.", "dir", "."},
        {"/a/b//c/", "c", "/a/b"},
        {"/a/./b", "b", "/a"},
        {"./x", "x", "."},
        {"..", std::nullopt, ""},
        {"/a/..", std::nullopt, "/a"},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/top", "top", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_of(c.path), c.file_name);
        auto parent = parent_of(c.path);
        // An expected empty parent stands for a one-component relative path, which parent_of
        // reports as "."; for example, ".." has the parent ".".
        if (c.parent && c.parent->empty()) {
            EXPECT_EQ(parent, std::optional<std::string>("."));
        } else {
            EXPECT_EQ(parent, c.parent);
        }
    }
}

TEST(Paths, InsideIsComparedComponentByComponent) {
    EXPECT_TRUE(is_inside_or_equal("/a/b", "/a/b"));
    EXPECT_TRUE(is_inside_or_equal("/a/b/c", "/a/b/"));
    EXPECT_TRUE(is_inside_or_equal("/a//b/./c", "/a/b"));
    // "/a/bc" starts with the string "/a/b" but not with its components, so it is not inside it.
    EXPECT_FALSE(is_inside_or_equal("/a/bc", "/a/b"));
    EXPECT_FALSE(is_inside_or_equal("/a", "/a/b"));
    EXPECT_TRUE(same_path("/a/b/", "/a//b"));
}

TEST(Paths, LowerCaseUsesFullUnicodeMapping) {
    EXPECT_EQ(unicode_lower("/X/Report.TXT"), "/x/report.txt");
    EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(unicode_lower("\xCE\xA3"), "\xCF\x83");                    // Σ
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                   // İ: two code points
}

}  // namespace
}  // namespace vt::transfer
