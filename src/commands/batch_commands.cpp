/*
 * Runs the lock or unlock engine over many folders in one command. lock_all and unlock_all each
 * fill a BatchKind with their statuses, texts and engine call, and run_batch does the shared work:
 * read the PIN, take the operation lock, record the batch, go through the folders, clear the
 * record, release the lock. One folder's engine error does not stop the rest; the errors are
 * gathered into a single text that becomes the command's answer. The record is written and cleared
 * only while the lock is held.
 */
#include "commands/batch_commands.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/lock_commands.hpp"
#include "commands/pin_settings_commands.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace encode = core::encode;

namespace {

using EngineRun = std::function<std::expected<encode::FolderOpResult, encode::EngineError>(
    manifest::Manifest&, std::int64_t folder_id, const std::string& pin, const encode::ProgressReporter*)>;

// What differs between the two batches.
struct BatchKind {
    std::string_view operation;           // the operation lock's name
    // Owned, unlike the views around it, because this text is built at run time while those point
    // at string literals.
    std::string setting;                  // the value of `pending_batch_op` while the batch runs
    manifest::FolderStatus first_status;  // the folders the batch takes, besides "partial_failure"
    manifest::FolderStatus clean_status;  // the status a folder ends in when all went well
    // Used as a run-time format string with two arguments, the folder's original path and then the
    // error text, so the placeholders must fit that order; `summary` takes one, the joined list.
    std::string_view failed_log;          // "Failed to lock {}: {}"
    std::string_view summary;             // "Some folders could not be locked: {}"
    EngineRun engine;
    bool counts_after = false;  // each locked folder's new counts are announced
};

// A failure before the loop rejects the command at once; a failure inside it only adds an item to
// the final text.
CommandResult run_batch(const CommandContext& ctx, const BatchKind& kind) {
    auto m = ZUL_TRY(manifest::open_manifest(ctx.platform));
    // Checked before the lock is taken, so a missing PIN returns with nothing to release and no
    // record written.
    auto pin = manifest::read_pin(m);
    if (!pin)
        return std::unexpected(std::string(NO_PIN_SET));
    auto lock = core::session::acquire_operation_lock(m, kind.operation, std::nullopt);
    if (!lock)
        return std::unexpected(lock.error().to_string());

    // Written only once the lock is held, so a batch refused as busy never overwrites the record of one
    // that is still to be resumed.
    (void)manifest::set_setting(m, manifest::SETTING_PENDING_BATCH_OP, kind.setting);

    auto folders = manifest::list_folders(m);
    if (!folders) {
        // The lock is given back by hand on both ways out after its acquisition, here and at the
        // end; a new early return in between needs the same call.
        core::session::release_operation_lock(*lock);
        return std::unexpected(folders.error().to_string());
    }

    // A folder can land in both lists: a run that returned a result with failed files is reported
    // in `items` and still has its status kept in `ended`.
    std::vector<std::string> items;
    std::vector<std::pair<std::int64_t, manifest::FolderStatus>> ended;
    for (const auto& folder : *folders) {
        // Judged by the status read before the loop began. A folder already in the batch's clean
        // status is skipped, while a partial one can be tried again in either direction.
        if (!folder.has_status(kind.first_status) &&
            !folder.has_status(manifest::FolderStatus::PartialFailure))
            continue;
        // Built anew for each folder so that it carries that folder's id; emitter and reporter
        // both stay alive across the engine call, which gets the reporter by address.
        LockProgressEmitter emitter(ctx.shell, folder.id);
        const encode::ProgressReporter reporter(emitter);
        auto result = kind.engine(m, folder.id, *pin, &reporter);
        if (result)
            ended.emplace_back(folder.id, result->status);
        if (!result) {
            const std::string text = result.error().to_string();
            log::error(log::TARGET_COMMANDS, fmt::runtime(kind.failed_log), folder.original_path, text);
            items.push_back(fmt::format("{}: {}", folder.display_name, text));
        } else if (result->status != kind.clean_status || !result->failures.empty()) {
            // A returned result is still unclean when its status is not the expected one or its
            // failure list is not empty. Two failed files in a folder named Photos give an item
            // starting "Photos: 2 file(s) failed"; the count is 0 when only the status is off.
            items.push_back(fmt::format("{}: {} file(s) failed; folder is {}", folder.display_name,
                                        result->failures.size(), manifest::to_text(result->status)));
        }
    }

    (void)manifest::delete_setting(m, manifest::SETTING_PENDING_BATCH_OP);
    // Null is also the answer when no folder matched and the loop did nothing.
    CommandResult answer = Answer(nullptr);
    if (!items.empty()) {
        std::string joined;
        // Items "A: x" and "B: y" become "A: x; B: y".
        for (const auto& item : items)
            joined += (joined.empty() ? "" : "; ") + item;
        answer = std::unexpected(fmt::format(fmt::runtime(kind.summary), joined));
    }
    // Released only after the record is deleted; the other way round, a batch starting in between
    // could write its own record and lose it here.
    core::session::release_operation_lock(*lock);
    // Folders whose engine call failed are not in `ended`, so nothing is announced for them.
    if (kind.counts_after)
        for (const auto& [id, status] : ended)
            announce_locked_stats(ctx, id, status);
    return answer;
}

}  // namespace

// The minutes are ignored for a lock batch; an unlock for 15 minutes gives "unlock:15".
std::string pending_batch_op_text(const PendingBatchOp& op) {
    return op.kind == PendingBatchOp::Kind::LockAll ? std::string("lock")
                                                    : fmt::format("unlock:{}", op.minutes);
}

CommandResult lock_all(const CommandContext& ctx) {
    return run_batch(ctx, BatchKind{
                              "lock_all",
                              pending_batch_op_text({PendingBatchOp::Kind::LockAll, 0}),
                              manifest::FolderStatus::Unlocked,
                              manifest::FolderStatus::Locked,
                              "Failed to lock {}: {}",
                              "Some folders could not be locked: {}",
                              [&](manifest::Manifest& m, std::int64_t id, const std::string& pin,
                                  const encode::ProgressReporter* reporter) {
                                  // Capturing by reference is enough, since run_batch makes its
                                  // engine calls before it returns.
                                  return core::encode::lock_tree(m, ctx.platform, id, pin, reporter,
                                                                 core::encode::LockAsked::ByUser);
                              },
                              true,
                          });
}

CommandResult unlock_all(const CommandContext& ctx, std::uint32_t minutes) {
    // The cap itself is allowed; a larger value is refused before the manifest is opened, so no
    // lock is taken and no record written.
    if (minutes > MAX_UNLOCK_MINUTES)
        return std::unexpected(unlock_cap_text());
    return run_batch(ctx, BatchKind{
                              "unlock_all",
                              pending_batch_op_text({PendingBatchOp::Kind::UnlockAll, minutes}),
                              manifest::FolderStatus::Locked,
                              manifest::FolderStatus::Unlocked,
                              "Failed to unlock {}: {}",
                              "Some folders could not be unlocked: {}",
                              [&](manifest::Manifest& m, std::int64_t id, const std::string& pin,
                                  const encode::ProgressReporter* reporter) {
                                  // The same minutes go into each folder's session and into the
                                  // recorded text, so the two agree.
                                  const encode::SessionUnlock session{minutes, reporter};
                                  return core::encode::unlock_with_session(m, ctx.platform, id, pin, session);
                              },
                          });
}

void register_batch_commands(CommandRegistry& registry) {
    constexpr auto A = CommandMode::Async;
    add_command(registry, "lock_all", A, args(), [](const CommandContext& ctx) { return lock_all(ctx); });
    add_command(registry, "unlock_all", A, args(key("durationMinutes", arg_u32)),
                [](const CommandContext& ctx, auto minutes) { return unlock_all(ctx, minutes); });
}

}  // namespace zul::commands
