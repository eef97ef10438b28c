/*
 * Runs queued functions on two thread pools and counts the unfinished ones across both. Both spawn
 * methods pass the function through track, which raises the count before the post; the wrapper
 * then calls finished, and wait_idle sleeps until the count is zero.
 */
#include "commands/task_runtime.hpp"

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "log/log.hpp"

namespace zul::commands {

struct TaskRuntime::Pools {
    asio::thread_pool workers;
    asio::thread_pool blocking;
    Pools(std::size_t w, std::size_t b) : workers(w), blocking(b) {}
};

namespace {

std::size_t pool_size(std::size_t wanted) {
    if (wanted != 0)
        return wanted;
    // hardware_concurrency may return 0 when the number is unknown, which gives 2 here; 8
    // processors give 8.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_workers)
    : m_pools(std::make_unique<Pools>(pool_size(workers), pool_size(blocking_workers))) {}

TaskRuntime::~TaskRuntime() {
    // Both pools are stopped before either is joined, so neither starts more queued work during
    // the other's join.
    m_pools->workers.stop();
    m_pools->blocking.stop();
    m_pools->workers.join();
    m_pools->blocking.join();
}

void TaskRuntime::track(std::function<void()>& task) {
    {
        std::lock_guard lock(m_mutex);
        ++m_pending;
    }
    task = [this, inner = std::move(task)] {
        try {
            inner();
        } catch (const std::exception& e) {
            log::error(log::TARGET_COMMANDS, "Task ended with an unexpected error: {}", e.what());
        } catch (...) {
            log::error(log::TARGET_COMMANDS, "Task ended with an unexpected error");
        }
        // Reached after a caught exception too; otherwise the count would stay above zero and
        // wait_idle would block forever.
        finished();
    };
}

void TaskRuntime::finished() {
    std::lock_guard lock(m_mutex);
    if (--m_pending == 0)
        m_idle.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
    track(task);
    asio::post(m_pools->workers, std::move(task));
}

void TaskRuntime::spawn_blocking(std::function<void()> task) {
    track(task);
    asio::post(m_pools->blocking, std::move(task));
}

void TaskRuntime::wait_idle() {
    // A task that queues another does so before it ends, so the count never touches zero in between.
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_pending == 0; });
}

}  // namespace zul::commands
