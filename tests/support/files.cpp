/*
 * Small helpers that read a file's bytes and an entry's permission bits for test checks.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace vt::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "no entry " << path;
        return 0;
    }
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // a regular file at 0100644 gives 0644.
    return info.st_mode & 07777;
}

}  // namespace vt::testing
