// Prints the BLAKE3 digest of each file named on the command line, in the form
// "<hex>  <path>". It stands in for a stand-alone BLAKE3 tool in bench/compare.py: the
// file is mapped and hashed on one thread with the library the fingerprints use.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

extern "C" {
#include "blake3.h"
}

namespace {

bool print_digest(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        std::perror(path);
        ::close(fd);
        return false;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    if (status.st_size > 0) {
        void* data = ::mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            std::perror(path);
            ::close(fd);
            return false;
        }
        ::madvise(data, status.st_size, MADV_SEQUENTIAL);
        blake3_hasher_update(&hasher, data, status.st_size);
        ::munmap(data, status.st_size);
    }
    ::close(fd);
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    for (uint8_t byte : digest) {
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
