/*
 * Exercises ThreadTaskRuntime through its public calls: spawn for short tasks on a fixed number of
 * workers, spawn_blocking for work that may block, and run_blocking, which hands back a future.
 * Tests that park workers on a std::latch release it before the runtime goes out of scope, because
 * the runtime's destructor runs what is queued and joins, as the last test shows.
 */
#include "platform/common/thread_task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "tests/support/captured_reports.h"
#include "tests/support/wait_until.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTaskRuntime, LongBlockingJobsDoNotStarveShortOnes) {
    ThreadTaskRuntime runtime(2);
    std::latch release(1);
    std::atomic<int> long_jobs_started = 0;
    // More long jobs than workers, as several copies running at once.
    for (int i = 0; i < 6; ++i) {
        // All six jobs block on the latch, so the count can only reach six if six blocking threads
        // run at once.
        runtime.spawn_blocking([&] {
            ++long_jobs_started;
            release.wait();
        });
    }
    // Both command workers are busy too.
    for (int i = 0; i < 2; ++i) {
        runtime.spawn([&] { release.wait(); });
    }
    // Issued while both spawn workers and six blocking threads are stuck; it still has to finish
    // within the 5 s bound.
    auto short_check = runtime.run_blocking([] { return 42; });
    ASSERT_EQ(short_check.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(short_check.get(), 42);
    // Every long job gets a thread of its own while none has finished.
    EXPECT_TRUE(testing::wait_until([&] { return long_jobs_started.load() == 6; }))
        << long_jobs_started.load() << " of 6 started";
    // Releases all eight waiting jobs so the destructor's join can finish.
    release.count_down();
}

TEST(ThreadTaskRuntime, ATaskSpawnedWhileEveryWorkerWaitsStillRuns) {
    ThreadTaskRuntime runtime(2);
    std::latch release(1);
    // Both workers hold tasks that wait, as transfer tasks wait for their engines.
    for (int i = 0; i < 2; ++i) {
        runtime.spawn([&] { release.wait(); });
    }
    std::promise<int> quick;
    // Queued behind two tasks that wait, so it only runs if the runtime does not leave it behind
    // those two workers.
    runtime.spawn([&] { quick.set_value(7); });
    auto answer = quick.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
    release.count_down();
}

TEST(ThreadTaskRuntime, AnEscapingExceptionIsReportedAndTheRuntimeGoesOn) {
    testing::CapturedReports reports;
    {
        ThreadTaskRuntime runtime(1);
        std::promise<void> thrown;
        runtime.spawn([&] {
            thrown.set_value();
            throw std::runtime_error("disk on fire");
        });
        // Waiting here makes sure the throw is under way before the next task goes to the same
        // single worker.
        thrown.get_future().wait();
        std::promise<int> after;
        runtime.spawn([&] { after.set_value(1); });
        EXPECT_EQ(after.get_future().get(), 1);
    }  // joined: the failed task has written its line
    // The report is only checked after the runtime's destructor has joined its worker.
    EXPECT_EQ(reports.text(), "a background task ended with an exception: disk on fire\n");

    ThreadTaskRuntime runtime(1);
    // An exception from run_blocking is rethrown by the future's get.
    auto failing = runtime.run_blocking([]() -> int { throw std::runtime_error("no"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadTaskRuntime, IdleBlockingThreadsRetireAndAreReplacedOnDemand) {
    // The 30 ms is the idle time after which the test expects an unused blocking thread to retire.
    ThreadTaskRuntime runtime(1, 30ms);
    runtime.run_blocking([] {}).get();
    EXPECT_TRUE(testing::wait_until([&] { return runtime.blocking_thread_count() == 0; }));
    EXPECT_EQ(runtime.run_blocking([] { return 7; }).get(), 7);
}

TEST(ThreadTaskRuntime, ShutdownRunsWhatIsQueuedAndJoins) {
    std::atomic<int> done = 0;
    {
        ThreadTaskRuntime runtime(2);
        for (int i = 0; i < 100; ++i) {
            runtime.spawn([&] { ++done; });
            runtime.spawn_blocking([&] {
                std::this_thread::sleep_for(100us);
                ++done;
            });
        }
    }
    // 100 spawned and 100 blocking increments: 200 means shutdown ran every queued task before
    // joining.
    EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace vt
