// The manual task runtime: nothing runs until a drain, which runs everything queued (and
// queued meanwhile) on the draining thread; the platform built with it hands the dialogs'
// answers to it too.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_platform.h"
#include "platform/headless/manual_task_runtime.h"
#include "tests/support/captured_reports.h"
#include "tests/support/headless_folders.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

TEST(ManualTaskRuntime, WorkRunsOnlyInADrainOnTheDrainingThreadInItsOrder) {
    ManualTaskRuntime tasks;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    auto note = [&](std::string what) {
        ran.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
    };
    tasks.spawn([&] {
        note("task");
        // Queued while draining: runs in the same drain, after what was queued before it.
        tasks.spawn([&] { note("follow-up"); });
    });
    tasks.spawn_blocking([&] { note("blocking"); });
    std::thread([&] { tasks.spawn([&] { note("from another thread"); }); }).join();
    auto answer = tasks.run_blocking([] { return 42; });

    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(tasks.queued(), 4u);
    EXPECT_EQ(tasks.drain(), 5u);
    EXPECT_EQ(ran,
              (std::vector<std::string>{"task", "blocking", "from another thread", "follow-up"}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
    EXPECT_EQ(answer.get(), 42);
    EXPECT_EQ(tasks.drain(), 0u);
}

TEST(ManualTaskRuntime, AnEscapingExceptionIsReportedAndTheDrainGoesOn) {
    ManualTaskRuntime tasks;
    testing::CapturedReports reports;
    bool after = false;
    tasks.spawn([] { throw std::runtime_error("disk on fire"); });
    tasks.spawn([&] { after = true; });
    EXPECT_EQ(tasks.drain(), 2u);
    EXPECT_TRUE(after);
    EXPECT_EQ(reports.text(), "a background task ended with an exception: disk on fire\n");
}

TEST(ManualTaskRuntime, ChosenByTheOptionsItRunsTheTasksAndTheDialogAnswers) {
    testing::TempDir root;
    HeadlessOptions options = testing::headless_options_in(root.path(), {});
    options.manual_tasks = true;
    HeadlessPlatform platform = make_headless_platform(std::move(options));
    ASSERT_TRUE(platform.manual_tasks);
    EXPECT_EQ(platform.services.tasks, platform.manual_tasks);

    std::vector<std::optional<bool>> answers;
    platform.dialogs->show_message(MessageDialog{}, [&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(platform.dialogs->answer_message(0, true));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(platform.manual_tasks->drain(), 1u);
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{true}));

    // Without the option: the threaded runtime, and no manual one to drain.
    testing::TempDir other;
    EXPECT_FALSE(
        make_headless_platform(testing::headless_options_in(other.path(), {})).manual_tasks);
}

}  // namespace
}  // namespace vt
