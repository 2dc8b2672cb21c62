// Copies a large file and a tree of small files with the copy engine and with `cp -a`,
// and prints the times and their ratio. Usage: vt_transfer_copy_bench [work folder] [MiB]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "transfer/engine.h"

namespace {

// Measures one call's wall time on the steady clock, in seconds.
double seconds_of(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_random_file(const std::string& path, size_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<unsigned char> block(1 << 20);
    unsigned state = 12345;
    for (auto& b : block) {
        // A fixed-seed linear congruential sequence, so every run writes the same bytes.
        b = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 16);
    }
    for (size_t done = 0; done < bytes; done += block.size()) {
        // The first byte carries the MiB index modulo 256, so consecutive blocks differ; at done =
        // 3 MiB it is 3. The min below trims the last block to the bytes that remain.
        block[0] = static_cast<unsigned char>(done >> 20);
        if (::write(fd, block.data(), std::min(block.size(), bytes - done)) < 0) {
            std::abort();
        }
    }
    ::close(fd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Picks the upper middle element; with the three rounds used here, that is index 1 of the
    // sorted times.
    return values[values.size() / 2];
}

void compare(const char* label, const std::string& source, const std::string& work) {
    namespace fs = std::filesystem;
    const int rounds = 3;
    std::vector<double> engine, cp;
    std::string name = fs::path(source).filename();
    // One unmeasured copy warms the page cache for both tools.
    std::system(("cat " + source + " >/dev/null 2>&1; find " + source +
                 " -type f -exec cat {} + >/dev/null")
                    .c_str());
    for (int round = 0; round < rounds; ++round) {
        std::string a = work + "/engine-out", b = work + "/cp-out";
        fs::remove_all(a);
        fs::remove_all(b);
        fs::create_directory(a);
        fs::create_directory(b);
        engine.push_back(seconds_of([&] {
            // An engine error is printed, but that round's time is still recorded.
            auto done = vt::transfer::copy_items({source}, a);
            if (!done) {
                std::fprintf(stderr, "engine: %s\n", done.error().text.c_str());
            }
        }));
        cp.push_back(seconds_of([&] {
            // cp -a places source itself inside b. Any cp failure aborts the whole bench.
            if (std::system(("cp -a " + source + " " + b + "/").c_str()) != 0) {
                std::abort();
            }
        }));
        fs::remove_all(a);
        fs::remove_all(b);
    }
    double e = median(engine), c = median(cp);
    // A ratio above 1 means the engine took longer than cp -a.
    std::printf("%-28s engine %8.3f s   cp -a %8.3f s   ratio %5.2fx\n", label, e, c, e / c);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    std::string work = base + "/vt-copy-bench-" + std::to_string(::getpid());
    fs::create_directories(work + "/src/tree");

    // The shift converts MiB to bytes; the default 1024 gives 1 GiB.
    write_random_file(work + "/src/large.bin", mib << 20);
    for (int i = 0; i < 10000; ++i) {
        // i / 100 spreads the 10,000 files over 100 folders, d0 to d99, with 100 files each.
        std::string folder = work + "/src/tree/d" + std::to_string(i / 100);
        fs::create_directories(folder);
        // Sizes cycle by i % 7 through 1000, 1300 and so on up to 2800 bytes.
        write_random_file(folder + "/f" + std::to_string(i), 1000 + (i % 7) * 300);
    }
    std::printf("work folder %s (warm page cache, median of 3)\n", work.c_str());
    compare((std::to_string(mib) + " MiB file").c_str(), work + "/src/large.bin", work);
    compare("10,000 small files", work + "/src/tree", work);
    fs::remove_all(work);
    return 0;
}
