#pragma once
// The process-wide data-parallel pool of the engines' per-file passes, and the guards that keep an
// exception of one piece of work from crossing it.

#include <tbb/parallel_for_each.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "log/log.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUL_THREAD_SANITIZER 1
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#endif
#ifndef ZUL_THREAD_SANITIZER
#define ZUL_THREAD_SANITIZER 0
#endif

namespace zul::core::encode {

// The process-wide pool of the engines' per-file passes: one arena with a slot per processor.
tbb::task_arena& engine_arena();

namespace detail {

// The order the pool promises: what the caller did before handing work to it happens before each piece
// of that work starts, and each piece ends before the call returns.  The TBB library keeps that order
// with atomics of its own, which ThreadSanitizer cannot see in the uninstrumented library, so in a
// ThreadSanitizer build the hand-over is announced to it here (elsewhere this does nothing).  It adds no
// order between two pieces of work, so a race between them is still reported.  The announcements use
// fixed addresses, and each piece is made before the hand-over is announced: a piece announces its start
// before it reads anything the caller wrote, its own captures included.
struct PoolHandOver {
    static void before_start() { release(&s_start); }  // the caller, before handing the work over
    static void on_start() { acquire(&s_start); }      // each piece, first
    static void on_end() { release(&s_end); }          // each piece, last
    static void after_end() { acquire(&s_end); }       // the caller, once the pool has returned

  private:
#if ZUL_THREAD_SANITIZER
    static void release(void* sync) {
        __tsan_release(sync);
    }
    static void acquire(void* sync) {
        __tsan_acquire(sync);
    }
#else
    static void release(void*) {}
    static void acquire(void*) {}
#endif
    static inline char s_start = 0;
    static inline char s_end = 0;
};

// Runs `fn()` on the engine arena and returns when it has ended.
template <typename Fn>
void on_engine_arena(Fn&& fn) {
    auto piece = [&] {
        PoolHandOver::on_start();
        fn();
        PoolHandOver::on_end();
    };
    PoolHandOver::before_start();
    engine_arena().execute(piece);
    PoolHandOver::after_end();
}

// parallel_for_each over `items` on the current arena; an exception escaping `fn` is logged and dropped
// there, so it never crosses the pool.
template <typename Range, typename Fn>
void guarded_for_each(Range& items, Fn& fn) {
    auto piece = [&](auto& item) {
        PoolHandOver::on_start();
        try {
            fn(item);
        } catch (const std::exception& e) {
            log::error(log::TARGET_ENCODE, "[ENGINE] per-file job failed unexpectedly: {}", e.what());
        } catch (...) {
            log::error(log::TARGET_ENCODE, "[ENGINE] per-file job failed unexpectedly");
        }
        PoolHandOver::on_end();
    };
    PoolHandOver::before_start();
    tbb::parallel_for_each(items.begin(), items.end(), piece);
    PoolHandOver::after_end();
}

// Runs two or three `task()`s at once on the current arena and returns when all have ended.  Only up to
// three: with more, TBB makes task objects of its own on one thread for another, which ThreadSanitizer
// cannot see handed over; nest the calls instead.
template <typename... Tasks>
void invoke_all(Tasks&... tasks) {
    static_assert(sizeof...(Tasks) >= 2 && sizeof...(Tasks) <= 3);
    auto piece = [](auto& task) {
        return [&task] {
            PoolHandOver::on_start();
            task();
            PoolHandOver::on_end();
        };
    };
    auto pieces = std::tuple{piece(tasks)...};
    PoolHandOver::before_start();
    std::apply([](auto&... p) { tbb::parallel_invoke(p...); }, pieces);
    PoolHandOver::after_end();
}

}  // namespace detail

// Runs `fn(item)` for every item on the engine arena and returns when all have ended.  An exception that
// escapes `fn` is logged and dropped there, so it never crosses the pool.
template <typename Range, typename Fn>
void parallel_each(Range& items, Fn&& fn) {
    detail::on_engine_arena([&] { detail::guarded_for_each(items, fn); });
}

// parallel_each over two ranges at once, sharing the arena's threads.
template <typename RangeA, typename FnA, typename RangeB, typename FnB>
void parallel_each_pair(RangeA& a, FnA&& fa, RangeB& b, FnB&& fb) {
    detail::on_engine_arena([&] {
        using detail::PoolHandOver;
        auto first = [&] {
            PoolHandOver::on_start();
            detail::guarded_for_each(a, fa);
            PoolHandOver::on_end();
        };
        auto second = [&] {
            PoolHandOver::on_start();
            detail::guarded_for_each(b, fb);
            PoolHandOver::on_end();
        };
        PoolHandOver::before_start();
        tbb::parallel_invoke(first, second);
        PoolHandOver::after_end();
    });
}

// The reason of a record left by a per-file step that failed unexpectedly (an exception).
inline constexpr std::string_view UNEXPECTED_ERROR_PREFIX = "unexpected error: ";

// Runs `fn()`; an exception escaping it is handed to `on_error(reason)` (UNEXPECTED_ERROR_PREFIX and its
// text), so a per-file step that fails unexpectedly leaves a record instead of vanishing into the pool.
template <typename Fn, typename OnError>
void run_or_record(Fn&& fn, OnError&& on_error) {
    try {
        fn();
    } catch (const std::exception& e) {
        on_error(std::string(UNEXPECTED_ERROR_PREFIX) + e.what());
    } catch (...) {
        on_error(std::string(UNEXPECTED_ERROR_PREFIX) + "unknown exception");
    }
}

}  // namespace zul::core::encode
