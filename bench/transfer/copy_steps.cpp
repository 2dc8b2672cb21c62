// Times each step of the verified copy of one large file on its own, to see where the time
// goes: the copy inside the system, the copy with its read-back digest, the digest of the
// source on one thread and on several. Usage: vt_copy_steps FILE [TARGET FOLDER] [ROUNDS]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "transfer/fingerprint.h"
#include "transfer/parallel_digest.h"

namespace {

using vt::transfer::system_env;

double seconds_of(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the step rounds times and reports the fastest time and the mean over all rounds.
void step(const char* name, int rounds, const std::function<void()>& run) {
    double best = 1e9, total = 0;
    for (int i = 0; i < rounds; ++i) {
        double s = seconds_of(run);
        best = std::min(best, s);
        total += s;
    }
    std::printf("%-44s best %6.3f s  mean %6.3f s\n", name, best, total / rounds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [TARGET FOLDER] [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::string source = argv[1];
    std::string target = std::string(argc > 2 ? argv[2] : "/tmp") + "/vt-copy-steps.out";
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    auto& env = system_env();
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(source.c_str());
        return 1;
    }
    // The size is read once and reused by the read-back step and the parallel digest step.
    auto size = env.status_of(in)->size;
    // Each round starts from an empty target and from offset 0 of the source. The unlink is needed
    // because O_EXCL makes open fail on an existing file.
    auto fresh_target = [&] {
        ::unlink(target.c_str());
        ::lseek(in, 0, SEEK_SET);
        return ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    };
    step("copy inside the system", rounds, [&] {
        int out = fresh_target();
        (void)vt::transfer::copy_file_in_system(env, in, out);
        ::close(out);
    });
    step("copy inside the system, closed, then read back", rounds, [&] {
        int out = fresh_target();
        (void)vt::transfer::copy_file_in_system(env, in, out);
        ::close(out);
        // The target is reopened read-only after it was closed, so the read-back uses a fresh
        // descriptor.
        int again = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        (void)vt::transfer::read_back_written(env, again, {std::nullopt, size, false}, size);
        ::close(again);
    });
    step("copy through a 64 KiB buffer, hashing it", rounds, [&] {
        int out = fresh_target();
        (void)vt::transfer::copy_and_hash_file(env, in, out);
        ::close(out);
    });
    // The explicit rewind lets the single-thread digest start at the beginning, whatever offset
    // the earlier steps left on in.
    step("digest, one thread (64 KiB reads)", rounds, [&] {
        ::lseek(in, 0, SEEK_SET);
        (void)vt::transfer::hash_file_contents(env, in);
    });
    // This call takes the size explicitly and is not preceded by a rewind.
    step("digest, pieces on several threads", rounds,
         [&] { (void)vt::transfer::hash_whole_file(env, in, size); });
    ::unlink(target.c_str());
    ::close(in);
    return 0;
}
