/*
 * Runs one folder's lock or unlock for the front end and reports its progress while it runs. Both
 * commands hand run_engine a small lambda around their engine; it opens the manifest, reads the
 * PIN, takes the operation lock and lends the engine a reporter backed by a LockProgressEmitter.
 * Progress values come back through that emitter, which thins out the "processing" ones and sends
 * the rest as JSON events. Errors become user texts on the way out, while a result, even one
 * listing failures, becomes the command's JSON answer. The emitter's last-sent time is the one
 * piece of state that engine threads share here, and its mutex guards it.
 */
#include "commands/lock_commands.hpp"

#include "commands/command_errors.hpp"
#include "commands/manifest_with_pin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/pin_settings_commands.hpp"
#include "commands/recovery_commands.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/session/operation_lock.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace encode = core::encode;
using encode::EngineError;
using encode::OperationProgress;

namespace {

nlohmann::json progress_payload(std::int64_t folder_id, const OperationProgress& progress) {
    // The default json keeps its members sorted, which is the order the listeners expect.
    nlohmann::json payload{{"folder_id", folder_id}};
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, OperationProgress::Started>) {
                payload["stage"] = "started";
                payload["total"] = v.total;
            } else if constexpr (std::is_same_v<V, OperationProgress::Processing>) {
                payload["stage"] = "processing";
                payload["index"] = v.index;
                payload["total"] = v.total;
            } else if constexpr (std::is_same_v<V, OperationProgress::Stage>) {
                payload["stage"] = v.stage;
            } else {
                // Catches every alternative not named above, so a new kind of progress value needs
                // its own branch or listeners will be told the run has finished.
                payload["stage"] = "finished";
            }
        },
        progress.value);
    return payload;
}

// The run of one engine under the operation lock `operation`, with an emitter for the folder; the lock is
// released as soon as the engine returns, before anything that follows the run.
template <typename Engine>
std::expected<encode::FolderOpResult, std::string> run_engine(const CommandContext& ctx,
                                                              std::int64_t folder_id,
                                                              std::string_view operation, Engine&& engine) {
    auto m = ZUL_TRY(manifest::open_manifest(ctx.platform));
    // Read before the operation lock is asked for, so a missing PIN is refused without taking the
    // lock.
    auto pin = manifest::read_pin(m);
    if (!pin)
        return fail(NO_PIN_SET);
    // A fresh emitter for each run starts with no last-sent time, so throttling never carries over
    // from an earlier run. It and the reporter live on this stack frame: an engine must not use
    // the pointer after it returns.
    LockProgressEmitter emitter(ctx.shell, folder_id);
    auto lock = core::session::acquire_operation_lock(m, operation, folder_id);
    if (!lock)
        return fail(user_message(encode::EngineError(std::move(lock.error()))));
    const encode::ProgressReporter reporter(emitter);
    auto result = engine(m, *pin, &reporter);
    // Stands before the error check so that a failed run gives up the lock just as a successful
    // one does.
    core::session::release_operation_lock(*lock);
    if (!result)
        return fail(user_message(result.error()));
    return std::move(*result);
}

}  // namespace

void LockProgressEmitter::operator()(const OperationProgress& progress) const {
    emit_lock_progress(*this, progress);
}

void emit_lock_progress(const LockProgressEmitter& emitter, const OperationProgress& progress,
                        LockProgressEmitter::Clock::time_point now) {
    if (const auto* p = std::get_if<OperationProgress::Processing>(&progress.value)) {
        // The test and the update of the last-sent time share one guard; otherwise two threads
        // could both find the interval over and both send. The guard ends with this block, so the
        // emit below runs without the mutex.
        std::lock_guard guard(emitter.m_mutex);
        if (emitter.m_last_emit) {
            // A thread may take its time and then wait for the mutex while another sends with a
            // later one; such a negative gap counts as zero.
            const auto elapsed = now > *emitter.m_last_emit ? now - *emitter.m_last_emit
                                                            : LockProgressEmitter::Clock::duration::zero();
            // With an event sent at 0 ms, index 3 of 10 at 40 ms is dropped, index 5 at 100 ms
            // goes out, and index 10 of 10 at 110 ms goes out despite the short gap, so the
            // listener sees the full count.
            if (elapsed < PROGRESS_THROTTLE && p->index != p->total)
                return;
        }
        // Dropped events leave this time alone; if they moved it, a steady fast stream would hold
        // back everything until the last index.
        emitter.m_last_emit = now;
    }
    emitter.m_shell->emit(EVENT_LOCK_PROGRESS, progress_payload(emitter.m_folder_id, progress));
}

void emit_lock_progress(const LockProgressEmitter& emitter, const OperationProgress& progress) {
    emit_lock_progress(emitter, progress, LockProgressEmitter::Clock::now());
}

std::string user_message(const EngineError& error) {
    if (error.is<EngineError::WrongPin>())
        return "Wrong PIN. Nothing was changed.";
    if (const auto* offline = std::get_if<EngineError::VolumeOffline>(&error.value)) {
        if (offline->key.empty())
            return "This folder's volume is offline. Reconnect the drive and try again.";
        return fmt::format("Volume \u201c{}\u201d is offline. Reconnect the drive and try again.",
                           offline->key);
    }
    return error.to_string();
}

Answer folder_op_result_json(const encode::FolderOpResult& result) {
    Answer failures = Answer::array();
    for (const auto& f : result.failures)
        failures.push_back(encode::serialize_failure_record(f));
    Answer json = Answer::object();
    json["status"] = manifest::to_text(result.status);
    json["failures"] = std::move(failures);
    json["files_processed"] = result.files_processed;
    json["files_total"] = result.files_total;
    return json;
}

CommandResult lock_folder(const CommandContext& ctx, std::int64_t folder_id) {
    const auto result = ZUL_TRY(
        run_engine(ctx, folder_id, "lock",
                   [&](manifest::Manifest& m, const std::string& pin, const encode::ProgressReporter* r) {
                       return core::encode::lock_tree(m, ctx.platform, folder_id, pin, r,
                                                      core::encode::LockAsked::ByUser);
                   }));
    // A failed run has already returned through ZUL_TRY, and run_engine has released the operation
    // lock by now, as the announcement requires.
    announce_locked_stats(ctx, folder_id, result.status);
    return folder_op_result_json(result);
}

void announce_locked_stats(const CommandContext& ctx, std::int64_t folder_id, manifest::FolderStatus status) {
    // A lock that left some files behind still hid the folder: its counts are wanted as much as a clean
    // lock's, or the card waits for them for ever.
    if (status != manifest::FolderStatus::Locked && status != manifest::FolderStatus::PartialFailure)
        return;
    ctx.shell.emit(EVENT_FOLDER_STATS_UPDATED, nlohmann::json(folder_id));
}

std::string unlock_cap_text() {
    return fmt::format("Unlock duration exceeds {}-minute cap", MAX_UNLOCK_MINUTES);
}

CommandResult unlock_folder(const CommandContext& ctx, std::int64_t folder_id, std::uint32_t minutes) {
    // Checked before the manifest is opened: 10080 passes, 10081 is refused, and 0 goes to the
    // engine as it is.
    if (minutes > MAX_UNLOCK_MINUTES)
        return fail(unlock_cap_text());
    const auto result = ZUL_TRY(
        run_engine(ctx, folder_id, "unlock",
                   [&](manifest::Manifest& m, const std::string& pin, const encode::ProgressReporter* r) {
                       const encode::SessionUnlock session{minutes, r};
                       return core::encode::unlock_with_session(m, ctx.platform, folder_id, pin, session);
                   }));
    return folder_op_result_json(result);
}

void register_lock_commands(CommandRegistry& registry) {
    constexpr auto A = CommandMode::Async;
    add_command(registry, "lock_folder", A, args(key("folderId", arg_i64)),
                [](const CommandContext& ctx, auto id) { return lock_folder(ctx, id); });
    add_command(
        registry, "unlock_folder", A, args(key("folderId", arg_i64), key("durationMinutes", arg_u32)),
        [](const CommandContext& ctx, auto id, auto minutes) { return unlock_folder(ctx, id, minutes); });
}

}  // namespace zul::commands
