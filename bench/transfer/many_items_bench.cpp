// Plans, copies and moves a selection of many empty files (10,000 by default) with the
// engine, the copy beside `cp -a` of the same files, and prints the times.
// Usage: vt_transfer_many_items_bench [work folder] [items]

#include <fcntl.h>
#include <sys/resource.h>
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
#include "transfer/move.h"
#include "transfer/plan.h"

namespace {

namespace fs = std::filesystem;
using namespace vt::transfer;

// Wall time of one call on the monotonic steady clock.
double seconds_of(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy of the samples; index size/2 is the middle for the odd round counts used here (5
// gives 2, 3 gives 1).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Creates `count` empty files named IMG_0.jpg up to IMG_<count-1>.jpg. O_TRUNC empties any file
// left from an earlier run, and the first file that cannot be created ends the program with the
// system's error text.
std::vector<std::string> make_files(const std::string& folder, int count) {
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder + "/IMG_" + std::to_string(i) + ".jpg");
        int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(paths.back().c_str());
            std::exit(1);
        }
        ::close(fd);
    }
    return paths;
}

void require(const vt::Status& status, const char* what) {
    if (!status) {
        std::fprintf(stderr, "%s failed: %s\n", what, status.error().text.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    // The soft limit on open descriptors is raised to the hard limit, so that holding many of
    // these files open at once does not run into the smaller soft limit.
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // The process id keeps concurrent runs on one base folder apart.
    const std::string work = base + "/vt-many-items-bench-" + std::to_string(::getpid());
    const auto paths = make_files(work + "/src", count);
    const std::string journal = work + "/data/copy-journal";
    const std::string moves = work + "/data/move-journal";
    Env& env = system_env();

    std::vector<double> planning;
    fs::create_directories(work + "/plan-dest");
    for (int round = 0; round < 5; ++round) {
        planning.push_back(seconds_of([&] {
            auto plan = plan_transfer(env, paths, work + "/plan-dest");
            if (!plan) {
                std::fprintf(stderr, "planning failed: %s\n", plan.error().text.c_str());
                std::exit(1);
            }
        }));
    }
    std::printf("plan %d items: %.3f s (median of 5)\n", count, median(planning));
    // Flushed so the planning line appears before the long copy rounds, even when output goes to a
    // pipe or file.
    std::fflush(stdout);

    std::vector<double> engine, cp, move;
    for (int round = 0; round < 3; ++round) {
        // Each round starts with empty destinations, so every copy writes all files anew.
        fs::remove_all(work + "/copy-dest");
        fs::remove_all(work + "/cp-dest");
        fs::remove_all(work + "/move-dest");
        fs::create_directories(work + "/copy-dest");
        fs::create_directories(work + "/cp-dest");
        fs::create_directories(work + "/move-dest");
        ::sync();
        // The sync before each timed step pushes out the previous step's dirty data, so its
        // write-back is not charged to the next timing.
        engine.push_back(seconds_of(
            [&] { require(copy_items(env, paths, work + "/copy-dest", journal), "copy"); }));
        ::sync();
        cp.push_back(seconds_of([&] {
            // The trailing /. copies the contents of src, not the folder itself, matching the
            // engine's copy of the files straight into copy-dest.
            std::string command = "cp -a " + work + "/src/. " + work + "/cp-dest/";
            if (std::system(command.c_str()) != 0) {
                std::exit(1);
            }
        }));
        // The copies are moved on to another folder of the same volume.
        std::vector<std::string> copied;
        // The move sources are this round's engine copies, named as their sources, so the move has
        // to follow the engine copy.
        for (const auto& path : paths) {
            copied.push_back(work + "/copy-dest/" + fs::path(path).filename().string());
        }
        ::sync();
        move.push_back(seconds_of(
            [&] { require(move_items(env, copied, work + "/move-dest", moves), "move"); }));
    }
    std::printf("copy %d empty files: %.3f s, cp -a %.3f s (ratio %.1f)\n", count, median(engine),
                median(cp), median(engine) / median(cp));
    std::printf("move %d empty files: %.3f s\n", count, median(move));
    fs::remove_all(work);
    return 0;
}
