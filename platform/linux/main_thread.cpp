/*
 * Hands work from any thread to the GLib main loop and, for run, blocks the caller until the work
 * has run or been dropped. Each piece of work becomes a shared Job, held both in pending_ and by
 * an idle source. run_job and stop race on the job's state with a compare-and-swap from 0, so only
 * one of them claims it: either the loop runs it, or stop drops it and wakes the waiter with ran
 * false. Work asked for on the main thread runs at once, without queueing.
 */
#include "platform/linux/main_thread.h"

#include <glib.h>

#include <condition_variable>

namespace vt::linux_backend {

// state settles the race between the loop and stop; mutex, finished and ran carry the outcome back
// to a thread blocked in run.
struct MainThreadQueue::Job {
    MainThreadQueue* owner = nullptr;
    std::function<void()> work;
    std::atomic<int> state{0};  // 0 queued, 1 taken by the loop, 2 dropped
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    bool ran = false;

    // Sets the outcome under the job's own mutex, so a waiter in run that has just checked
    // finished cannot miss the notification.
    void finish(bool did_run) {
        std::lock_guard lock(mutex);
        finished = true;
        ran = did_run;
        finished_signal.notify_all();
    }
};

MainThreadQueue::MainThreadQueue() : main_thread_(std::this_thread::get_id()) {}

bool MainThreadQueue::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// The idle source owns a heap-allocated shared_ptr. Copying it out and deleting the holder keeps
// the job alive for this call while releasing the source's reference.
int MainThreadQueue::run_job(void* data) {
    auto* holder = static_cast<std::shared_ptr<Job>*>(data);
    std::shared_ptr<Job> job = *holder;
    delete holder;
    // A dropped job's queue may be gone already (its desktop destroyed): only the job
    // itself is touched then.
    int expected = 0;
    if (!job->state.compare_exchange_strong(expected, 1)) {
        return G_SOURCE_REMOVE;
    }
    {
        // Removing the job from pending_ before running it means a later stop, which swaps
        // pending_ out, no longer finds it; state 1 already keeps stop's compare-and-swap from
        // claiming it.
        std::lock_guard lock(job->owner->mutex_);
        job->owner->pending_.erase(job);
    }
    job->work();
    // Clears the closure here on the main thread, so what it captured is destroyed before the
    // waiter is released.
    job->work = nullptr;
    job->finish(true);
    return G_SOURCE_REMOVE;
}

Status MainThreadQueue::enqueue(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return fail(loop_ended());
        }
        pending_.insert(job);
    }
    // An idle source, not g_main_context_invoke: that one runs the work on the calling
    // thread when no thread owns the context yet (before the loop starts).
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::run_job, new std::shared_ptr<Job>(job),
                    nullptr);
    return {};
}

Status MainThreadQueue::run(std::function<void()> work) {
    if (stopped()) {
        return fail(loop_ended());
    }
    // On the main thread the work runs directly: queueing it and waiting would block the very loop
    // that has to run it.
    if (is_main_thread()) {
        work();
        return {};
    }
    auto job = std::make_shared<Job>();
    job->owner = this;
    job->work = std::move(work);
    if (auto queued = enqueue(job); !queued) {
        return queued;
    }
    // Waits on the job's own mutex, not the queue's; finish comes either from run_job or from
    // stop.
    std::unique_lock lock(job->mutex);
    job->finished_signal.wait(lock, [&] { return job->finished; });
    if (!job->ran) {
        return fail(loop_ended());
    }
    return {};
}

Status MainThreadQueue::post(std::function<void()> work) {
    auto job = std::make_shared<Job>();
    job->owner = this;
    job->work = std::move(work);
    return enqueue(job);
}

// Pending jobs are swapped out under the lock and finished outside it. A job whose
// compare-and-swap fails was already taken by the loop and finishes there.
void MainThreadQueue::stop() {
    std::set<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(pending_);
    }
    for (const auto& job : dropped) {
        int expected = 0;
        if (job->state.compare_exchange_strong(expected, 2)) {
            job->finish(false);
        }
    }
}

}  // namespace vt::linux_backend
