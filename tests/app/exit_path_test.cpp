// From a close or exit request to the end of the process, with the main loop and the ending stubbed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_path.hpp"

namespace zul::app {
namespace {

struct Loop {
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(fn));
    }
    void run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(queued);
        }
        for (auto& fn : now)
            fn();
    }
};

struct Plumbing {
    Loop loop;
    std::vector<std::string> calls;
    CloseAction decision = CloseAction::Close;
    ExitPath exit{[this](std::function<void()> fn) { loop.post(std::move(fn)); },
                  [this] { calls.push_back("exit handler"); },
                  [this](int code) { calls.push_back("end " + std::to_string(code)); },
                  [this] {
                      calls.push_back("close decision");
                      return decision;
                  }};
};

TEST(ExitPath, ExitRequestRunsTheHandlerOnTheMainLoopThenEndsWithTheCode) {
    Plumbing p;
    std::thread worker([&] { p.exit.request(3); });  // e.g. quit_now from a command
    worker.join();
    EXPECT_TRUE(p.calls.empty()) << "nothing runs off the main loop";
    p.exit.request(0);  // a second request changes nothing
    p.loop.run();
    EXPECT_EQ(p.calls, (std::vector<std::string>{"exit handler", "end 3"}));
    p.loop.run();
    EXPECT_EQ(p.calls.size(), 2u);
}

TEST(ExitPath, AnAllowedCloseLeadsToTheExitWithCodeZero) {
    Plumbing p;
    ASSERT_TRUE(p.exit.close_requested());
    p.exit.last_window_closed();  // the window went away
    p.loop.run();
    EXPECT_EQ(p.calls, (std::vector<std::string>{"close decision", "exit handler", "end 0"}));
}

TEST(ExitPath, ARefusedCloseKeepsTheProgramRunning) {
    Plumbing p;
    p.decision = CloseAction::Keep;
    EXPECT_FALSE(p.exit.close_requested());
    p.loop.run();
    EXPECT_EQ(p.calls, (std::vector<std::string>{"close decision"}));
}

// The display is gone: the exit handler runs on the thread that lost it, before the process ends.
TEST(ExitPath, EndNowRunsTheHandlerHereAndEnds) {
    Plumbing p;
    p.exit.end_now(0);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"exit handler", "end 0"}));
    p.exit.request(0);
    p.loop.run();
    EXPECT_EQ(p.calls.size(), 2u);
}

// A request handed on but not begun yet is run by end_now instead, and only once.
TEST(ExitPath, EndNowTakesOverARequestThatHasNotBegun) {
    Plumbing p;
    p.exit.request(3);
    p.exit.end_now(1);
    p.loop.run();
    EXPECT_EQ(p.calls, (std::vector<std::string>{"exit handler", "end 1"}));
}

// The handler already runs elsewhere: end_now waits for it to finish, so the process never ends in the
// middle of the exit relock.
TEST(ExitPath, EndNowWaitsForAHandlerThatRunsElsewhere) {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> entered{false}, release{false};
    std::function<void()> queued;
    ExitPath exit{[&](std::function<void()> fn) { queued = std::move(fn); },
                  [&] {
                      entered.store(true);
                      while (!release.load())
                          std::this_thread::yield();
                      std::lock_guard lock(mutex);
                      calls.push_back("exit handler");
                  },
                  [&](int code) {
                      std::lock_guard lock(mutex);
                      calls.push_back("end " + std::to_string(code));
                  },
                  [] { return CloseAction::Close; }};
    exit.request(0);
    std::thread runner([&] { queued(); });
    while (!entered.load())
        std::this_thread::yield();
    std::thread lost([&] { exit.end_now(0); });
    release.store(true);
    lost.join();
    runner.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "exit handler");  // nothing ended before the handler was done
    EXPECT_EQ(calls[1], "end 0");
    EXPECT_EQ(calls[2], "end 0");
}

}  // namespace
}  // namespace zul::app
