// Times the steps of the verified copy of a folder tree on their own, to see where the
// time goes: the fingerprint of the source (the verification's fresh pass), the whole
// verified copy, and `cp -a` of the same tree; wall and processor seconds (user + system,
// every thread of this process or of cp).
// Usage: vt_tree_steps FOLDER [TARGET FOLDER] [ROUNDS] [fingerprint|copy|cp]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "transfer/copy.h"
#include "transfer/env.h"
#include "transfer/fingerprint.h"

namespace {

namespace fs = std::filesystem;
using namespace vt::transfer;

double processor_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const char* only = nullptr;  // the one step to run, or all

void step(const char* name, int rounds, const std::function<void()>& prepare,
          const std::function<void()>& run, int who = RUSAGE_SELF) {
    if (only && std::string(name).find(only) == std::string::npos) {
        return;
    }
    std::vector<double> walls, cpus;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        double cpu = processor_seconds(who);
        auto start = std::chrono::steady_clock::now();
        run();
        walls.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpus.push_back(processor_seconds(who) - cpu);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    std::printf("%-36s median %6.3f s wall, %6.3f s processor\n", name, walls[walls.size() / 2],
                cpus[cpus.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [TARGET FOLDER] [ROUNDS] [fingerprint|copy|cp]\n",
                     argv[0]);
        return 2;
    }
    const std::string source = fs::absolute(argv[1]).string();
    const std::string base = argc > 2 ? argv[2] : fs::temp_directory_path().string();
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    only = argc > 4 ? argv[4] : nullptr;
    const std::string target = base + "/vt-tree-steps-" + std::to_string(::getpid());
    Env& env = system_env();
    auto clear = [&] {
        fs::remove_all(target);
        fs::create_directories(target);
        ::sync();
    };

    step(
        "fingerprint of the source", rounds, [] {},
        [&] {
            std::vector<FingerprintEntry> entries;
            if (!fingerprint_tree(env, source, source, entries)) {
                std::exit(1);
            }
        });
    step("verified copy", rounds, clear, [&] {
        if (auto copied = copy_items(env, {source}, target, ""); !copied) {
            std::fprintf(stderr, "copy failed: %s\n", copied.error().text.c_str());
            std::exit(1);
        }
    });
    step(
        "cp -a", rounds, clear,
        [&] {
            pid_t child = ::fork();
            if (child == 0) {
                ::execlp("cp", "cp", "-a", source.c_str(), (target + "/").c_str(), nullptr);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
        },
        RUSAGE_CHILDREN);
    fs::remove_all(target);
    return 0;
}
