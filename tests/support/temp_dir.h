#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vt::testing {

// A fresh folder "<prefix>-XXXXXX" under `base` (the system's temporary folder when
// empty), made with mkdtemp (so 0700 and nobody else's), removed with its contents at the
// end, read-only folders a test left included. The one temporary folder of every test.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "vantorelk-test",
                     const std::filesystem::path& base = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Removes `path` and everything under it, first making its folders writable again; a
// path that is not there is no failure.
void remove_tree(const std::filesystem::path& path);

}  // namespace vt::testing
