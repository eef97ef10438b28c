#pragma once
// A private home, a recording shell and a task runtime, with helpers that call commands the way the shell
// does and wait for their answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"
#include "tools/recording_shell.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {

// A call's outcome as the shell sees it: handled or not, and the reply once it arrived.
struct CallOutcome {
    bool handled = false;
    std::optional<commands::CommandResult> reply;
};

class CommandFixture : public ::testing::Test {
  protected:
    TempDir m_tmp;
    ScopedHome m_home{m_tmp.path()};
    RecordingShell m_shell;
    commands::AppRuntime m_runtime;
    commands::TaskRuntime m_tasks{2, 2};
    commands::CommandContext m_ctx{platform::linux_platform(), m_shell, &m_runtime, m_tasks};

    ~CommandFixture() override { m_tasks.wait_idle(); }

    std::filesystem::path data_dir() const { return m_home.data_home() / "ZUL"; }

    // Dispatches through `registry` and waits (at most 60 s) for the reply when the call was handled.  A lock
    // or an unlock flushes the whole file system several times, and beside a suite run in parallel under
    // ThreadSanitizer each flush waits for what every other test wrote: a small lock took over 10 s there.
    CallOutcome dispatch(const commands::CommandRegistry& registry, std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<commands::CommandResult>>();
        auto future = promise->get_future();
        commands::Reply reply([promise](const commands::Answer& v) { promise->set_value(v); },
                              [promise](const commands::Answer& v) {
                                  promise->set_value(std::unexpected(v.get<std::string>()));
                              });
        CallOutcome outcome;
        outcome.handled = commands::dispatch_command(registry, m_ctx, name, args, reply);
        if (outcome.handled && future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
            outcome.reply = future.get();
        }
        return outcome;
    }

    // Calls a built-in command that must be handled and answered.
    commands::CommandResult call(std::string_view name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
        auto outcome = dispatch(commands::builtin_commands(), name, args);
        EXPECT_TRUE(outcome.handled) << name;
        EXPECT_TRUE(outcome.reply.has_value()) << name;
        if (!outcome.reply)
            return std::unexpected(std::string("<no reply>"));
        return *outcome.reply;
    }

    // Opens the manifest of the private home directly (for arranging and checking stored state).
    core::manifest::Manifest manifest() {
        auto m = core::manifest::open_manifest(m_ctx.platform);
        if (!m)
            throw std::runtime_error(m.error().to_string());
        return std::move(*m);
    }

    // The stored record of folder `id`.
    core::manifest::FolderRecord record(std::int64_t id = 1) {
        auto m = manifest();
        auto all = core::manifest::list_folders(m);
        if (!all)
            throw std::runtime_error(all.error().to_string());
        if (const auto* f = core::manifest::find_folder(*all, id))
            return *f;
        throw std::runtime_error("no folder");
    }
};

// The error text of a failed result, or a marker when it succeeded.
inline std::string error_of(const commands::CommandResult& r) {
    return r ? "<ok: " + r->dump() + ">" : r.error();
}

}  // namespace zul::testing
