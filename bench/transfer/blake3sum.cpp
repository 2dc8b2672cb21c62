// Prints the BLAKE3 digest of each file named on the command line, in the form
// "<hex>  <path>". It stands in for a stand-alone BLAKE3 tool in bench/compare.py, and like
// that tool's default it hashes a large file on every processor (up to eight here), with the
// library the fingerprints use.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "transfer/parallel_digest.h"

namespace {

bool print_digest(const char* path) {
    auto& env = vt::transfer::system_env();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return false;
    }
    auto status = env.status_of(fd);
    vt::Result<vt::transfer::Digest> digest =
        status ? vt::transfer::hash_whole_file(env, fd, status->size) : vt::fail(status.error());
    ::close(fd);
    if (!digest) {
        std::fprintf(stderr, "%s: %s\n", path, digest.error().text.c_str());
        return false;
    }
    for (uint8_t byte : *digest) {
        std::printf("%02x", byte);
    }
    std::printf("  %s\n", path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        failures += print_digest(argv[i]) ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
