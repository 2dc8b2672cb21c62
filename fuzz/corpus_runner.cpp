// Drives a fuzz target without libFuzzer: every file of the given folders (or files) is
// fed to it as it is, then, with --mutations N, N inputs made from them by byte edits
// drawn from a fixed seed, so every run tries the same inputs. With --keep-failing FILE
// an input that ends the process (a sanitizer report, a failed check) is written there
// first. Used where the target cannot be built with clang's libFuzzer, and by the tests
// that replay the corpus.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input being run, for the handler that keeps it when the process dies.
const std::string* current_input = nullptr;
std::string keep_failing_path;

void keep_failing_input(int signal) {
    if (current_input != nullptr && !keep_failing_path.empty()) {
        int fd = ::open(keep_failing_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, current_input->data(), current_input->size());
            ::close(fd);
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run_one(const std::string& input) {
    current_input = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    current_input = nullptr;
}

// One edit of a few kinds: a byte changed, inserted or removed, a run repeated, or a
// piece of another input spliced in.
std::string mutate(const std::string& input, const std::vector<std::string>& corpus,
                   std::mt19937_64& random) {
    std::string out = input;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits; ++edit) {
        const std::size_t at = out.empty() ? 0 : random() % (out.size() + 1);
        switch (random() % 5) {
            case 0:
                if (at < out.size()) {
                    out[at] = static_cast<char>(random());
                }
                break;
            case 1:
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                           static_cast<char>(random()));
                break;
            case 2:
                if (at < out.size()) {
                    out.erase(at, 1 + random() % 8);
                }
                break;
            case 3: {
                const std::size_t length = std::min<std::size_t>(out.size() - at, 1 + random() % 8);
                std::string run = out.substr(at, length);
                for (std::size_t times = random() % 64; times > 0; --times) {
                    out.insert(at, run);
                }
                break;
            }
            default: {
                const std::string& other = corpus[random() % corpus.size()];
                if (!other.empty()) {
                    const std::size_t from = random() % other.size();
                    out.insert(at, other.substr(from, 1 + random() % 32));
                }
                break;
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpus;
    long mutations = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mutations" && i + 1 < argc) {
            mutations = std::strtol(argv[++i], nullptr, 10);
            continue;
        }
        if (arg == "--keep-failing" && i + 1 < argc) {
            keep_failing_path = argv[++i];
            for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
                std::signal(signal, keep_failing_input);
            }
            continue;
        }
        std::error_code error;
        if (fs::is_directory(arg, error)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                corpus.push_back(read_file(file));
            }
        } else if (fs::is_regular_file(arg, error)) {
            corpus.push_back(read_file(arg));
        } else {
            std::fprintf(stderr, "usage: %s [--mutations N] [--keep-failing FILE] FOLDER|FILE...\n",
                         argv[0]);
            return 2;
        }
    }
    if (corpus.empty()) {
        corpus.emplace_back();
    }
    for (const std::string& input : corpus) {
        run_one(input);
    }
    std::mt19937_64 random(20261216);
    for (long n = 0; n < mutations; ++n) {
        const std::string input = mutate(corpus[random() % corpus.size()], corpus, random);
        run_one(input);
    }
    std::printf("%zu corpus inputs and %ld mutations ran\n", corpus.size(), mutations);
    return 0;
}
