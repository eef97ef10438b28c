// From a close or exit request to the end of the process, with the main loop and the ending stubbed.

#include <gtest/gtest.h>

#include <functional>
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

}  // namespace
}  // namespace zul::app
