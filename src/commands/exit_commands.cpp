/*
 * Carries out the quit and close commands, relocking unlocked folders first where that is asked
 * for. The relocking paths check that a manifest exists, open it, wait a bounded time for the
 * operation lock, relock, and then report what is still unlocked. The wait is one polling loop run
 * on either of two budgets: a process-wide one that the exit paths use up together, or a fresh one
 * for each close relock. A wait that runs out does not cancel the relock, and an observer tells
 * the page when a wait starts and ends.
 */
#include "commands/exit_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "core/config/data_dir.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/recovery/location.hpp"
#include "core/session/operation_lock.hpp"
#include "log/log.hpp"
#include "platform/json_optional.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace session = core::session;

namespace {

const char* const TARGET = log::TARGET_COMMANDS;

// The full length of a wait, kept apart from what is left of it so that a close relock can start
// with a whole one after exits have spent theirs.
std::atomic<std::int64_t> g_exit_lock_wait_ms{EXIT_LOCK_WAIT.count()};
// What is left of the exit paths' shared wait (wait_for_exit_operation_lock).
std::atomic<std::int64_t> g_exit_budget_ms{EXIT_LOCK_WAIT.count()};

double seconds(std::chrono::milliseconds ms) {
    return static_cast<double>(ms.count()) / 1000.0;
}

// Nothing to wait for when the relock would not try any folder.
bool relock_has_work(manifest::Manifest& manifest) {
    if (!manifest::read_pin(manifest))
        return false;
    // An unreadable list counts as no work. That only skips the wait: the callers that relock go
    // on to do so and meet the error there.
    auto unlocked = manifest::list_unlocked_folders(manifest);
    return unlocked && !unlocked->empty();
}

// Every path ends in request_exit, so neither a manifest that cannot be opened nor a folder that
// cannot be locked keeps the program running. With locking it may block for the whole wait, hence
// its registration as asynchronous.
void proceed_exit(const CommandContext& ctx, AppRuntime& runtime, bool lock_before_exit) {
    // Set before the wait and the relock, so that readers of the flag see the exit under way
    // during both.
    runtime.exit_in_progress.store(true);
    if (!lock_before_exit) {
        // The user chose to leave the folders as they are: the exit opens nothing and waits for nothing.
        // An operation it cuts short is repaired at the next start, as after a crash.
        log::info(TARGET, "Exit: user chose quit-without-locking; skipping exit relock");
        // Stored before request_exit, so that whatever the request sets going already finds the
        // choice.
        runtime.quit_without_locking.store(true);
        ctx.shell.request_exit(0);
        return;
    }
    std::string why;
    if (manifest_is_missing(ctx.platform, why)) {
        // Opening would create an empty data folder again, undoing an uninstall's wipe.
        log::info(TARGET, "Exit: no manifest to relock against (post-uninstall or fresh install): {}", why);
    } else if (auto m = manifest::open_manifest(ctx.platform); !m) {
        log::info(TARGET, "Exit: no manifest to relock against (post-uninstall or fresh install): {}",
                  m.error().to_string());
    } else {
        // The result is dropped on purpose: the relock is tried whether or not the lock came free.
        wait_for_exit_operation_lock(*m, ctx.platform, true, lock_wait_events(ctx.shell));
        for (const auto& outcome : session::relock_all_unlocked(*m, ctx.platform)) {
            if (outcome.succeeded()) {
                log::info(TARGET, "Exit relock: locked folder {}", outcome.folder_id);
            } else {
                log::error(TARGET, "Exit relock: failed folder {}: {}", outcome.folder_id,
                           outcome.result.error());
            }
        }
        // Runs after the relock, since it reads the folder list afresh and reports the state the
        // exit leaves behind.
        log_folders_left_unlocked(*m, ctx.platform, "Exit");
    }
    ctx.shell.request_exit(0);
}

// Relocks nothing itself and leaves quit_without_locking as it is, unlike the choice in
// proceed_exit to leave the folders open.
void quit_now(const CommandContext& ctx, AppRuntime& runtime) {
    log::info(TARGET, "quit_now: exiting");
    runtime.exit_in_progress.store(true);
    ctx.shell.request_exit(0);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        // The separator goes in only once something has been written, so "a" and "b" give "a; b"
        // and an empty list gives an empty text.
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// Failures become the answer here, whereas proceed_exit logs them and exits: an error in opening
// or listing rejects the call at once, and the failures of single folders are gathered into one
// text.
CommandResult relock_all_for_close(platform::Platform& platform, ShellHost& shell) {
    std::string why;
    if (manifest_is_missing(platform, why)) {
        // No manifest means no managed folder, and opening one would bring back a wiped data folder.
        log::info(TARGET, "Close relock: no manifest to relock against: {}", why);
        return Answer(nullptr);
    }
    auto m = ZUL_TRY(manifest::open_manifest(platform));
    std::vector<std::string> items;
    for (const auto& outcome : relock_for_exit(m, platform, lock_wait_events(shell))) {
        if (outcome.succeeded()) {
            log::info(TARGET, "Close relock: locked folder {}", outcome.folder_id);
        } else {
            log::error(TARGET, "Close relock: failed folder {}: {}", outcome.folder_id,
                       outcome.result.error());
            items.push_back(fmt::format("folder {}: {}", outcome.folder_id, outcome.result.error()));
        }
    }
    // The outcomes cover only folders that were tried, so the list is read again; an unlocked
    // folder that was passed over still turns the answer into an error. One that failed and stayed
    // unlocked appears twice, once with its reason and once by its display name.
    auto left = ZUL_TRY(manifest::list_unlocked_folders(m));
    for (const auto& folder : left)
        items.push_back(fmt::format("{} is still unlocked", folder.display_name));
    if (items.empty())
        return Answer(nullptr);
    return std::unexpected(fmt::format("Could not lock every folder: {}", join(items, "; ")));
}

}  // namespace

void set_exit_lock_wait(std::chrono::milliseconds wait) {
    g_exit_lock_wait_ms.store(wait.count());
    g_exit_budget_ms.store(wait.count());
}

std::chrono::milliseconds exit_lock_wait() {
    return std::chrono::milliseconds(g_exit_lock_wait_ms.load());
}

bool manifest_is_missing(platform::Platform& platform, std::string& why) {
    auto dir = core::config::data_dir(platform);
    if (!dir)
        return false;  // opening reports the unknown data folder with its own text
    auto info = platform.status(*dir / manifest::MANIFEST_FILE_NAME);
    // Only NotFound proves the file absent. After another error, such as denied access, the caller
    // goes on to open the manifest and gets the real reason; `why` is left untouched then.
    if (info || info.error().kind != platform::IoKind::NotFound)
        return false;
    why = info.error().to_string();
    return true;
}

namespace {

// Waits, EXIT_LOCK_POLL at a time, until the operation lock is free or `budget_ms` is used up; every
// pause is taken off `budget_ms`.  True when the lock was (or became) free.
bool wait_until_lock_free(manifest::Manifest& manifest, platform::Platform& platform,
                          std::atomic<std::int64_t>& budget_ms, const LockWaitObserver& observer) {
    const auto limit = exit_lock_wait();
    std::chrono::milliseconds waited{0};
    bool announced = false;
    // The page is told when the wait that it was told of is over, however it ends.
    struct Ended {
        const LockWaitObserver& observer;
        // Held by reference because the flag is still false when the guard is made; a copy would
        // never send the closing call.
        const bool& announced;
        ~Ended() {
            if (announced && observer)
                observer(std::nullopt);
        }
    } ended{observer, announced};
    // The lock is tried before the budget is looked at, so a free lock succeeds even with nothing
    // left, and there is one more try after the last pause. With 250 ms the loop pauses 100, 100
    // and 50 ms and tries four times in all.
    for (;;) {
        // Taking the lock for a moment is the only way to learn that it is free; it is dropped at once so
        // the relock can take it under its own name.
        auto probe = session::acquire_operation_lock(manifest, "relock_all", std::nullopt);
        if (probe)
            return true;
        if (probe.error().kind != platform::IoKind::WouldBlock)
            return true;  // not a busy lock: the relock itself reports what is wrong
        // Waits that share a budget can overdraw it: two that both see 50 ms left each take 50,
        // leaving -50, which is read as zero here.
        const std::chrono::milliseconds left{std::max<std::int64_t>(budget_ms.load(), 0)};
        // A budget already spent at the first look ends the wait before it is announced, so the
        // observer then hears neither a start nor an end.
        if (left.count() == 0) {
            log::warn(TARGET,
                      "Exit relock: operation lock still held after {} s; relocking what can be relocked",
                      seconds(waited));
            return false;
        }
        if (!announced) {
            // `waited` is still zero at the one time this runs, so the figure is the budget left,
            // capped at the full wait: 12000 ms left reads as 12 s.
            log::info(TARGET, "Exit relock: waiting up to {} s for the running operation to finish: {}",
                      seconds(std::min(limit, waited + left)), probe.error().to_string());
            announced = true;
            if (observer)
                observer(probe.error().to_string());
        }
        // The last pause is cut to what is left, so a single wait does not overrun its budget.
        const auto step = std::min(EXIT_LOCK_POLL, left);
        platform.sleep_for(step);
        // Both sums count the pauses asked for, not clock time; time spent trying the lock or in
        // the observer is not charged.
        budget_ms.fetch_sub(step.count());
        waited += step;
    }
}

}  // namespace

bool wait_for_operation_lock(manifest::Manifest& manifest, platform::Platform& platform,
                             const LockWaitObserver& observer) {
    if (!relock_has_work(manifest))
        return true;
    // A budget of its own, so hiding the window again and again gets a full wait each time and
    // takes nothing from the exits.
    std::atomic<std::int64_t> budget{exit_lock_wait().count()};
    return wait_until_lock_free(manifest, platform, budget, observer);
}

LockWaitObserver lock_wait_events(ShellHost& shell) {
    // Holds the shell by reference, so the observer must not outlive it.
    return [&shell](const std::optional<std::string>& waiting_for) {
        shell.emit(LOCK_WAITING_EVENT, optional_to_json<nlohmann::json>(waiting_for));
    };
}

std::vector<manifest::FolderRecord> folders_in_progress(manifest::Manifest& manifest) {
    auto running = manifest::list_in_progress_folders(manifest);
    return running ? std::move(*running) : std::vector<manifest::FolderRecord>{};
}

bool wait_for_exit_operation_lock(manifest::Manifest& manifest, platform::Platform& platform, bool relocking,
                                  const LockWaitObserver& observer) {
    // A folder in progress is reason enough to wait, with no look at the PIN or at `relocking`;
    // the second test counts only when there is none.
    if (folders_in_progress(manifest).empty() && !(relocking && relock_has_work(manifest)))
        return true;
    // Draws on the process-wide budget: if one exit wait used 20 of 30 seconds, the next has at
    // most 10.
    return wait_until_lock_free(manifest, platform, g_exit_budget_ms, observer);
}

std::vector<session::RelockOutcome> relock_for_exit(manifest::Manifest& manifest,
                                                    platform::Platform& platform,
                                                    const LockWaitObserver& observer) {
    wait_for_operation_lock(manifest, platform, observer);
    return session::relock_all_unlocked(manifest, platform);
}

std::size_t log_folders_left_unlocked(manifest::Manifest& manifest, platform::Platform& platform,
                                      std::string_view label) {
    auto left = manifest::list_unlocked_folders(manifest);
    if (!left) {
        log::error(TARGET, "{}: could not list the folders left unlocked: {}", label,
                   left.error().to_string());
        // Zero also stands for a list that could not be read; only the log line above tells that
        // from nothing left unlocked.
        return 0;
    }
    std::size_t listed = 0;
    for (const auto& folder : *left) {
        // A false alarm would hide the real ones among them.
        if (!core::recovery::path_is_dir(platform, folder.original_path))
            continue;
        log::error(TARGET, "{}: folder {} is left unlocked: {}", label, folder.id, folder.original_path);
        ++listed;
    }
    // These folders are logged but not added to `listed`, so the result counts unlocked folders
    // alone. If this second list cannot be read, the part is passed over without a message.
    if (auto all = manifest::list_folders(manifest)) {
        for (const auto& folder : *all) {
            if (folder.has_status(manifest::FolderStatus::RecoveryRequired) ||
                folder.has_status(manifest::FolderStatus::Locking) ||
                folder.has_status(manifest::FolderStatus::Unlocking)) {
                log::error(TARGET,
                           "{}: folder {} awaits a repair ({}) and is left as it is until the next start: {}",
                           label, folder.id, folder.status.text(), folder.original_path);
            }
        }
    }
    return listed;
}

void register_exit_commands(CommandRegistry& registry) {
    constexpr auto S = CommandMode::Sync;
    constexpr auto A = CommandMode::Async;
    // The runtime is read first, so while none is registered the call is refused for that, even if
    // lockBeforeExit is missing too.
    add_command(registry, "proceed_exit", A, args(runtime_arg, key("lockBeforeExit", arg_bool)),
                [](const CommandContext& ctx, AppRuntime* runtime, bool lock_before_exit) -> CommandResult {
                    // The pointer cannot be null here: the body runs only after arg_runtime has
                    // succeeded.
                    proceed_exit(ctx, *runtime, lock_before_exit);
                    return Answer(nullptr);
                });
    // Being synchronous, the call is answered only after request_exit has returned.
    add_command(registry, "quit_now", S, args(runtime_arg),
                [](const CommandContext& ctx, AppRuntime* runtime) -> CommandResult {
                    quit_now(ctx, *runtime);
                    return Answer(nullptr);
                });
    // Reads no runtime, so it also works before the shell has registered one.
    add_command(registry, "relock_all_for_close", A, args(),
                [](const CommandContext& ctx) { return relock_all_for_close(ctx.platform, ctx.shell); });
    add_command(registry, "hide_main_window", S, args(), [](const CommandContext& ctx) -> CommandResult {
        ctx.shell.hide_main_window();
        return Answer(nullptr);
    });
    // Before a runtime is registered the page gets an error, not false, so a caller that asks
    // early has to handle a rejection.
    add_command(registry, "is_startup_recovery_done", S, args(runtime_arg),
                [](const CommandContext&, AppRuntime* runtime) -> CommandResult {
                    return Answer(runtime->startup_recovery_done.load());
                });
}

}  // namespace zul::commands
