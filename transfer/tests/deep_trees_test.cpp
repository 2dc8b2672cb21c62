// Trees as deep as the path length allows copy and move under the usual limit of 1,024 open
// files, and a message about an item deep inside one stays short enough to read.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/common/utf8.h"
#include "transfer/copy.h"
#include "transfer/error.h"
#include "transfer/move.h"
#include "transfer/tests/test_support.h"

namespace vt::transfer {
namespace {

using testing::TempDir;

constexpr int kDepth = 2000;

// `depth` nested folders named "d" under `top`, with a file at the bottom; the path of the
// deepest folder.
std::string make_deep(const std::string& top, int depth) {
    testing::make_folder(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < depth; ++level) {
        EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(fd);
    std::string path = top;
    for (int level = 0; level < depth; ++level) {
        path += "/d";
    }
    return path;
}

// Runs `body` on a thread with a stack large enough for a sanitizer's frames 2,000 levels
// deep (a plain build needs a few MiB).
std::string on_a_big_stack(const std::function<std::string()>& body) {
    struct Job {
        const std::function<std::string()>* body;
        std::string answer;
    } job{&body, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512u << 20);
    pthread_t thread;
    auto run = [](void* raw) -> void* {
        auto* job = static_cast<Job*>(raw);
        job->answer = (*job->body)();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, &job) != 0) {
        return "could not start a thread";
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return job.answer;
}

// Runs `body` in a child whose open-file limit is 1,024, soft and hard; its answer.
std::string with_usual_file_limit(const std::string& answer_file,
                                  const std::function<std::string()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::ofstream(answer_file) << on_a_big_stack(body);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return testing::read_file(answer_file);
}

TEST(DeepTrees, TwoThousandLevelsAreCopiedAndMovedUnderTheUsualFileLimit) {
    TempDir tmp;
    testing::make_folder(tmp / "dest");
    const std::string bottom = make_deep(tmp / "deep", kDepth);
    const std::string answer = with_usual_file_limit(tmp / "answer", [&] {
        auto done = copy_items(system_env(), {tmp / "deep"}, tmp / "dest");
        return done ? std::string() : done.error().text;
    });
    EXPECT_EQ(answer, "");
    std::string copied = tmp / "dest/deep";
    for (int level = 0; level < kDepth; ++level) {
        copied += "/d";
    }
    EXPECT_EQ(testing::read_file(copied + "/bottom"), "deep");

    testing::make_folder(tmp / "moved");
    const std::string moved_answer = with_usual_file_limit(tmp / "answer2", [&] {
        auto done = move_items(system_env(), {tmp / "dest/deep"}, tmp / "moved", tmp / "journals");
        return done ? std::string() : done.error().text;
    });
    EXPECT_EQ(moved_answer, "");
    EXPECT_FALSE(testing::exists(tmp / "dest/deep"));
    EXPECT_TRUE(testing::exists(tmp / "moved/deep/d/d/d"));
}

TEST(DeepTrees, ALongMessageKeepsItsStartAndItsEnd) {
    const std::string start = "could not copy /home/user/" + std::string(300, 'a');
    const std::string end = std::string(300, 'z') + "/bottom: Permission denied (os error 13)";
    const std::string shortened = shorten_in_the_middle(start + "/" + end);
    EXPECT_LE(shortened.size(), kLongestMessage + 2);
    EXPECT_TRUE(shortened.starts_with("could not copy /home/user/aaa")) << shortened;
    EXPECT_TRUE(shortened.ends_with("zzz/bottom: Permission denied (os error 13)")) << shortened;
    EXPECT_NE(shortened.find("…"), std::string::npos);
    EXPECT_EQ(shorten_in_the_middle("short"), "short");
    // Never a letter cut in two.
    const std::string letters = std::string(200, 'x') + [] {
        std::string many;
        for (int i = 0; i < 300; ++i) {
            many += "é";
        }
        return many;
    }();
    const std::string cut = shorten_in_the_middle(letters);
    EXPECT_EQ(utf8_lossy(cut), cut);

    // A copy that fails deep inside a tree says so in a message of that size.
    TempDir tmp;
    testing::make_folder(tmp / "dest");
    const std::string bottom = make_deep(tmp / "deep", 400);
    ASSERT_EQ(::mkfifo((bottom + "/pipe").c_str(), 0644), 0);
    auto done = copy_items(system_env(), {tmp / "deep"}, tmp / "dest");
    ASSERT_FALSE(done);
    EXPECT_LE(done.error().text.size(), kLongestMessage + 2);
    EXPECT_TRUE(done.error().text.starts_with("could not copy " + (tmp / "deep").string()))
        << done.error().text;
    EXPECT_TRUE(done.error().text.ends_with("/d/pipe: unsupported filesystem item"))
        << done.error().text;
}

}  // namespace
}  // namespace vt::transfer
