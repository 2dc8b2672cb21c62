#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace vt {

// The asynchronous task runtime: a few workers for background tasks, and a blocking pool
// that grows on demand for the page's blocking commands, so a long copy never starves a
// short existence check.
class TaskRuntime {
  public:
    virtual ~TaskRuntime() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> work) = 0;

    // Runs `work` on the blocking pool; the future carries its result. An exception
    // escaping the work reaches the future, so the caller sees the job end abnormally.
    template <class F>
    auto run_blocking(F work) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
        auto result = job->get_future();
        spawn_blocking([job] { (*job)(); });
        return result;
    }
};

}  // namespace vt
