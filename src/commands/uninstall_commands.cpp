#include "commands/uninstall_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/config/data_dir.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/fileops/confined_platform.hpp"
#include "core/fileops/fs_helpers.hpp"
#include "core/fileops/walk.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/location.hpp"
#include "core/recovery/orphaned_folders.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/folder_volume.hpp"
#include "log/log.hpp"
#include "platform/try.hpp"

namespace zul::commands {

namespace manifest = core::manifest;
namespace session = core::session;
namespace fileops = core::fileops;
namespace encode = core::encode;

namespace {

const char* const TARGET = log::TARGET_COMMANDS;

void emit_stage(ShellHost& shell, std::string_view stage) {
    shell.emit(UNINSTALL_PROGRESS_EVENT, nlohmann::json{{"stage", stage}});
}

// Only these are unlocked here; an interrupted folder needs the user's decision first.
bool is_restorable(const manifest::FolderRecord& folder) {
    return folder.has_status(manifest::FolderStatus::Locked) ||
           folder.has_status(manifest::FolderStatus::PartialFailure);
}

// The files the unlock of `folder` will restore, counted as the engine counts them: the regular files of
// its tree, hidden or already shown again.  0 when its volume is offline or neither is there (the unlock
// then refuses the folder); an offline share is never walked, as a walk there could hang.
std::uint64_t files_to_restore(manifest::Manifest& m, platform::Platform& platform,
                               const manifest::FolderRecord& folder, std::string_view pin) {
    if (core::volume::offline_folder_volume(m, platform, folder))
        return 0;
    const std::filesystem::path original(folder.original_path);
    const std::string name = original.filename().string();
    std::filesystem::path root = original;
    if (!name.empty() && name != "." && name != ".." && core::codec::check_utf8(name)) {
        const std::filesystem::path hidden =
            original.parent_path() / core::codec::hidden_root_name(name, pin);
        if (platform.status(hidden))
            root = hidden;
    }
    // Counted through the folder's handles, as the unlock walks it: a link another program puts in place
    // of a sub-folder leads the count nowhere else.
    fileops::ConfinedPlatform confined(platform, {root});
    if (!confined.status(root))
        return 0;
    return fileops::collect_folder_files(confined, root, core::manifest::FailureOperation::Unlock)
        .files.size();
}

// Removes the program's folder `dir` and everything in it: its parent is opened once (links above it
// followed, as where the folder lies is the user's choice) and every step is made through that handle, so
// a link another program puts in place of a folder on the way meanwhile leads the removal nowhere else.
// A folder that is not there is no error.
platform::IoStatus remove_program_folder(platform::Platform& platform, const std::filesystem::path& dir) {
    if (!dir.has_relative_path() || !dir.has_filename() || !dir.has_parent_path())
        return platform.remove_all(dir);
    auto parent = platform::open_directory(platform, dir.parent_path());
    if (!parent) {
        if (parent.error().kind == platform::IoKind::NotFound)
            return {};
        return std::unexpected(parent.error());
    }
    const std::string name = dir.filename().native();
    if (auto there = platform.symlink_status_at(parent->get(), name); !there) {
        if (there.error().kind == platform::IoKind::NotFound)
            return {};
        return std::unexpected(there.error());
    }
    return platform.remove_all_at(parent->get(), name);
}

CommandResult uninstall_zul(const CommandContext& ctx) {
    platform::Platform& platform = ctx.platform;
    log::info(TARGET, "Uninstall: beginning teardown");
    emit_stage(ctx.shell, "removing-watchdog");
    if (auto removed = fileops::remove_watchdog_task(); !removed) {
        return std::unexpected(
            fmt::format("Could not remove the old scheduled relock helper: {}. Preparation stopped so no "
                        "background task is "
                        "left behind.",
                        removed.error()));
    }

    auto opened = ZUL_TRY(manifest::open_manifest(platform));
    std::optional<manifest::Manifest> m(std::move(opened));
    auto lock = session::acquire_operation_lock(*m, "uninstall", std::nullopt);
    if (!lock)
        return std::unexpected(lock.error().to_string());

    auto folders = ZUL_TRY(manifest::list_folders(*m));

    UninstallReport report;
    const auto pin = manifest::read_pin(*m);
    // The folders this call brought back to view, which a stop before the wipe must not leave open for
    // good.
    std::vector<const manifest::FolderRecord*> unlocked;
    std::map<std::int64_t, encode::FolderOpResult> results;
    if (pin) {
        // Every folder's files are counted first, so the progress counts over the whole uninstall instead
        // of starting over, with a larger total, at each folder.
        std::vector<std::pair<const manifest::FolderRecord*, std::uint64_t>> selected;
        std::uint64_t planned = 0;
        for (const auto& folder : folders) {
            if (!is_restorable(folder))
                continue;
            // It may have been moved, hidden as it is, to where no scan looks: wiping the PIN would leave
            // it concealed for good.  The user puts it back, adopts it, or removes it from ZUL.
            if (core::recovery::folder_not_found(platform, *m, folder, *pin)) {
                log::warn(TARGET, "Uninstall: {} was not found; stopping before the wipe",
                          folder.original_path);
                const auto hidden = core::recovery::hidden_root_of(folder, *pin);
                report.failed_folders.push_back(
                    {folder.original_path,
                     fmt::format(fmt::runtime(NOT_FOUND_FOLDER_REASON), folder.original_path,
                                 hidden ? platform::path_text(*hidden) : std::string("-"))});
                continue;
            }
            selected.emplace_back(&folder, files_to_restore(*m, platform, folder, *pin));
            planned += selected.back().second;
        }
        UninstallProgressEmitter emitter(ctx.shell);
        const encode::ProgressReporter reporter(emitter);
        if (!selected.empty())
            emitter.plan(planned);
        for (const auto& [record, expected] : selected) {
            const manifest::FolderRecord& folder = *record;
            emitter.begin_folder(expected);
            log::info(TARGET, "Uninstall: unlocking {}", folder.original_path);
            auto result = core::encode::unlock_tree(*m, platform, folder.id, *pin, &reporter);
            emitter.end_folder();
            if (!result) {
                const std::string text = result.error().to_string();
                log::error(TARGET, "Uninstall: unlock failed for {}: {}", folder.original_path, text);
                report.failed_folders.push_back({folder.original_path, text});
            } else {
                unlocked.push_back(&folder);
                if (!result->failures.empty()) {
                    report.failed_folders.push_back(
                        {folder.original_path,
                         fmt::format("{} file(s) failed to restore", result->failures.size())});
                }
                results.emplace(folder.id, std::move(*result));
            }
        }
    }

    std::set<std::string> reported;
    for (const auto& entry : report.failed_folders)
        reported.insert(entry.original_path);

    auto after = ZUL_TRY(manifest::list_folders(*m));
    for (const auto& folder : after) {
        if (folder.has_status(manifest::FolderStatus::Unlocked))
            continue;
        if (!reported.insert(folder.original_path).second)
            continue;
        report.failed_folders.push_back(
            {folder.original_path, fmt::format("folder is still {}", folder.status.text())});
    }

    // A locked folder whose record is already gone can only be found again through its recovery file
    // and the PIN in this manifest; once the manifest is wiped it would stay hidden for good.
    if (pin) {
        for (const auto& found : core::recovery::scan_orphaned_locked_folders(platform, *m, *pin)) {
            const std::string& path = found.metadata.original_path;
            if (!reported.insert(path).second)
                continue;
            log::warn(TARGET, "Uninstall: locked folder {} is not in the folder list", path);
            report.failed_folders.push_back({path, std::string(ORPHANED_FOLDER_REASON)});
        }
    }

    if (!report.failed_folders.empty()) {
        log::warn(TARGET, "Uninstall: stopping before data wipe; {} folder(s) still need attention",
                  report.failed_folders.size());
        // What this call unlocked gets the default unlock session, as an unlock from the window does, so
        // that the relocks conceal it again; the report names them with the time.
        const std::uint32_t minutes = manifest::read_default_unlock_minutes(*m);
        for (const manifest::FolderRecord* folder : unlocked) {
            auto opened =
                encode::open_unlock_session(*m, platform, folder->id, minutes, results.at(folder->id));
            if (!opened) {
                log::error(TARGET, "Uninstall: no unlock session for {}: {}", folder->original_path,
                           opened.error().to_string());
            } else if (*opened) {
                log::info(TARGET, "Uninstall: {} locks again in {} minute(s)", folder->original_path,
                          minutes);
                report.relocking_folders.push_back(folder->original_path);
            }
        }
        if (!report.relocking_folders.empty())
            report.relock_minutes = minutes;
        return to_json(report);
    }

    emit_stage(ctx.shell, "wiping-data");
    const std::filesystem::path manifest_path = m->path();
    // The connection is closed so no database file is held open, but the operation lock is kept until the
    // folder is gone: a relock that slipped in between would lock a folder whose record is then deleted.
    m.reset();
    const std::filesystem::path dir = core::config::data_dir(platform).value_or(manifest_path.parent_path());
    if (auto removed = remove_program_folder(platform, dir); !removed) {
        return std::unexpected(fmt::format("Could not remove data dir {}: {}", platform::path_text(dir),
                                           removed.error().to_string()));
    }
    // The key that protects the stored PIN lies outside the data directory; it is program data too.
    if (auto removed = platform.remove_protection_key(); !removed) {
        return std::unexpected(
            fmt::format("Could not remove the PIN key in {}: {}",
                        platform::path_text(platform.protection_key_dir().value_or(std::filesystem::path())),
                        removed.error().to_string()));
    }
    // The log names the user's folders and files; with every folder back in plain view it goes too.  The
    // running program goes on writing to the file it holds open, which is gone with the folder.
    if (auto logs = core::config::log_dir(platform)) {
        if (auto removed = remove_program_folder(platform, *logs); !removed) {
            return std::unexpected(fmt::format("Could not remove the log folder {}: {}",
                                               platform::path_text(*logs), removed.error().to_string()));
        }
    }
    session::release_operation_lock(*lock);
    log::info(TARGET, "Uninstall: data removed; app removal left to the user");
    return to_json(UninstallReport{});
}

}  // namespace

Answer to_json(const UninstallReport& report) {
    Answer failed = Answer::array();
    for (const auto& entry : report.failed_folders) {
        Answer item = Answer::object();
        item["original_path"] = entry.original_path;
        item["reason"] = entry.reason;
        failed.push_back(std::move(item));
    }
    Answer out = Answer::object();
    out["failed_folders"] = std::move(failed);
    out["app_removal_scheduled"] = false;
    out["app_removal_path"] = nullptr;
    out["relocking_folders"] = report.relocking_folders;
    out["relock_minutes"] = report.relock_minutes;
    return out;
}

template <typename T>
template <typename Fn>
auto UninstallProgressEmitter::Guarded<T>::with(Fn&& fn) const -> decltype(fn(value)) {
    std::lock_guard guard(mutex);
    if (poisoned)
        log::warn(TARGET, "{}", UNINSTALL_PROGRESS_POISONED_WARNING);
    try {
        return fn(value);
    } catch (...) {
        // The value stays as the failed update left it; later users go on with it.
        poisoned = true;
        if constexpr (!std::is_void_v<decltype(fn(value))>)
            return decltype(fn(value)){};
    }
}

UninstallProgressEmitter::UninstallProgressEmitter(ShellHost& shell, Clock clock)
    : m_shell(shell),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void UninstallProgressEmitter::plan(std::uint64_t files) {
    m_total.with([&](std::uint64_t& total) { total = files; });
    m_shell.emit(UNINSTALL_PROGRESS_EVENT,
                 nlohmann::json{{"index", 0}, {"stage", "restoring-files"}, {"total", files}});
}

void UninstallProgressEmitter::begin_folder(std::uint64_t expected) {
    m_base = m_finished.with([](std::uint64_t& finished) { return finished; });
    m_folder.with([&](FolderShare& folder) { folder = FolderShare{expected, std::nullopt}; });
}

void UninstallProgressEmitter::end_folder() {
    const std::uint64_t share =
        m_folder.with([](FolderShare& folder) { return folder.started.value_or(folder.expected); });
    const std::uint64_t finished = m_finished.with([](std::uint64_t& f) { return f; });
    const std::uint64_t done = finished > m_base ? finished - m_base : 0;
    m_total.with([&](std::uint64_t& total) { total = total >= share ? total - share + done : done; });
    m_folder.with([](FolderShare& folder) { folder = FolderShare{}; });
}

void UninstallProgressEmitter::operator()(const encode::OperationProgress& progress) const {
    using P = encode::OperationProgress;
    if (const auto* started = std::get_if<P::Started>(&progress.value)) {
        // The engine's own count takes the place of the one made before the run; they differ only when
        // files came or went in between.
        const std::uint64_t expected = m_folder.with([&](FolderShare& folder) {
            folder.started = started->total;
            return folder.expected;
        });
        m_total.with([&](std::uint64_t& total) {
            total = (total >= expected ? total - expected : 0) + started->total;
        });
        return;
    }
    if (const auto* processing = std::get_if<P::Processing>(&progress.value)) {
        const std::uint64_t index = m_base + processing->index;
        m_finished.with([&](std::uint64_t& finished) { finished = index; });
        const std::uint64_t total = m_total.with([](std::uint64_t& t) { return t; });
        const auto now = m_clock();
        const bool send = m_last_emit.with([&](std::optional<std::chrono::steady_clock::time_point>& last) {
            if (last && now - *last < UNINSTALL_PROGRESS_THROTTLE && index != total)
                return false;
            last = now;
            return true;
        });
        if (send) {
            m_shell.emit(UNINSTALL_PROGRESS_EVENT,
                         nlohmann::json{{"index", index}, {"stage", "restoring-files"}, {"total", total}});
        }
        return;
    }
    if (std::holds_alternative<P::Finished>(progress.value)) {
        // The whole folder counts as done, also the files that were never reported one by one.
        const std::uint64_t files =
            m_folder.with([](FolderShare& folder) { return folder.started.value_or(0); });
        m_finished.with([&](std::uint64_t& finished) { finished = m_base + files; });
    }
    // Stage ("renaming_folders") has no uninstall stage of its own.
}

void UninstallProgressEmitter::poison() {
    std::lock_guard a(m_total.mutex);
    m_total.poisoned = true;
    std::lock_guard b(m_finished.mutex);
    m_finished.poisoned = true;
    std::lock_guard c(m_last_emit.mutex);
    m_last_emit.poisoned = true;
    std::lock_guard d(m_folder.mutex);
    m_folder.poisoned = true;
}

void register_uninstall_commands(CommandRegistry& registry) {
    add_command(registry, "uninstall_zul", CommandMode::Async, args(),
                [](const CommandContext& ctx) { return uninstall_zul(ctx); });
}

}  // namespace zul::commands
