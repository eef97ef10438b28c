#pragma once
// The asynchronous task runtime: worker threads for long commands and a second pool for blocking work.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zul::commands {

class TaskRuntime {
  public:
    // Starts `workers` threads for tasks and `blocking_workers` for blocking work (0: one per processor,
    // at least 2 each).
    explicit TaskRuntime(std::size_t workers = 0, std::size_t blocking_workers = 0);
    // Stops both pools: tasks not yet started are dropped, running ones are joined.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues `task` on a worker and returns at once; an exception escaping the task is logged and dropped.
    void spawn(std::function<void()> task);

    // Queues `task` on the pool for blocking work and returns at once; exceptions as for spawn.
    void spawn_blocking(std::function<void()> task);

    // Blocks until every task queued so far, and every task those queue while running, has ended; must not
    // be called from inside a task.
    void wait_idle();

  private:
    void track(std::function<void()>& task);
    void finished();

    struct Pools;
    std::unique_ptr<Pools> m_pools;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_pending = 0;
};

}  // namespace zul::commands
