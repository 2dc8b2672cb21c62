// Compares build_zip_archive with `zip -6 -r -q` on the same trees: a text-heavy one and
// an incompressible one. Prints the time ratio and both archive sizes.
//
//   vt_zip_bench [megabytes per tree, default 64] [work folder, default /tmp]

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "transfer/zip_archive.h"

namespace fs = std::filesystem;

namespace {

// Every generated file is one mebibyte, 1,048,576 bytes, so the megabyte argument is also the file
// count per tree.
constexpr std::size_t kFileBytes = 1 << 20;

// Text from a fixed word list, with a newline after about one word in twelve; the fixed seed
// repeats the same text on every run.
void write_text_tree(const fs::path& root, std::size_t megabytes) {
    static const char* words[] = {"shelf",  "archive", "folder", "transfer", "journal", "page",
                                  "window", "copy",    "move",   "lorem",    "ipsum",   "dolor",
                                  "sit",    "amet",    "data",   "report",   "final",   "2024"};
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < megabytes; ++i) {
        // Files are spread over eight part folders by index modulo 8; with 64 files, part0 holds
        // notes0, notes8 and so on up to notes56.
        fs::path folder = root / ("part" + std::to_string(i % 8));
        fs::create_directories(folder);
        std::string text;
        // A file stops just past the limit, at most 8 bytes over (one byte short, then "transfer"
        // and its separator), so the 64 spare bytes avoid a reallocation.
        text.reserve(kFileBytes + 64);
        while (text.size() < kFileBytes) {
            text += words[random() % std::size(words)];
            text += random() % 12 == 0 ? '\n' : ' ';
        }
        std::ofstream(folder / ("notes" + std::to_string(i) + ".txt"), std::ios::binary) << text;
    }
}

void write_random_tree(const fs::path& root, std::size_t megabytes) {
    // Each file is 131,072 words (1,048,576 / 8) from a generator seeded with 7, which compression
    // cannot shrink; the seed repeats the same bytes every run.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < megabytes; ++i) {
        fs::path folder = root / ("part" + std::to_string(i % 8));
        fs::create_directories(folder);
        std::vector<uint64_t> block(kFileBytes / sizeof(uint64_t));
        for (auto& word : block) {
            word = random();
        }
        std::ofstream(folder / ("blob" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), kFileBytes);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measure {
    double seconds = 0;
    uintmax_t bytes = 0;
};

// Times build_zip_archive with the work folder as its capture folder and a constant clock. The
// result is the archive's path, whose size is read only when the build succeeded.
bool run_ours(const fs::path& tree, const fs::path& work, Measure& out) {
    fs::create_directories(work);
    vt::transfer::ZipJobOptions options;
    options.capture_folder = [&]() -> vt::Result<std::string> { return work.string(); };
    options.now_ms = [] { return uint64_t{1}; };
    auto start = std::chrono::steady_clock::now();
    auto archive = vt::transfer::build_zip_archive({tree.string()}, options);
    out.seconds = seconds_since(start);
    if (!archive) {
        std::fprintf(stderr, "compress failed: %s\n", archive.error().text.c_str());
        return false;
    }
    out.bytes = fs::file_size(*archive);
    return true;
}

// Runs zip from the tree's parent so archive entries begin with the tree's own folder name; the
// timing includes the shell that std::system starts.
bool run_zip(const fs::path& tree, const fs::path& archive, Measure& out) {
    std::string command = "cd '" + tree.parent_path().string() + "' && zip -6 -r -q '" +
                          archive.string() + "' '" + tree.filename().string() + "'";
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    out.seconds = seconds_since(start);
    // A failed start of the shell, a death by signal or any nonzero exit status all count as
    // failure.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zip failed (is it installed?)\n");
        return false;
    }
    out.bytes = fs::file_size(archive);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path root = base / ("vt-zip-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    int failures = 0;
    struct Tree {
        const char* name;
        void (*write)(const fs::path&, std::size_t);
    };
    // Each tree is written, then compressed both ways; a failure skips that tree's line and makes
    // the exit status 1, but the other tree still runs.
    for (const Tree& tree :
         {Tree{"text", write_text_tree}, Tree{"incompressible", write_random_tree}}) {
        fs::path source = root / tree.name;
        tree.write(source, megabytes);
        Measure ours, theirs;
        if (!run_ours(source, root / (std::string(tree.name) + "-ours"), ours) ||
            !run_zip(source, root / (std::string(tree.name) + "-zip.zip"), theirs)) {
            ++failures;
            continue;
        }
        // The ratio divides our time by zip's: 3.0 s against 2.0 s prints 1.50x, meaning our
        // builder was slower.
        std::printf(
            "%-15s %4zu MB  compress_items %7.3f s %11ju bytes  zip -6 -r %7.3f s %11ju bytes  "
            "time ratio %.2fx\n",
            tree.name, megabytes, ours.seconds, ours.bytes, theirs.seconds, theirs.bytes,
            ours.seconds / theirs.seconds);
    }
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
}
