#include "app/lifecycle/startup_recovery.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle/batch_marker.hpp"
#include "app/lifecycle/sweep.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/fileops/flip.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/orphaned_folders.hpp"
#include "core/session/operation_lock.hpp"
#include "core/session/relock.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "log/log.hpp"

namespace zul::app::lifecycle {

namespace manifest = core::manifest;

namespace {

const char* const TARGET = log::TARGET_LIB;

void migrate_legacy_conceal_bytes(manifest::Manifest& m) {
    if (manifest::read_conceal_bytes(m) != core::fileops::FULL_FILE_CONCEAL)
        return;
    log::info(TARGET, "Migrating global conceal_bytes from -1 (Full) to 65536 (Thorough)");
    // The former "Full" level (the whole file, FULL_FILE_CONCEAL) is stored as the most concealing one now.
    (void)manifest::write_conceal_bytes(m, manifest::THOROUGH_CONCEAL_BYTES);
}

void mark_stuck_folders(manifest::Manifest& m) {
    auto stuck = manifest::list_in_progress_folders(m);
    if (!stuck)
        return;
    for (const auto& folder : *stuck) {
        log::warn(TARGET, "Startup recovery: folder {} stuck in '{}' state (phase: {})", folder.id,
                  folder.status.text(), phase_debug_text(folder.phase));
        (void)manifest::set_status(m, folder.id, manifest::FolderStatus::RecoveryRequired);
    }
}

void heal_silently(const LifecycleContext& ctx, manifest::Manifest& m) {
    for (const auto& name :
         auto_heal_sweep(ctx.platform, m, STARTUP_HEAL_LABEL, &ctx.runtime.exit_in_progress))
        ctx.shell.emit("folder-healed", name);
}

void report_orphaned_folders(const LifecycleContext& ctx, manifest::Manifest& m) {
    const auto pin = manifest::read_pin(m);
    if (!pin)
        return;
    const auto orphans = core::recovery::scan_orphaned_locked_folders(ctx.platform, m, *pin);
    for (const auto& orphan : orphans) {
        log::warn(TARGET, "Startup: found orphaned locked folder: {} (was {})", orphan.metadata.display_name,
                  orphan.metadata.original_path);
    }
    if (!orphans.empty()) {
        log::info(TARGET, "Startup: {} orphaned folder(s) found — use scan_for_orphaned_folders to re-adopt",
                  orphans.size());
    }
}

void relock_expired(const LifecycleContext& ctx, manifest::Manifest& m) {
    for (const auto& outcome : core::session::relock_expired_sessions(m, ctx.platform)) {
        if (outcome.succeeded()) {
            log::info(TARGET, "Startup: relocked expired folder {}", outcome.folder_id);
        } else {
            log::error(TARGET, "Startup: failed to relock folder {}: {}", outcome.folder_id,
                       outcome.result.error());
        }
    }
}

void resume_lock_all(const LifecycleContext& ctx, manifest::Manifest& m, const std::string& pin,
                     const std::vector<manifest::FolderRecord>& folders) {
    log::info(TARGET, "Startup: resuming interrupted lock_all");
    auto lock = core::session::acquire_operation_lock(m, RESUME_LOCK_ALL_OPERATION, std::nullopt);
    if (!lock) {
        log::warn(TARGET, "Startup lock_all resume skipped: {}", lock.error().to_string());
        return;
    }
    for (const auto& folder : folders) {
        if (!folder.has_status(manifest::FolderStatus::Unlocked) &&
            !folder.has_status(manifest::FolderStatus::PartialFailure))
            continue;
        if (core::volume::offline_folder_volume(m, ctx.platform, folder))
            continue;
        // The exit relocks what is left (and, should it not get there, the marker resumes at the next
        // start); the lock of one folder is not cut short, as it does what the exit wants.
        if (ctx.runtime.exit_in_progress.load()) {
            log::info(TARGET,
                      "Startup lock_all resume: exit requested; stopped before {}, the exit relocks "
                      "the rest",
                      folder.display_name);
            core::session::release_operation_lock(*lock);
            return;
        }
        auto result = core::encode::lock_tree(m, ctx.platform, folder.id, pin, nullptr);
        if (!result) {
            log::warn(TARGET, "Startup lock_all resume: failed for {}: {}", folder.display_name,
                      result.error().to_string());
        }
    }
    (void)manifest::delete_setting(m, manifest::SETTING_PENDING_BATCH_OP);
    core::session::release_operation_lock(*lock);
}

// Unlocking every folder with the stored PIN before anyone has passed the lock screen would open the
// user's folders to whoever starts the program: the marker is dropped and the folders stay locked.  The
// operation lock guards the marker of an unlock all that a command may be running right now.
void drop_unlock_all(manifest::Manifest& m, std::uint32_t minutes) {
    auto lock = core::session::acquire_operation_lock(m, RESUME_UNLOCK_ALL_OPERATION, std::nullopt);
    if (!lock) {
        log::warn(TARGET, "Startup unlock_all resume skipped: {}", lock.error().to_string());
        return;
    }
    (void)manifest::delete_setting(m, manifest::SETTING_PENDING_BATCH_OP);
    core::session::release_operation_lock(*lock);
    log::info(TARGET,
              "Startup: interrupted unlock_all ({} min) not resumed; its folders stay as they are until "
              "the user unlocks them",
              minutes);
}

void resume_pending_batch_op(const LifecycleContext& ctx, manifest::Manifest& m) {
    const auto marker = manifest::get_setting(m, manifest::SETTING_PENDING_BATCH_OP);
    if (!marker)
        return;
    const auto pin = manifest::read_pin(m);
    auto folders = manifest::list_folders(m);
    const std::vector<manifest::FolderRecord> list =
        folders ? std::move(*folders) : std::vector<manifest::FolderRecord>{};
    const auto op = decode_pending_batch_op(*marker);
    if (!op)
        return;
    if (!pin) {
        // Without the user's PIN nothing can be done for the batch; its record stays for a later start.
        log::info(TARGET, "Startup: interrupted batch '{}' left in place: no PIN set", *marker);
        return;
    }
    if (op->kind == commands::PendingBatchOp::Kind::LockAll) {
        resume_lock_all(ctx, m, *pin, list);
    } else {
        drop_unlock_all(m, op->minutes);
    }
}

}  // namespace

void run_startup_recovery(const LifecycleContext& ctx) {
    {
        auto m = manifest::open_manifest(ctx.platform);
        if (m) {
            migrate_legacy_conceal_bytes(*m);
            mark_stuck_folders(*m);
            // Once an exit is requested the pass ends at its next safe point and lets go of the
            // operation lock, so the exit relock does not wait behind it; the next start goes on.
            const std::function<void(const LifecycleContext&, manifest::Manifest&)> steps[] = {
                heal_silently, report_orphaned_folders, relock_expired, resume_pending_batch_op};
            for (const auto& step : steps) {
                if (ctx.runtime.exit_in_progress.load()) {
                    log::info(TARGET, "Startup recovery: exit requested; stopped, the next start goes on");
                    break;
                }
                step(ctx, *m);
            }
        }
    }  // the connection is closed before the flag is set
    ctx.runtime.startup_recovery_done.store(true);
    ctx.shell.emit("startup-recovery-complete", nullptr);
}

}  // namespace zul::app::lifecycle
