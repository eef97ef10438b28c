#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/encode/evidence_pass.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/lock_steps.hpp"
#include "core/encode/name_evidence.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/encode/unlock_steps.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/sidecar/sidecar.hpp"
#include "core/volume/folder_volume.hpp"
#include "core/volume/volume.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"
#include "tools/mount_table_platform.hpp"

namespace zul::core::encode::test {
namespace {

using encode::EngineError;
using encode::FolderOpResult;
using platform::FsOp;

constexpr std::uint32_t BOTH_BITS =
    platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::string enc(std::string_view name) {
    return encode_name(name, PIN);
}

class LockUnlockTest : public EngineTest {
  protected:
    // A small tree with the sizes and names that matter to the header flip and the name codec.
    Snapshot make_tree(const fs::path& root, bool with_non_utf8_file = false) {
        write_all(root / "empty.bin", "");
        write_all(root / "one.bin", bytes_of(1, 1));
        write_all(root / "a4095.bin", bytes_of(4095, 2));
        write_all(root / "a4096.bin", bytes_of(4096, 3));
        write_all(root / "a4097.bin", bytes_of(4097, 4));
        write_all(root / "big.bin", bytes_of(70 * 1024, 5));
        write_all(root / (std::string(150, 'L') + ".txt"), bytes_of(10, 6));
        write_all(root / "notes.txt~", bytes_of(300, 7));
        write_all(root / "sub" / "deeper" / "file.txt", bytes_of(5000, 8));
        write_all(root / "sub" / "x", bytes_of(20, 9));
        fs::create_directories(root / "emptydir");
        fs::create_symlink("one.bin", root / "link");
        fs::create_directory_symlink("sub", root / "dirlink");
        if (with_non_utf8_file)
            write_all(root / "bad\xff.txt", bytes_of(50, 10));
        write_all(root / "dir\xfe" / "inner.txt", bytes_of(60, 11));
        return snapshot(root);
    }

    // The locked form of a tree: each UTF-8 component encoded, files with "~" and their header inverted.
    static Snapshot locked_form(const Snapshot& plain, std::int64_t n) {
        Snapshot out;
        for (const auto& [rel, what] : plain) {
            fs::path locked;
            std::vector<std::string> parts;
            for (const auto& part : fs::path(rel))
                parts.push_back(part.string());
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const bool leaf = i + 1 == parts.size();
                const bool utf8 = codec::check_utf8(parts[i]).has_value();
                if (leaf && what.starts_with("L:")) {
                    locked /= parts[i];
                } else if (leaf && what.starts_with("F:")) {
                    locked /= utf8 ? enc(parts[i]) + "~" : parts[i];
                } else {
                    locked /= utf8 ? enc(parts[i]) : parts[i];
                }
            }
            std::string value = what;
            if (what.starts_with("F:") && codec::check_utf8(parts.back())) {
                value = "F:" + inverted(what.substr(2), n);
            }
            out[locked.string()] = value;
        }
        return out;
    }

    FolderOpResult lock(std::int64_t id, const encode::ProgressReporter* reporter = nullptr) {
        auto r = lock_tree(db(), m_platform, id, PIN, reporter);
        if (!r)
            throw std::runtime_error("lock_tree: " + r.error().to_string());
        return *r;
    }
    FolderOpResult unlock(std::int64_t id, const encode::ProgressReporter* reporter = nullptr) {
        auto r = unlock_tree(db(), m_platform, id, PIN, reporter);
        if (!r)
            throw std::runtime_error("unlock_tree: " + r.error().to_string());
        return *r;
    }
};

TEST_F(LockUnlockTest, RoundTripGivesBackEveryNameAndByteAtEachLevel) {
    for (std::int64_t level : {8, 4096, 65536, -1}) {
        SCOPED_TRACE(level);
        const auto root = m_parent / ("tree" + std::to_string(level < 0 ? 0 : level));
        const Snapshot plain = make_tree(root, true);
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), level));
        const auto id = add_folder(root);

        auto locked = lock(id);
        // The file whose name is not UTF-8 stays plain and readable, so the folder cannot read as locked.
        EXPECT_EQ(to_text(locked.status), "partial_failure");
        EXPECT_EQ(locked.failures,
                  (std::vector<FailureRecord>{{platform::path_text(root / "bad\xff.txt"),
                                               std::string(LEFT_PLAIN_NOT_UTF8), "lock", "rename_files"}}));
        EXPECT_EQ(locked.files_total, 12u);
        EXPECT_EQ(locked.files_processed, 11u);  // the file whose name is not UTF-8 is not flipped

        const auto hidden = hidden_root_of(root);
        ASSERT_FALSE(fs::exists(root));
        ASSERT_TRUE(fs::is_directory(hidden));
        EXPECT_EQ(attributes(hidden) & BOTH_BITS, BOTH_BITS);
        Snapshot on_disk = snapshot(hidden);
        ASSERT_EQ(on_disk.erase(".zul-recovery"), 1u);
        EXPECT_EQ(snapshot_diff(on_disk, locked_form(plain, level)), "");
        auto sidecar = sidecar::read_sidecar(m_platform, hidden, PIN);
        ASSERT_TRUE(sidecar) << sidecar.error().to_string();
        EXPECT_EQ(sidecar->original_path, root.string());
        EXPECT_EQ(sidecar->locked_conceal_bytes, level);
        EXPECT_EQ(record(id).status, "partial_failure");
        EXPECT_EQ(record(id).locked_conceal_bytes, level);
        // The evidence of what the lock concealed lasts for as long as the folder is locked.
        EXPECT_TRUE(fs::exists(journal_of(id)));

        auto unlocked = unlock(id);
        EXPECT_EQ(to_text(unlocked.status), "unlocked");
        EXPECT_TRUE(unlocked.failures.empty());
        EXPECT_EQ(unlocked.files_processed, 11u);
        EXPECT_FALSE(fs::exists(hidden));
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
        EXPECT_EQ(attributes(root) & BOTH_BITS, platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        EXPECT_EQ(record(id).status, "unlocked");
        EXPECT_FALSE(fs::exists(journal_of(id)));
    }
}

// A lock and its unlock are no change of the user's: every file keeps its access and modification times
// (its header is written twice) and every folder its modification time (its entries are renamed twice), to
// the nanosecond, also when a relock finishes a lock that ended part-way.
TEST_F(LockUnlockTest, ARoundTripLeavesEveryTimeAsItWas) {
    for (std::int64_t level : {8, 4096, -1}) {
        SCOPED_TRACE(level);
        const auto root = m_parent / ("timed" + std::to_string(level < 0 ? 0 : level));
        const Snapshot plain = make_tree(root, true);
        testing::age_tree(root);
        const testing::TimeSnapshot before = testing::times_of(root, true);
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), level));
        const auto id = add_folder(root);

        // The file whose name is not UTF-8 keeps the folder "partial_failure": the relock is a resumed one.
        ASSERT_EQ(to_text(lock(id).status), "partial_failure");
        ASSERT_EQ(to_text(lock(id).status), "partial_failure");
        ASSERT_EQ(to_text(unlock(id).status), "unlocked");

        EXPECT_EQ(testing::times_diff(testing::times_of(root, true), before), "");
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, ProgressRunsStartedProcessingStageFinished) {
    const auto root = m_parent / "p";
    for (int i = 0; i < 7; ++i)
        write_all(root / ("f" + std::to_string(i)), bytes_of(10, i));
    const auto id = add_folder(root);

    auto check = [&](const ProgressLog& log, bool lock_order) {
        const auto& ev = log.events;
        ASSERT_EQ(ev.size(), 10u);
        std::size_t first_processing = lock_order ? 1 : 2;
        const auto& started = std::get<OperationProgress::Started>(ev[lock_order ? 0 : 1].value);
        EXPECT_EQ(started.total, 7u);
        EXPECT_EQ(std::get<OperationProgress::Stage>(ev[lock_order ? 8 : 0].value).stage, "renaming_folders");
        std::set<std::uint64_t> indexes;
        for (std::size_t i = first_processing; i < first_processing + 7; ++i) {
            const auto& p = std::get<OperationProgress::Processing>(ev[i].value);
            EXPECT_EQ(p.total, 7u);
            indexes.insert(p.index);
        }
        EXPECT_EQ(indexes, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
        const auto& finished = std::get<OperationProgress::Finished>(ev[9].value);
        EXPECT_TRUE(finished.failures.empty());
        for (const auto& e : ev)
            EXPECT_EQ(e.folder_id(), id);
    };
    ProgressLog lock_log;
    encode::ProgressReporter lock_reporter(lock_log);
    lock(id, &lock_reporter);
    check(lock_log, true);

    ProgressLog unlock_log;
    encode::ProgressReporter unlock_reporter(unlock_log);
    unlock(id, &unlock_reporter);
    check(unlock_log, false);
}

TEST_F(LockUnlockTest, RunsLogTheirPhasesUnderTheEngineTarget) {
    const auto root = m_parent / "logged";
    write_all(root / "a.txt", "a");
    write_all(root / "sub" / "b.txt", "b");
    const auto id = add_folder(root);
    log::Capture capture;
    lock(id);
    unlock(id);
    using log::Level;
    const std::vector<std::pair<Level, std::string>> expected{
        {Level::Info,
         fmt::format("[LOCK] Starting lock for folder_id={} path={} conceal_bytes=4096", id, root.string())},
        {Level::Info, "[LOCK] Phase 1: rename_files — 2 files"},
        {Level::Info, "[LOCK] Phase 2: flip_headers — 2 files, 4096 bytes each"},
        {Level::Info, "[LOCK] Phase 2 complete — 2/2 flipped, 0 failures"},
        {Level::Info, "[LOCK] Flip progress: 2/2"},
        {Level::Info, fmt::format("[LOCK] Phase 4: rename_root {}", root.string())},
        {Level::Info, "[LOCK] Phase 5: set_hidden"},
        {Level::Info, fmt::format("[LOCK] Complete folder_id={} status=locked failures=0 files=2/2", id)},
        {Level::Info,
         fmt::format("[PERF][LOCK] folder_id={} external=false files=2 status=locked total_elapsed_ms=", id)},
        {Level::Debug, fmt::format("[LOCK] rename_dir: {}", (root / "sub").string())},
        {Level::Info, fmt::format("[UNLOCK] Phase 2: rename_root {}", root.string())},
        {Level::Info, "[UNLOCK] Phase 4: un-flip + decode — 2 files, 4096 bytes each"},
        {Level::Info, "[UNLOCK] Phase 4 complete — 2/2 un-flipped, 0 failures"},
        {Level::Info, fmt::format("[UNLOCK] Complete folder_id={} status=unlocked failures=0", id)},
    };
    for (const auto& [level, text] : expected)
        EXPECT_TRUE(capture.contains(level, text)) << text;
    // Every line is the engine's own, or the recovery file's.
    for (const auto& record : capture.records()) {
        EXPECT_TRUE(record.target == log::TARGET_ENCODE || record.target == log::TARGET_SIDECAR)
            << record.message;
    }
}

// The backup copy of the manifest is read by nothing: a damaged one is set aside, and the lock goes on.
TEST_F(LockUnlockTest, ADamagedManifestBackupNeverStopsALock) {
    const auto root = m_parent / "bak";
    write_all(root / "a.txt", "a");
    const auto id = add_folder(root);
    const fs::path bak = fs::path(db().path()).parent_path() / "manifest.db.bak";
    write_all(bak, bytes_of(4096, 3));
    log::Capture capture;
    EXPECT_EQ(to_text(lock(id).status), "locked");
    EXPECT_TRUE(capture.contains(
        log::Level::Warn, "[LOCK] The manifest backup " + bak.string() +
                              " could not be opened (file is not a database): set aside as " + bak.string() +
                              ".damaged and made afresh"));
    EXPECT_EQ(read_all(bak.string() + ".damaged"), bytes_of(4096, 3));
}

TEST_F(LockUnlockTest, RunsLogTheirPhasesInTheirOrder) {
    const auto root = m_parent / "ordered";
    write_all(root / "a.txt", "a");
    write_all(root / "sub" / "b.txt", "b");
    const auto id = add_folder(root);
    log::Capture capture;
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    // The engines' own lines at Info level (the per-file progress left out), their times cut off.
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        const std::string& m = record.message;
        const bool engine = m.starts_with("[LOCK] ") || m.starts_with("[UNLOCK] ") || m.starts_with("[PERF]");
        if (record.level != log::Level::Info || !engine || m.find(" progress: ") != std::string::npos)
            continue;
        const auto at = m.find("elapsed_ms=");
        lines.push_back(at == std::string::npos ? m : m.substr(0, at + 11));
    }
    const std::vector<std::string> expected{
        fmt::format("[LOCK] Starting lock for folder_id={} path={} conceal_bytes=4096", id, root.string()),
        fmt::format("[PERF][LOCK] folder_id={} external=false conceal_bytes=4096 start", id),
        "[LOCK] Phase 1: rename_files — 2 files",
        "[LOCK] Phase 1 complete — 0 failures",
        fmt::format("[PERF][LOCK] folder_id={} phase=rename_files files=2 failures=0 elapsed_ms=", id),
        "[LOCK] Phase 2: flip_headers — 2 files, 4096 bytes each",
        "[LOCK] Phase 2 complete — 2/2 flipped, 0 failures",
        fmt::format("[PERF][LOCK] folder_id={} phase=flip_headers files=2 flipped=2 failures=0 elapsed_ms=",
                    id),
        "[LOCK] Phase 3: rename_dirs",
        "[LOCK] Phase 3 complete",
        fmt::format("[PERF][LOCK] folder_id={} phase=rename_dirs elapsed_ms=", id),
        fmt::format("[LOCK] Phase 4: rename_root {}", root.string()),
        "[LOCK] Phase 5: set_hidden",
        fmt::format("[LOCK] Complete folder_id={} status=locked failures=0 files=2/2", id),
        fmt::format("[PERF][LOCK] folder_id={} phase=root_and_hidden elapsed_ms=", id),
        fmt::format("[PERF][LOCK] folder_id={} external=false files=2 status=locked total_elapsed_ms=", id),
        fmt::format("[UNLOCK] Starting unlock for folder_id={} conceal_bytes=4096", id),
        fmt::format("[PERF][UNLOCK] folder_id={} external=false conceal_bytes=4096 start", id),
        "[UNLOCK] Phase 1: remove_hidden",
        fmt::format("[UNLOCK] Phase 2: rename_root {}", root.string()),
        fmt::format("[PERF][UNLOCK] folder_id={} phase=root_and_hidden elapsed_ms=", id),
        "[UNLOCK] Phase 3: rename_dirs",
        "[UNLOCK] Phase 3 complete",
        fmt::format("[PERF][UNLOCK] folder_id={} phase=rename_dirs elapsed_ms=", id),
        "[UNLOCK] Phase 4: un-flip + decode — 2 files, 4096 bytes each",
        "[UNLOCK] Phase 4 complete — 2/2 un-flipped, 0 failures",
        fmt::format(
            "[PERF][UNLOCK] folder_id={} phase=unflip_and_decode files=2 flipped=2 failures=0 elapsed_ms=",
            id),
        fmt::format("[UNLOCK] Complete folder_id={} status=unlocked failures=0", id),
        fmt::format("[PERF][UNLOCK] folder_id={} external=false files=2 status=unlocked total_elapsed_ms=",
                    id),
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(LockUnlockTest, AnEmptyFolderLocksCleanly) {
    const auto root = m_tmp.make_dir("user/empty");
    const auto id = add_folder(root);
    ProgressLog log;
    encode::ProgressReporter reporter(log);
    auto r = lock(id, &reporter);
    EXPECT_EQ(to_text(r.status), "locked");
    EXPECT_EQ(r.files_total, 0u);
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(std::get<OperationProgress::Started>(log.events[0].value).total, 0u);
    EXPECT_TRUE(fs::exists(hidden_root_of(root) / ".zul-recovery"));
}

TEST_F(LockUnlockTest, AWrongPinIsRefusedBeforeAnythingIsTouched) {
    const auto root = m_parent / "w";
    const Snapshot plain = make_tree(root);
    const auto id = add_folder(root);
    ASSERT_TRUE(manifest::store_pin(db(), PIN));
    ProgressLog log;
    encode::ProgressReporter reporter(log);
    m_platform.reset();
    auto r = lock_tree(db(), m_platform, id, "1111", &reporter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineError::WrongPin>());
    EXPECT_EQ(r.error().to_string(), "wrong PIN");
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(m_platform.calls().size(), 0u);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");

    ASSERT_EQ(to_text(lock(id).status), "locked");
    auto u = unlock_tree(db(), m_platform, id, "1111", &reporter);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().is<EngineError::WrongPin>());
    EXPECT_TRUE(log.events.empty());
}

TEST_F(LockUnlockTest, AFolderWhoseIdentityCannotBeReadIsRefusedBeforeAnythingIsTouched) {
    // The evidence of a run is kept under the root's identity: without it nothing may be concealed.
    const auto root = m_parent / "noid";
    write_all(root / "a.txt", bytes_of(100, 1));
    const auto id = add_folder(root);
    m_platform.fail(FsOp::FileIndex, 1, EIO, 1);
    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "IO error: Could not read the identity of " + root.string() +
                                         ": Input/output error (os error 5)");
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(read_all(root / "a.txt"), bytes_of(100, 1));

    m_platform.reset();
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::FileIndex, 1, EIO, 1);
    auto u = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(u);
    EXPECT_EQ(record(id).status, "locked");
    EXPECT_TRUE(fs::exists(hidden_root_of(root) / (enc("a.txt") + "~")));
}

TEST_F(LockUnlockTest, EachEngineRefusesTheStatusesItCannotStartFrom) {
    const auto root = m_tmp.make_dir("user/s");
    const auto id = add_folder(root);
    for (const char* status : {"locked", "locking", "unlocking", "recovery_required"}) {
        ASSERT_TRUE(manifest::set_status(db(), id, status));
        auto r = lock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("IO error: Cannot lock folder {} — status is '{}', expected "
                              "'unlocked'",
                              id, status));
    }
    for (const char* status : {"unlocked", "locking", "unlocking", "recovery_required"}) {
        ASSERT_TRUE(manifest::set_status(db(), id, status));
        auto r = unlock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("Folder {} is not in locked state", id));
    }
    ASSERT_TRUE(manifest::set_status(db(), id, "locked"));
    auto r = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format(
            "IO error: Folder {} has no locked_conceal_bytes recorded. Cannot safely unlock — byte count "
            "mismatch would corrupt files.",
            id));
    EXPECT_EQ(lock_tree(db(), m_platform, 999, PIN).error().to_string(), "Folder not found in manifest: 999");

    // Found at neither place: nothing changes.
    ASSERT_TRUE(manifest::set_locked_conceal_bytes(db(), id, 8));
    fs::remove(root);
    r = unlock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("IO error: Folder not found at {} or {}", root.string(),
                                                 hidden_root_of(root).string()));
    EXPECT_EQ(record(id).status, "locked");
}

TEST_F(LockUnlockTest, ARenamedFolderIsFollowedByItsIdentityAndAMovedOneIsReported) {
    const auto root = m_parent / "before";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    fs::rename(root, m_parent / "after");
    ASSERT_EQ(to_text(lock(id).status), "locked");
    EXPECT_EQ(record(id).original_path, (m_parent / "after").string());
    auto sidecar = sidecar::read_sidecar(m_platform, hidden_root_of(m_parent / "after"), PIN);
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->original_path, root.string());  // as the record held it when the run began

    const auto other = m_parent / "other";
    write_all(other / "g.txt", "g");
    const auto id2 = add_folder(other);
    fs::create_directories(m_tmp / "elsewhere");
    fs::rename(other, m_tmp / "elsewhere" / "other");
    auto r = lock_tree(db(), m_platform, id2, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format(
            "IO error: This folder seems to have been moved or deleted (expected at {}). Try Settings → "
            "Troubleshooting → \"Missing a folder after a crash?\" to recover it.",
            other.string()));
}

TEST_F(LockUnlockTest, InjectedFailuresBecomeRecordsAndTheFolderStaysRecoverable) {
    const auto root = m_parent / "faults";
    const Snapshot plain = make_tree(root);
    const auto id = add_folder(root);
    // One file can never enter the window; one folder can never be listed.
    const std::string stuck = enc("a4096.bin");
    m_platform.fail(FsOp::Rename, 1, EACCES, 1000, stuck + "~~");
    m_platform.fail(FsOp::List, 1, EACCES, 1000, "/emptydir");

    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    const std::string denied = "Permission denied (os error 13)";
    const auto emptydir = root / "emptydir";
    const std::vector<FailureRecord> expected{
        {emptydir.string(),
         "File walk failed: IO error for operation on " + emptydir.string() + ": " + denied, "lock",
         "walk_files"},
        {(root / stuck).string(), "dirty rename: " + denied, "lock", "flip_headers"},
        {emptydir.string(), "Directory read failed: " + denied, "LOCK", "rename_dirs"},
    };
    EXPECT_EQ(r.failures, expected);
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_EQ(record(id).failure_count, 3);
    auto stored = manifest::list_failures(db(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, expected);

    // The root is hidden even so, and carries a recovery file a lost manifest can be rebuilt from.
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(attributes(hidden) & BOTH_BITS, BOTH_BITS);
    EXPECT_TRUE(sidecar::read_sidecar(m_platform, hidden, PIN));
    EXPECT_EQ(read_all(hidden / stuck), plain.at("a4096.bin").substr(2));  // never flipped
    EXPECT_TRUE(fs::is_directory(hidden / "emptydir"));
    EXPECT_TRUE(fs::exists(journal_of(id)));  // kept: the run did not end cleanly

    m_platform.reset();
    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "unlocked") << (u.failures.empty() ? "" : u.failures[0].reason);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    EXPECT_FALSE(fs::exists(root / ".zul-recovery"));
}

TEST_F(LockUnlockTest, NamesAndEvidenceAreFlushedOncePerBatchAndBeforeTheirRenames) {
    const auto root = m_parent / "batch";
    for (int i = 0; i < 30; ++i)
        write_all(root / ("f" + std::to_string(i)), bytes_of(50, i));
    write_all(root / "sub" / "inner", "i");
    const auto id = add_folder(root);
    m_platform.reset();
    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto calls = m_platform.calls();
    // The folders' times are flushed before anything changes; then each pass of renames (file names,
    // headers, directory names) flushes its journal records once, before its first rename.
    std::vector<std::ptrdiff_t> flushes;
    std::ptrdiff_t first_name = -1, first_window = -1, first_dir = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (c.op == FsOp::Sync && c.path.ends_with(".log"))
            flushes.push_back(at);
        if (c.op != FsOp::Rename)
            continue;
        if (c.path2.ends_with("~~")) {
            if (first_window < 0)
                first_window = at;
        } else if (c.path.ends_with("/sub")) {
            first_dir = at;
        } else if (first_name < 0) {
            first_name = at;
        }
    }
    ASSERT_EQ(flushes.size(), 4u);
    ASSERT_GE(first_name, 0);
    ASSERT_GE(first_window, 0);
    ASSERT_GE(first_dir, 0);
    EXPECT_LT(flushes[0], flushes[1]);
    EXPECT_LT(flushes[1], first_name);
    EXPECT_LT(flushes[2], first_window);
    EXPECT_LT(flushes[3], first_dir);
    EXPECT_GT(flushes[2], first_name);
    EXPECT_GT(flushes[3], first_window);
    auto index = FlipEvidenceIndex::load(m_platform, journal_of(id));
    ASSERT_TRUE(index);
    // The root and "sub", and each of the 31 files, whose time before its header write goes with its
    // evidence.
    EXPECT_EQ(index->time_count(), 2u + 31u);
}

TEST_F(LockUnlockTest, AFailedJournalWriteLeavesTheFilesUntouched) {
    struct Case {
        // Of the journal file: 1 the folder times, 2 the file names, 3 the header evidence.
        int failing_flush;
        int failing_flushes;
        std::string reason;  // empty: the lock ends cleanly
        bool renamed;
    };
    const Case cases[] = {
        // A folder time not on record costs only that time stamp.
        {1, 1, "", true},
        {2, 1000, "name journal: Input/output error (os error 5)", false},
        {3, 1000, "flip evidence: Input/output error (os error 5)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_flush);
        const auto root = m_parent / ("j" + std::to_string(c.failing_flush));
        write_all(root / "a.txt", bytes_of(100, 1));
        write_all(root / "b.txt", bytes_of(100, 2));
        const auto id = add_folder(root);
        m_platform.reset();
        m_platform.fail(FsOp::Sync, c.failing_flush, EIO, c.failing_flushes, ".log");
        auto r = lock(id);
        if (c.reason.empty()) {
            EXPECT_EQ(to_text(r.status), "locked");
            EXPECT_TRUE(r.failures.empty());
        } else {
            EXPECT_EQ(to_text(r.status), "partial_failure");
            ASSERT_EQ(r.failures.size(), 2u);
            for (const auto& f : r.failures)
                EXPECT_EQ(f.reason, c.reason);
        }
        // Neither renamed without its name on record, nor flipped without its evidence.
        const auto hidden = hidden_root_of(root);
        const auto a = hidden / (c.renamed ? enc("a.txt") : "a.txt");
        const auto b = hidden / (c.renamed ? enc("b.txt") : "b.txt");
        if (c.reason.empty()) {
            EXPECT_EQ(read_all(fs::path(a.string() + "~")), inverted(bytes_of(100, 1), 4096));
        } else {
            EXPECT_EQ(read_all(a), bytes_of(100, 1));
            EXPECT_EQ(read_all(b), bytes_of(100, 2));
        }
        m_platform.reset();
        EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        EXPECT_EQ(read_all(root / "a.txt"), bytes_of(100, 1));
    }
}

TEST_F(LockUnlockTest, ALockFromUnlockedEncodesNamesThatHappenToDecode) {
    // Short plain names decode with a PIN surprisingly often; left plain at lock they would be renamed
    // to garbage at unlock.
    std::vector<std::string> decodable;
    for (const char* candidate :
         {"src", "img", "new", "docs", "test", "data", "lib", "bin", "tmp", "out", "doc",
          "app", "web", "api", "cfg",  "log",  "raw",  "old", "mod", "pkg", "ui"}) {
        if (is_already_encoded(candidate, PIN))
            decodable.push_back(candidate);
    }
    for (auto& name : names_that_decode(4)) {
        if (decodable.size() < 4)
            decodable.push_back(std::move(name));
    }
    ASSERT_GE(decodable.size(), 2u);
    const auto root = m_parent / "m1";
    write_all(root / decodable[0], bytes_of(100, 1));
    write_all(root / decodable[1] / decodable[0], bytes_of(100, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / (enc(decodable[0]) + "~")), inverted(bytes_of(100, 1), 4096));
    EXPECT_TRUE(fs::exists(hidden / enc(decodable[1]) / (enc(decodable[0]) + "~")));
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, AFileWhoseRenameFailedIsNeverFlipped) {
    // A plain "~" name over inverted bytes could not be told from the user's own "notes.txt~".
    for (const LockMode mode : {LockMode::Fresh, LockMode::Resume}) {
        SCOPED_TRACE(mode == LockMode::Fresh ? "fresh" : "resume");
        const auto root = m_parent / (mode == LockMode::Fresh ? "m2f" : "m2r");
        const std::string content = bytes_of(5000, 3);
        write_all(root / "notes.txt~", content);
        write_all(root / "other.txt", content);
        const auto id = add_folder(root);
        if (mode == LockMode::Resume) {
            ASSERT_TRUE(manifest::set_status(db(), id, "partial_failure"));
        }
        m_platform.reset();
        m_platform.fail(FsOp::Rename, 1, EACCES, 1000, enc("notes.txt~"));

        auto r = lock(id);
        EXPECT_EQ(to_text(r.status), "partial_failure");
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_EQ(r.failures[0].phase, "rename_files");
        const auto hidden = hidden_root_of(root);
        EXPECT_EQ(read_all(hidden / "notes.txt~"), content);
        EXPECT_EQ(read_all(hidden / (enc("other.txt") + "~")), inverted(content, 4096));

        m_platform.reset();
        EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        EXPECT_EQ(read_all(root / "notes.txt~"), content);
        EXPECT_EQ(read_all(root / "other.txt"), content);
    }
}

TEST_F(LockUnlockTest, TheFolderIsFlushedToDiskBeforeItsNamesAndStatusCanOutrunItsBytes) {
    auto is_change = [](const platform::FsOp op) {
        return op == FsOp::Rename || op == FsOp::Write || op == FsOp::Unlink;
    };
    struct Case {
        const char* what;
        bool locking;
        int failing_flush;  // 0: none
        const char* status;
    };
    const Case cases[] = {
        {"lock", true, 0, "locked"},
        {"unlock", false, 0, "unlocked"},
        {"lock, its flush failing", true, 1, "partial_failure"},
        {"unlock, its last flush failing", false, 2, "partial_failure"},
        {"unlock, the flush of restored headers failing", false, 1, "partial_failure"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("flush" + std::to_string(n++));
        write_all(root / "f.txt", bytes_of(100, 4));
        const auto id = add_folder(root);
        const auto hidden = hidden_root_of(root);
        m_platform.reset();
        if (!c.locking) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        m_platform.reset();
        if (c.failing_flush > 0)
            m_platform.fail(FsOp::SyncFs, c.failing_flush, EIO, 1000);
        auto r = c.locking ? lock(id) : unlock(id);
        EXPECT_EQ(to_text(r.status), c.status);
        const auto calls = m_platform.calls();
        std::vector<std::size_t> flushes;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op == FsOp::SyncFs)
                flushes.push_back(i);
        }
        ASSERT_FALSE(flushes.empty());
        // After the last flush only the journal may still change (it goes once the bytes are on the device);
        // an unlock flushes its restored headers before any file leaves the window, too.
        for (std::size_t i = flushes.back() + 1; i < calls.size(); ++i) {
            if (is_change(calls[i].op)) {
                EXPECT_TRUE(calls[i].path.ends_with(".log")) << calls[i].path;
            }
        }
        if (!c.locking) {
            std::size_t window_exit = 0;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (calls[i].op == FsOp::Rename && calls[i].path.ends_with("~~") && !calls[i].failed)
                    window_exit = i;
            }
            if (window_exit > 0) {
                EXPECT_LT(flushes.front(), window_exit);
            }
        }
        if (c.failing_flush == 0) {
            EXPECT_EQ(fs::exists(journal_of(id)), c.locking);  // a locked folder keeps its evidence
            continue;
        }
        EXPECT_TRUE(fs::exists(journal_of(id)));  // kept: the bytes may not be on the device
        ASSERT_FALSE(r.failures.empty());
        const auto& f = r.failures.back();
        EXPECT_EQ(f.reason, "Failed to flush to disk: Input/output error (os error 5)");
        if (c.locking || c.failing_flush == 2) {
            EXPECT_EQ(f.phase, "flush");
            EXPECT_EQ(f.path, (c.locking ? hidden : root).string());
        } else {
            // The file went back as it entered the window.
            EXPECT_EQ(r.failures.front(),
                      (FailureRecord{(root / (enc("f.txt") + "~")).string(),
                                     "Failed to flush to disk: Input/output error (os error 5)", "unlock",
                                     "flip_headers"}));
            EXPECT_EQ(read_all(root / (enc("f.txt") + "~")), inverted(bytes_of(100, 4), 4096));
        }
        m_platform.reset();
        if (record(id).status != "unlocked") {
            EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        }
        EXPECT_EQ(read_all(root / "f.txt"), bytes_of(100, 4));
    }
}

TEST_F(LockUnlockTest, AHeaderIsWrittenOnlyBetweenTwoFlushesInsideTheWindow) {
    // A power cut keeps or loses each change no flush covered on its own.  A header written before the
    // rename into the window is on the disk could come back under a name that says the other way round,
    // and so could one that leaves the window before its header is on the disk.  A flush that fails keeps
    // the file where its name and evidence still tell (the unlock's own retry then restores it alone).
    struct Case {
        const char* what;
        bool locking;
        int failing_flush;  // 0: none
        const char* status;
    };
    const Case cases[] = {
        {"lock", true, 0, "locked"},
        {"unlock", false, 0, "unlocked"},
        {"lock, the flush of its entries into the window failing", true, 1, "partial_failure"},
        {"lock, the flush of its headers failing", true, 2, "partial_failure"},
        {"unlock, the flush of its entries into the window failing", false, 1, "unlocked"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("window" + std::to_string(n++));
        write_all(root / "a.bin", bytes_of(5000, 7));
        write_all(root / "sub" / "b.bin", bytes_of(300, 8));
        const Snapshot plain = snapshot(root);
        const auto id = add_folder(root);
        m_platform.reset();
        if (!c.locking) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        m_platform.reset();
        if (c.failing_flush > 0)
            m_platform.fail(FsOp::SyncFs, c.failing_flush, EIO);
        auto r = c.locking ? lock(id) : unlock(id);
        EXPECT_EQ(to_text(r.status), c.status);
        if (c.failing_flush == 0) {
            const auto calls = m_platform.calls();
            int headers = 0;
            for (std::size_t w = 0; w < calls.size(); ++w) {
                if (calls[w].op != FsOp::Write || !calls[w].path.ends_with("~~"))
                    continue;
                ++headers;
                const std::string& dirty = calls[w].path;
                auto flush_between = [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from + 1; i < to; ++i) {
                        if (calls[i].op == FsOp::SyncFs)
                            return true;
                    }
                    return false;
                };
                std::optional<std::size_t> entered;
                std::optional<std::size_t> left;
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    if (calls[i].op != FsOp::Rename)
                        continue;
                    if (i < w && calls[i].path2 == dirty)
                        entered = i;
                    if (i > w && calls[i].path == dirty && !left)
                        left = i;
                }
                ASSERT_TRUE(entered && left) << dirty;
                EXPECT_TRUE(flush_between(*entered, w))
                    << dirty << ": header written before its entry was flushed";
                EXPECT_TRUE(flush_between(w, *left))
                    << dirty << ": left the window before its header was flushed";
            }
            EXPECT_EQ(headers, 2);
        } else if (c.locking) {
            ASSERT_FALSE(r.failures.empty());
            for (const auto& f : r.failures) {
                if (f.phase == "flip_headers") {
                    EXPECT_EQ(f.reason, "Failed to flush to disk: Input/output error (os error 5)");
                }
            }
            EXPECT_EQ(std::ranges::count(r.failures, std::string("flip_headers"), &FailureRecord::phase), 2);
            // Left in the window, where the evidence tells which way each header is.
            m_platform.reset();
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        m_platform.reset();
        if (record(id).status != "unlocked") {
            EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        }
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

// Every rename, write and flush of the file system made through it, with the clock readings of its start
// and end, so a test can tell a flush that ran beside a step from one that ran after it.
class StepClockPlatform : public testing::FaultPlatform {
  public:
    struct Event {
        FsOp op;
        std::string path;  // of the descriptor, for a write or a flush
        std::string path2;
        int start = 0, end = 0;
        bool ok = false;
    };
    using FaultPlatform::FaultPlatform;

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        return timed(FsOp::Rename, from.native(), to.native(),
                     [&] { return FaultPlatform::rename_noreplace(from, to); });
    }
    platform::IoStatus rename_replace(const platform::Path& from, const platform::Path& to) override {
        return timed(FsOp::Rename, from.native(), to.native(),
                     [&] { return FaultPlatform::rename_replace(from, to); });
    }
    platform::IoResult<int> open_file(const platform::Path& path, const platform::OpenMode& mode) override {
        auto fd = FaultPlatform::open_file(path, mode);
        if (fd) {
            std::lock_guard lock(m_mutex);
            m_paths[*fd] = path.native();
        }
        return fd;
    }
    void close_file(int fd) override {
        {
            std::lock_guard lock(m_mutex);
            m_paths.erase(fd);
        }
        FaultPlatform::close_file(fd);
    }
    platform::IoResult<std::size_t> write_at(int fd, std::span<const std::byte> buf,
                                             std::uint64_t offset) override {
        return timed(FsOp::Write, path_of(fd), {}, [&] { return FaultPlatform::write_at(fd, buf, offset); });
    }
    platform::IoStatus sync_file(int fd) override {
        return timed(FsOp::Sync, path_of(fd), {}, [&] { return FaultPlatform::sync_file(fd); });
    }
    platform::IoStatus sync_filesystem(int fd) override {
        return timed(FsOp::SyncFs, path_of(fd), {}, [&] { return FaultPlatform::sync_filesystem(fd); });
    }

  private:
    std::string path_of(int fd) const {
        std::lock_guard lock(m_mutex);
        auto it = m_paths.find(fd);
        return it == m_paths.end() ? std::string() : it->second;
    }
    template <typename Call>
    std::invoke_result_t<Call&> timed(FsOp op, std::string path, std::string path2, Call&& call) {
        Event e{op, std::move(path), std::move(path2), ++m_clock};
        auto result = call();
        e.end = ++m_clock;
        e.ok = result.has_value();
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(e));
        return result;
    }

    mutable std::mutex m_mutex;
    std::atomic<int> m_clock{0};
    std::map<int, std::string> m_paths;
    std::vector<Event> m_events;
};

TEST_F(LockUnlockTest, AFlushFailingInTheMiddleOfManyBatchesLeavesEachFileDoneOrTold) {
    // Batches of three files take the window a few files at a time, with flushes in flight beside
    // every step.  A header is inverted only once a flush that started after its rename into the window
    // has returned, a file leaves only once its header has been flushed after it was written, and a
    // flush that fails part-way leaves every file either done or where its evidence tells.
    struct Restore {
        ~Restore() { EvidenceBatchForTests::set(0); }
    } restore;
    EvidenceBatchForTests::set(3);
    struct Case {
        const char* what;
        bool locking;
        int failing_flush;  // 0: none
    };
    const Case cases[] = {
        {"lock", true, 0},
        {"lock, a flush in the middle failing", true, 6},
        {"unlock", false, 0},
        {"unlock, a flush in the middle failing", false, 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("batches" + std::to_string(n++));
        for (int i = 0; i < 30; ++i)
            write_all(root / (i % 2 == 0 ? "" : "sub") / ("f" + std::to_string(i) + ".bin"),
                      bytes_of(5000, i));
        const Snapshot plain = snapshot(root);
        const auto id = add_folder(root);
        if (!c.locking) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        StepClockPlatform platform(m_platform);
        if (c.failing_flush > 0)
            platform.fail(FsOp::SyncFs, c.failing_flush, EIO);
        auto r = c.locking ? lock_tree(db(), platform, id, PIN) : unlock_tree(db(), platform, id, PIN);
        ASSERT_TRUE(r);
        const auto events = platform.events();
        // True when a flush that succeeded started after `after` and returned before `before`: of the file
        // system, or of `file` alone (a retry of one file flushes the file and its folder).
        auto flushed_between = [&](int after, int before, const std::string& file) {
            return std::ranges::any_of(events, [&](const StepClockPlatform::Event& e) {
                return e.ok && e.start > after && e.end < before &&
                       (e.op == FsOp::SyncFs || (e.op == FsOp::Sync && e.path == file));
            });
        };
        auto is_entry = [](const StepClockPlatform::Event& e) {
            return e.op == FsOp::Rename && e.ok && e.path2.ends_with("~~");
        };
        int windowed = 0;
        for (const auto& entered : events) {
            if (!is_entry(entered))
                continue;
            ++windowed;
            const std::string& dirty = entered.path2;
            std::optional<StepClockPlatform::Event> header, header_last;
            for (const auto& e : events) {
                if (e.op == FsOp::Write && e.path == dirty && e.start > entered.end) {
                    if (!header)
                        header = e;
                    header_last = e;
                }
                if (e.op == FsOp::Rename && e.path == dirty && e.start > entered.end) {
                    if (header_last) {
                        EXPECT_TRUE(flushed_between(header_last->end, e.start, dirty))
                            << dirty << " left the window before its header was flushed";
                    }
                    break;
                }
            }
            if (header) {
                EXPECT_TRUE(
                    flushed_between(entered.end, header->start, fs::path(dirty).parent_path().string()))
                    << dirty << ": header written before its rename into the window was flushed";
            }
        }
        EXPECT_GE(windowed, 30);
        if (c.failing_flush > 0) {
            // The flush failed with files entering the window before and after it.
            const auto failed = std::ranges::find_if(
                events, [](const StepClockPlatform::Event& e) { return e.op == FsOp::SyncFs && !e.ok; });
            ASSERT_NE(failed, events.end());
            EXPECT_TRUE(std::ranges::any_of(
                events, [&](const auto& e) { return is_entry(e) && e.end < failed->start; }));
            EXPECT_TRUE(std::ranges::any_of(
                events, [&](const auto& e) { return is_entry(e) && e.start > failed->end; }));
            // The files it was to cover are recorded (an unlock's retry may restore them at once).
            if (c.locking) {
                EXPECT_TRUE(std::ranges::any_of(r->failures, [](const FailureRecord& f) {
                    return f.phase == "flip_headers" &&
                           f.reason == "Failed to flush to disk: Input/output error (os error 5)";
                }));
            }
        }
        m_platform.reset();
        if (c.locking && c.failing_flush > 0) {
            // What the failed flush left in the window is finished by its evidence.
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        if (record(id).status != "unlocked") {
            EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        }
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, AFileTakenBackOutOfTheWindowHasItsHeaderOnTheDiskFirst) {
    // The rename out of the window fails, in the pass and in its retry, so the lock inverts the header
    // back and takes the file out.  The power then goes before any later flush (the last one fails): the
    // name may reach the disk without the header's second write, and must not.
    const auto root = m_parent / "rollback";
    const std::string content = bytes_of(5000, 12);
    write_all(root / "memo.txt", content);
    const auto id = add_folder(root);
    m_tmp.make_dir("stash");
    m_platform.reset();
    m_platform.model_power_loss(testing::PowerLoss::Contents, m_tmp / "stash");
    // The file's name, into the window, out of it (3), back, the retry into the window, out of it (6).
    m_platform.fail(FsOp::Rename, 3, EACCES);
    m_platform.fail(FsOp::Rename, 6, EACCES);
    m_platform.fail(FsOp::SyncFs, 3, EIO, 100);  // the window's two flushes go through, the last fails
    EXPECT_EQ(to_text(lock(id).status), "partial_failure");
    const auto cut = m_platform.cut_power();
    EXPECT_EQ(cut.error, "");
    const auto file = hidden_root_of(root) / enc("memo.txt");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(read_all(file) == content) << "a name outside the window over an inverted header";

    m_platform.reset();
    EXPECT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_TRUE(read_all(root / "memo.txt") == content) << "the file came back inverted";
}

TEST_F(LockUnlockTest, ANameThatHappensToDecodeButWasNeverEncodedKeepsItsName) {
    // A plain name decodes to a plausible one with some PINs; when its rename failed at lock, neither the
    // unlock nor a relock may take it for an encoded name.
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    for (const bool relock : {false, true}) {
        SCOPED_TRACE(relock ? "relocked before the unlock" : "unlocked");
        const auto root = m_parent / (relock ? "never-relocked" : "never");
        write_all(root / decodable[0], bytes_of(100, 5));
        write_all(root / (decodable[0] + "~"), bytes_of(5000, 9));  // a "~" name whose stem decodes
        write_all(root / decodable[1] / "inner.txt", bytes_of(100, 6));
        const Snapshot plain = snapshot(root);
        const auto id = add_folder(root);
        m_platform.reset();
        for (const auto& name : {decodable[0], decodable[0] + "~", decodable[1]})
            m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/" + enc(name));
        EXPECT_EQ(to_text(lock(id).status), "partial_failure");

        m_platform.reset();
        if (relock) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
            const auto hidden = hidden_root_of(root);
            EXPECT_EQ(read_all(hidden / (enc(decodable[0] + "~") + "~")), inverted(bytes_of(5000, 9), 4096));
            EXPECT_TRUE(fs::is_directory(hidden / enc(decodable[1])));
        }
        auto u = unlock(id);
        EXPECT_EQ(to_text(u.status), "unlocked") << (u.failures.empty() ? "" : u.failures[0].reason);
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, EntriesTheLockNeverConcealedComeOutOfTheHiddenRootAsTheyWent) {
    // With the PIN 1234 "book", "code", "dogs" and "atk" decode to other plausible names.  Put into the
    // hidden root of a locked folder (copied there by the user, or written while a lock ran), they are the
    // user's: no record of the lock names them, so the unlock and a relock give back their names and bytes.
    constexpr std::string_view pin = "1234";
    for (const std::string_view name : {"book", "code", "dogs", "atk"})
        ASSERT_TRUE(is_already_encoded(name, pin)) << name;
    struct Case {
        const char* name;
        bool empty;    // the lock had nothing to conceal (so it recorded no name)
        bool partial;  // the folder was left "partial_failure" with its root hidden before the entries came
    };
    for (const Case& c :
         {Case{"locked", false, false}, Case{"empty", true, false}, Case{"partial", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto root = m_parent / (std::string("shelf-") + c.name);
        fs::create_directories(root);
        if (!c.empty) {
            write_all(root / "a.txt", bytes_of(5000, 1));
            write_all(root / "sub" / "b.txt", bytes_of(6000, 2));
            write_all(root / "held.txt", bytes_of(10, 3));
        }
        Snapshot want = snapshot(root);
        const auto id = add_folder(root);
        m_platform.reset();
        if (c.partial)
            m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/" + encode_name("held.txt", pin));
        auto locked = lock_tree(db(), m_platform, id, pin);
        ASSERT_TRUE(locked) << locked.error().to_string();
        ASSERT_EQ(to_text(locked->status), c.partial ? "partial_failure" : "locked");
        m_platform.reset();

        const auto hidden = root.parent_path() / codec::hidden_root_name(root.filename().string(), pin);
        ASSERT_TRUE(fs::is_directory(hidden));
        const std::pair<std::string, std::string> theirs[] = {
            {"book", bytes_of(5000, 11)},
            {"code", bytes_of(300, 12)},
            {"dogs", bytes_of(5000, 13)},
            {"dogs~", bytes_of(5000, 14)},
            {"code~~", bytes_of(5000, 15)},
            {"atk/readme.txt", bytes_of(40, 16)},
            {encode_name("sub", pin) + "/book", bytes_of(5000, 17)},
        };
        for (const auto& [rel, bytes] : theirs) {
            if (c.empty && rel.starts_with(encode_name("sub", pin)))
                continue;
            write_all(hidden / rel, bytes);
            const std::string plain_rel = rel.starts_with(encode_name("sub", pin)) ? "sub/book" : rel;
            want[plain_rel] = "F:" + bytes;
        }
        want["atk"] = "D";

        if (c.partial) {
            // A relock of the hidden root conceals them as the user's plain files they are.
            auto again = lock_tree(db(), m_platform, id, pin);
            ASSERT_TRUE(again) << again.error().to_string();
            EXPECT_EQ(to_text(again->status), "locked");
            EXPECT_EQ(read_all(hidden / (encode_name("book", pin) + "~")),
                      inverted(bytes_of(5000, 11), 4096));
            EXPECT_EQ(read_all(hidden / (encode_name("dogs~", pin) + "~")),
                      inverted(bytes_of(5000, 14), 4096));
            EXPECT_TRUE(fs::is_directory(hidden / encode_name("atk", pin)));
        }
        auto u = unlock_tree(db(), m_platform, id, pin, nullptr);
        ASSERT_TRUE(u) << u.error().to_string();
        EXPECT_EQ(to_text(u->status), "unlocked") << (u->failures.empty() ? "" : u->failures[0].reason);
        EXPECT_EQ(snapshot_diff(snapshot(root), want), "");
    }
}

TEST_F(LockUnlockTest, AHiddenRootWhoseRecordsAreGoneIsStillBroughtBackByTheShapeOfItsNames) {
    // The data folder was lost (or the folder came back by its recovery file): with no journal at all the
    // unlock goes by the names' shape, and the folder still comes back whole.
    const auto root = m_parent / "no-records";
    write_all(root / "a.txt", bytes_of(5000, 1));
    write_all(root / "sub" / "b", bytes_of(6000, 2));
    write_all(root / "sub" / "c~", bytes_of(100, 3));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_TRUE(fs::remove(journal_of(id)));
    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "unlocked") << (u.failures.empty() ? "" : u.failures[0].reason);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, AnUnreadableDirectoryIsRecordedWhereTheUnlockLeavesIt) {
    const auto root = m_parent / "unread";
    write_all(root / "outer" / "inner" / "f.txt", "f");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    // Read while the root still has its hidden name, recorded under the name the root gets back.
    m_platform.fail(FsOp::List, 1, EIO, 1000, "/" + enc("inner"));
    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_FALSE(r.failures.empty());
    EXPECT_EQ(r.failures[0], (FailureRecord{(root / "outer" / enc("inner")).string(),
                                            "Directory read failed: Input/output error (os error 5)",
                                            "UNLOCK", "rename_dirs"}));
}

TEST_F(LockUnlockTest, AFileWithMoreThanOneNameIsLeftAsItIs) {
    // Flipped through one name, it would change under the other; two names in the folder would flip it twice.
    const auto root = m_parent / "links";
    const std::string content = bytes_of(5000, 12);
    write_all(root / "a.bin", content);
    fs::create_directories(root / "sub");
    fs::create_hard_link(root / "a.bin", root / "sub" / "b.bin");
    write_all(m_parent / "outside.bin", content);
    fs::create_hard_link(m_parent / "outside.bin", root / "c.bin");
    write_all(root / "plain.txt", "p");
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    std::set<std::string> reasons;
    for (const auto& f : r.failures)
        reasons.insert(f.reason);
    EXPECT_EQ(r.failures.size(), 3u);
    EXPECT_EQ(reasons, (std::set<std::string>{"File has 2 hard links: left as it is"}));
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / "a.bin"), content);
    EXPECT_EQ(read_all(m_parent / "outside.bin"), content);
    EXPECT_EQ(read_all(hidden / (enc("plain.txt") + "~")), inverted("p", 4096));

    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

// Throws from the rename of any path holding `marker`, as a library call deep inside a step might.
class ThrowingPlatform : public testing::FaultPlatform {
  public:
    ThrowingPlatform(platform::Platform& inner, std::string marker)
        : FaultPlatform(inner), m_marker(std::move(marker)) {}
    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        if (to.native().find(m_marker) != std::string::npos)
            throw std::runtime_error("out of luck");
        return FaultPlatform::rename_noreplace(from, to);
    }

  private:
    std::string m_marker;
};

TEST_F(LockUnlockTest, AStepThatThrowsLeavesARecordAndNeverAPlainNameOverInvertedBytes) {
    struct Case {
        const char* what;
        std::string marker;  // of the rename that throws
        bool locking;
    };
    const Case cases[] = {
        {"the lock's file rename", enc("victim.txt"), true},
        {"the lock's rename into the window", enc("victim.txt") + "~~", true},
        {"the unlock's rename out of the window", "/victim.txt", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("throw" + std::to_string(n++));
        write_all(root / "victim.txt", bytes_of(5000, 13));
        write_all(root / "other.txt", bytes_of(5000, 14));
        const Snapshot plain = snapshot(root);
        const auto id = add_folder(root);
        if (!c.locking) {
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
        ThrowingPlatform throwing(platform::linux_platform(), c.marker);
        auto r = c.locking ? lock_tree(db(), throwing, id, PIN) : unlock_tree(db(), throwing, id, PIN);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(to_text(r->status), "partial_failure");
        ASSERT_EQ(r->failures.size(), 1u);
        EXPECT_EQ(r->failures[0].reason, "unexpected error: out of luck");

        if (c.locking) {
            // Never flipped without its rename; taken back out of the window when it failed there.
            const auto hidden = hidden_root_of(root);
            const bool renamed = fs::exists(hidden / enc("victim.txt"));
            EXPECT_EQ(read_all(hidden / (renamed ? enc("victim.txt") : "victim.txt")), bytes_of(5000, 13));
        }
        EXPECT_EQ(to_text(unlock(id).status), "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, ARecoveryFileThatCannotBeDeletedIsRecorded) {
    const auto root = m_parent / "del";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::Unlink, 1, EBUSY, 1000, ".zul-recovery");

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0],
              (FailureRecord{(root / ".zul-recovery").string(),
                             "Failed to delete recovery file: Device or resource busy (os error 16)",
                             "unlock", "recovery_file"}));
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_TRUE(fs::exists(root / ".zul-recovery"));
    EXPECT_EQ(read_all(root / "f.txt"), "f");
}

class OfflineShare : public testing::FaultPlatform {
  public:
    OfflineShare(platform::Platform& inner, fs::path mount)
        : FaultPlatform(inner), m_mount(std::move(mount)) {}
    std::optional<platform::MountInfo> mount_of(const platform::Path& path) override {
        if (path.string().starts_with(m_mount.string()))
            return platform::MountInfo{m_mount, "nfs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const platform::Path&) override { return false; }

  private:
    fs::path m_mount;
};

TEST_F(LockUnlockTest, AnOfflineVolumeIsReportedBeforeTheDiskIsSearched) {
    const auto share = m_tmp.make_dir("share");
    const auto root = share / "gone";
    fs::create_directories(root);
    const auto id = add_folder(root);
    fs::remove(root);  // an unplugged drive: the stored path does not answer
    OfflineShare offline(platform::linux_platform(), share);
    auto r = lock_tree(db(), offline, id, PIN);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<EngineError::VolumeOffline>()) << r.error().to_string();
    EXPECT_EQ(r.error().to_string(), "volume offline: " + share.string());
    EXPECT_EQ(offline.call_count(FsOp::List), 0);
    EXPECT_EQ(record(id).status, "unlocked");
}

TEST_F(LockUnlockTest, UnlockBesideANewFolderOfTheSameNameKeepsTheHiddenDataRecorded) {
    const auto root = m_parent / "twin";
    const Snapshot plain = make_tree(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    fs::create_directories(root);  // the user made a new folder under the old name
    write_all(root / "new.txt", "n");
    // Never locked, so never decoded or inverted, however their names read.
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    write_all(root / (decodable[0] + "~"), bytes_of(300, 7));
    write_all(root / decodable[1] / "x.txt", "x");
    write_all(root / (enc("report.pdf") + "~"), bytes_of(300, 8));
    const Snapshot fresh = snapshot(root);

    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "partial_failure");
    ASSERT_EQ(u.failures.size(), 1u);
    EXPECT_EQ(u.failures[0],
              (FailureRecord{hidden.string(),
                             "Hidden folder was not restored: a folder already exists at " + root.string(),
                             "unlock", "rename_root"}));
    EXPECT_EQ(record(id).status, "partial_failure");
    EXPECT_TRUE(fs::is_directory(hidden));
    EXPECT_TRUE(sidecar::read_sidecar(m_platform, hidden, PIN));
    EXPECT_EQ(snapshot_diff(snapshot(root), fresh), "");
    EXPECT_FALSE(plain.empty());
}

TEST_F(LockUnlockTest, ARunWithFailuresStillWritesTheRecoveryFileWhenTheRootIsHidden) {
    const auto root = m_parent / "m5";
    write_all(root / std::string(190, 'n'), "too long to encode");
    write_all(root / "ok.txt", "ok");
    const auto id = add_folder(root);
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].reason, "Encoded name would be 254 bytes (max 253)");
    auto sidecar = sidecar::read_sidecar(m_platform, hidden_root_of(root), PIN);
    ASSERT_TRUE(sidecar) << sidecar.error().to_string();
    EXPECT_EQ(sidecar->original_path, root.string());

    // A root that cannot take its hidden name stays visible, so no recovery file is made for it.
    const auto long_root = m_parent / std::string(185, 'r');
    write_all(long_root / "f.txt", "f");
    const auto id2 = add_folder(long_root);
    auto r2 = lock(id2);
    EXPECT_EQ(to_text(r2.status), "partial_failure");
    ASSERT_EQ(r2.failures.size(), 1u);
    EXPECT_EQ(r2.failures[0].phase, "rename_root");
    EXPECT_TRUE(r2.failures[0].reason.starts_with("Root rename failed: File name too long (os error 36)"));
    EXPECT_TRUE(fs::exists(long_root / (enc("f.txt") + "~")));
    EXPECT_FALSE(fs::exists(long_root / ".zul-recovery"));
    EXPECT_EQ(attributes(long_root) & platform::FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(LockUnlockTest, ARecoveryFileThatCannotBeWrittenIsRecorded) {
    const auto root = m_parent / "sc";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    m_platform.fail(FsOp::Open, 1, ENOSPC, 1000, ".zul-recovery");
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0],
              (FailureRecord{(hidden_root_of(root) / ".zul-recovery").string(),
                             "Recovery sidecar write failed: No space left on device (os error 28)", "lock",
                             "recovery_file"}));
}

TEST_F(LockUnlockTest, ARelockOfAPartialFolderKeepsItsRecordedLevel) {
    const auto root = m_parent / "m7";
    const std::string a = bytes_of(5000, 1);
    const std::string b = bytes_of(5000, 2);
    write_all(root / "a.txt", a);
    write_all(root / "b.txt", b);
    const auto id = add_folder(root);
    ASSERT_TRUE(manifest::write_conceal_bytes(db(), 8));
    // The first lock could flip a.txt only.
    m_platform.fail(FsOp::Rename, 1, EACCES, 1000, enc("b.txt") + "~~");
    ASSERT_EQ(to_text(lock(id).status), "partial_failure");
    m_platform.reset();

    // The level was changed meanwhile; the folder's files are flipped with 8 bytes and must stay so.
    ASSERT_TRUE(manifest::write_conceal_bytes(db(), 65536));
    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "locked");
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / (enc("a.txt") + "~")), inverted(a, 8));
    EXPECT_EQ(read_all(hidden / (enc("b.txt") + "~")), inverted(b, 8));
    EXPECT_EQ(record(id).locked_conceal_bytes, 8);
    EXPECT_EQ(sidecar::read_sidecar(m_platform, hidden, PIN)->locked_conceal_bytes, 8);
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(read_all(root / "a.txt"), a);
    EXPECT_EQ(read_all(root / "b.txt"), b);
}

TEST_F(LockUnlockTest, AFileARelockTookThroughTheWindowTwiceIsRestoredAsItsRowSaysAndRecorded) {
    // A "~~" file with no record inside the hidden root (where every name is the program's own but those
    // recorded as left plain) is flipped once more by a relock and ends "E~~~".  The unlock inverts it
    // once and gives it its stem, which does not decode: recorded, so the folder never reads as cleanly
    // unlocked.  (In the visible folder with no journal the same file is the user's; see
    // AVisibleFolderWithNoJournalHoldsOnlyTheUsersNames in the recovery tests.)
    const auto root = m_parent / "tildes";
    const std::string stem = enc("draft.txt");
    const std::string left = inverted(bytes_of(6000, 3), 4096);
    write_all(root / (stem + "~~"), left);
    write_all(root / "other.txt", bytes_of(100, 4));
    const auto id = add_folder(root);
    fs::rename(root, hidden_root_of(root));
    ASSERT_TRUE(manifest::set_status(db(), id, "partial_failure"));
    ASSERT_TRUE(manifest::set_locked_conceal_bytes(db(), id, 4096));

    ASSERT_EQ(to_text(lock(id).status), "locked");
    const auto hidden = hidden_root_of(root);
    ASSERT_EQ(read_all(hidden / (stem + "~~~")), bytes_of(6000, 3));

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], (FailureRecord{(root / (stem + "~~~")).string(),
                                            std::string(UNDECODABLE_FILE_REASON), "unlock", "rename_files"}));
    EXPECT_EQ(read_all(root / (stem + "~")), left);
    EXPECT_EQ(read_all(root / "other.txt"), bytes_of(100, 4));
    EXPECT_EQ(record(id).status, "partial_failure");

    // "E~" is then a clean file of the program's: the next unlock inverts it and decodes its name.
    r = unlock(id);
    EXPECT_EQ(to_text(r.status), "unlocked") << (r.failures.empty() ? "" : r.failures[0].reason);
    EXPECT_EQ(read_all(root / "draft.txt"), bytes_of(6000, 3));
}

TEST_F(LockUnlockTest, AnUnlockLeavesAWindowFileWithNoRecordAsItIsAndRecordsIt) {
    // A "~~" file in the hidden root that no record names, its stem an encoded name: which way its header
    // is nobody knows, so the unlock neither inverts nor renames it.  Where the journal covers the folder
    // it is the user's and comes back as any plain file; where the records are gone it may be a leftover
    // of the program's, and the folder does not read as cleanly unlocked.
    const auto root = m_parent / "unrecorded";
    write_all(root / "a.txt", bytes_of(5000, 1));
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    const std::string stray = enc("b.txt") + "~~";
    for (const bool journal_kept : {true, false}) {
        for (const bool stored_inverted : {true, false}) {
            SCOPED_TRACE(std::string(journal_kept ? "journal kept, " : "journal gone, ") +
                         (stored_inverted ? "inverted" : "plain"));
            const std::string stored =
                stored_inverted ? inverted(bytes_of(6000, 2), 4096) : bytes_of(6000, 2);
            write_all(hidden_root_of(root) / stray, stored);
            if (!journal_kept) {
                ASSERT_TRUE(fs::remove(journal_of(id)));
            }
            auto r = unlock(id);
            if (journal_kept) {
                EXPECT_EQ(to_text(r.status), "unlocked");
                EXPECT_EQ(r.failures, std::vector<FailureRecord>{});
            } else {
                EXPECT_EQ(to_text(r.status), "partial_failure");
                ASSERT_EQ(r.failures.size(), 1u);
                EXPECT_EQ(r.failures[0],
                          (FailureRecord{(root / stray).string(), std::string(WINDOW_FILE_REASON), "unlock",
                                         "flip_headers"}));
            }
            EXPECT_EQ(read_all(root / stray), stored);
            EXPECT_FALSE(fs::exists(root / "b.txt"));
            EXPECT_EQ(read_all(root / "a.txt"), bytes_of(5000, 1));
            // Locked again for the next case, the file as it is included.
            fs::remove(root / stray);
            ASSERT_TRUE(manifest::set_status(db(), id, "unlocked"));
            ASSERT_EQ(to_text(lock(id).status), "locked");
        }
    }
}

TEST_F(LockUnlockTest, AnUnlockOfAVisibleFolderDecodesOnlyTheNamesTheLockGave) {
    // An unlock that stopped part-way leaves the folder visible; the user's own names put there since
    // must come through the next unlock as they are, however well they decode.
    const auto root = m_parent / "visible";
    write_all(root / "report.odt", bytes_of(6000, 1));
    write_all(root / "inner" / "a", bytes_of(50, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::Rename, 1, EACCES, 1000, "/report.odt");
    ASSERT_EQ(to_text(unlock(id).status), "partial_failure");
    m_platform.reset();
    ASSERT_TRUE(fs::exists(root / (enc("report.odt") + "~")));
    const auto decodable = names_that_decode(3);
    ASSERT_EQ(decodable.size(), 3u);
    write_all(root / decodable[0], "mine");
    write_all(root / (decodable[1] + "~"), "my backup");
    fs::create_directories(root / decodable[2]);

    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "unlocked") << (r.failures.empty() ? "" : r.failures[0].reason);
    Snapshot want = plain;
    want[decodable[0]] = "F:mine";
    want[decodable[1] + "~"] = "F:my backup";
    want[decodable[2]] = "D";
    EXPECT_EQ(snapshot_diff(snapshot(root), want), "");
}

TEST_F(LockUnlockTest, UnlockWithSessionStoresWhenTheFolderLocksAgain) {
    const auto root = m_parent / "sess";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    lock(id);
    // The platform's clock, late in its second: the expiry counts from the whole second.
    const std::int64_t second = 1'800'000'000;
    m_platform.set_now(
        std::chrono::system_clock::time_point{std::chrono::seconds(second) + std::chrono::milliseconds(900)});
    auto r = unlock_with_session(db(), m_platform, id, PIN, {.minutes = 15});
    ASSERT_TRUE(r);
    EXPECT_EQ(record(id).session_expires_at, second + 15 * 60);
}

TEST_F(LockUnlockTest, WhatTheUnlockCouldNotRestoreIsLeftPlainAndRecorded) {
    // Names with a tab or a line feed would stay encoded after the unlock, and a user's file under the
    // recovery file's name deeper down is never touched: each is left plain, with its reason.
    const auto root = m_parent / "odd";
    write_all(root / "a\tb.txt", bytes_of(100, 1));
    write_all(root / "line\nfeed" / "inner.txt", bytes_of(100, 2));
    write_all(root / "sub" / ".zul-recovery", bytes_of(100, 3));
    write_all(root / "plain.txt", bytes_of(100, 4));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);

    auto r = lock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    const auto hidden = hidden_root_of(root);
    const std::string sub = (root / enc("sub")).string();  // where the directory pass left it
    std::set<std::vector<std::string>> got;
    for (const auto& f : r.failures)
        got.insert({f.path, f.reason, f.operation, f.phase});
    EXPECT_EQ(
        got,
        (std::set<std::vector<std::string>>{
            {(root / "a\tb.txt").string(), std::string(LEFT_PLAIN_CONTROL_CHARACTER), "lock", "rename_files"},
            {(root / "sub" / ".zul-recovery").string(), std::string(LEFT_PLAIN_RESERVED_NAME), "lock",
             "rename_files"},
            {(root / "line\nfeed").string(), std::string(LEFT_PLAIN_DIR_CONTROL_CHARACTER), "LOCK",
             "rename_dirs"}}));
    EXPECT_EQ(read_all(hidden / "a\tb.txt"), bytes_of(100, 1));
    EXPECT_EQ(read_all(hidden / "line\nfeed" / (enc("inner.txt") + "~")), inverted(bytes_of(100, 2), 4096));
    EXPECT_EQ(read_all(hidden / enc("sub") / ".zul-recovery"), bytes_of(100, 3));

    auto u = unlock(id);
    EXPECT_EQ(to_text(u.status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, AnEntryAtTheRecoveryFileNameThatIsNotThisFoldersOwnRefusesTheLock) {
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a user's file", ".zul-recovery", [](const fs::path& p) { write_all(p, "my notes"); }},
        {"a user's temporary file", ".zul-recovery.tmp", [](const fs::path& p) { write_all(p, "draft"); }},
        {"a link", ".zul-recovery", [](const fs::path& p) { fs::create_symlink("keep.txt", p); }},
        {"a FIFO", ".zul-recovery", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"another folder's recovery file", ".zul-recovery",
         [this](const fs::path& p) {
             sidecar::RecoveryMetadata other;
             other.original_path = (m_parent / "elsewhere").string();
             ASSERT_TRUE(sidecar::write_sidecar(m_platform, p.parent_path(), other, PIN));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("own" + std::to_string(n++));
        write_all(root / "keep.txt", "keep");
        c.make(root / c.name);
        const auto before = m_platform.symlink_status(root / c.name);
        ASSERT_TRUE(before);
        const auto id = add_folder(root);

        auto r = lock_tree(db(), m_platform, id, PIN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "IO error: Cannot lock: " + (root / c.name).string() +
                      " is not ZUL's recovery file for this folder. Move or rename it, "
                      "then lock again.");
        EXPECT_EQ(read_all(root / "keep.txt"), "keep");
        const auto after = m_platform.symlink_status(root / c.name);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->type, before->type);
        EXPECT_EQ(after->size, before->size);
        EXPECT_EQ(record(id).status, "unlocked");
        EXPECT_FALSE(record(id).locked_conceal_bytes);
    }
}

TEST_F(LockUnlockTest, ARelockKeepsItsOwnRecoveryFileAndAnInterruptedWriteOfIt) {
    const auto root = m_parent / "relock";
    write_all(root / "a.bin", bytes_of(5000, 1));
    write_all(root / "b.bin", bytes_of(5000, 2));
    fs::create_hard_link(root / "b.bin", m_parent / "b-elsewhere.bin");  // keeps the lock partial
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "partial_failure");
    const auto hidden = hidden_root_of(root);
    // What a write of the recovery file cut short leaves beside the whole one.
    const std::string image = read_all(hidden / ".zul-recovery");
    write_all(hidden / ".zul-recovery.tmp", image.substr(0, 30));

    // One that cannot be read is not taken for this folder's: the relock is refused, nothing changes.
    m_platform.fail(FsOp::Read, 1, EIO, 1, ".zul-recovery");
    auto refused = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "IO error: Cannot read the recovery file in " + hidden.string() +
                                               ": Input/output error (os error 5)");
    EXPECT_EQ(record(id).status, "partial_failure");

    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(to_text(r->status), "partial_failure");
    fs::remove(m_parent / "b-elsewhere.bin");
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

// Reports chosen files as open for writing in another program, or a process table it cannot read.
class WriterPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::vector<fs::path> written;
    std::optional<platform::IoError> error;
    platform::IoResult<std::vector<platform::FileWriter>> files_open_for_writing() override {
        if (error)
            return std::unexpected(*error);
        std::vector<platform::FileWriter> out;
        for (const auto& file : written) {
            if (auto info = symlink_status(file))
                out.push_back({info->device, info->inode, 4242, "editor"});
        }
        return out;
    }
};

TEST_F(LockUnlockTest, AFileOpenForWritingIsLeftAsItIsAndTheNextLockTriesItAgain) {
    const auto root = m_parent / "writing";
    write_all(root / "log.txt", bytes_of(5000, 1));
    write_all(root / "sub" / "other.txt", bytes_of(5000, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    WriterPlatform writers(platform::linux_platform());
    writers.written = {root / "log.txt"};

    auto r = lock_tree(db(), writers, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(to_text(r->status), "partial_failure");
    EXPECT_EQ(r->failures, (std::vector<FailureRecord>{{(root / "log.txt").string(),
                                                        "File is open for writing in editor: left as it is",
                                                        "lock", "rename_files"}}));
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / "log.txt"), bytes_of(5000, 1));
    EXPECT_EQ(read_all(hidden / enc("sub") / (enc("other.txt") + "~")), inverted(bytes_of(5000, 2), 4096));

    // The writer has closed it: the next lock conceals it.
    writers.written.clear();
    auto again = lock_tree(db(), writers, id, PIN);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(to_text(again->status), "locked");
    EXPECT_EQ(read_all(hidden / (enc("log.txt") + "~")), inverted(bytes_of(5000, 1), 4096));
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");

    // A check that cannot be made refuses the lock before anything changes.
    writers.error = platform::IoError::from_errno(EACCES);
    auto refused = lock_tree(db(), writers, id, PIN);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "IO error: Cannot check which files are open for writing: Permission denied (os error 13)");
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

// Another program writing into the folder while a lock runs: a thread of its own that makes one more
// file (every fifth time a folder with a file in it) each time the engine is about to rename anything,
// from the first file rename to the root's, and is waited for before that rename is made.  It writes
// through handles of the folder and of a sub-folder opened before the lock, so it follows them to their
// hidden names.
class BusyWriterPlatform : public testing::FaultPlatform {
  public:
    BusyWriterPlatform(platform::Platform& inner, const fs::path& root, const fs::path& sub)
        : FaultPlatform(inner),
          m_fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY), ::open(sub.c_str(), O_RDONLY | O_DIRECTORY)},
          m_subdir(sub.filename().string()),
          m_thread([this] { write_on_request(); }) {}
    ~BusyWriterPlatform() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
    }

    void set_writing(bool on) { m_writing = on; }
    // What it made, by path below the folder as the user names it, with the bytes of each file ("D" for
    // a folder), as snapshot() gives them.
    Snapshot made() {
        std::lock_guard lock(m_mutex);
        return m_made;
    }

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        if (m_writing) {
            std::unique_lock lock(m_mutex);
            const std::uint64_t ticket = ++m_asked;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_done >= ticket || m_stop; });
        }
        return FaultPlatform::rename_noreplace(from, to);
    }

  private:
    void write_on_request() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_cv.wait(lock, [&] { return m_stop || m_done < m_asked; });
            if (m_stop)
                return;
            const std::uint64_t k = m_done;
            const int at = m_fds[k % 2];
            const std::string prefix = k % 2 == 0 ? "" : m_subdir + "/";
            const std::string bytes = bytes_of(4000 + k, static_cast<std::uint32_t>(k % 200));
            const std::string name = fmt::format("late-{:04}", k);
            if (k % 5 == 4) {
                ::mkdirat(at, name.c_str(), 0755);
                const int dir = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
                write_file(dir, "inside", bytes);
                ::close(dir);
                m_made[prefix + name] = "D";
                m_made[prefix + name + "/inside"] = "F:" + bytes;
            } else {
                write_file(at, name, bytes);
                m_made[prefix + name] = "F:" + bytes;
            }
            ++m_done;
            m_cv.notify_all();
        }
    }

    static void write_file(int dir, const std::string& name, const std::string& bytes) {
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    const int m_fds[2];
    const std::string m_subdir;
    std::atomic<bool> m_writing{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_asked = 0;  // guarded by m_mutex, as is everything below
    std::uint64_t m_done = 0;
    bool m_stop = false;
    Snapshot m_made;
    std::thread m_thread;
};

TEST_F(LockUnlockTest, FilesWrittenWhileTheLockRunsAreConcealedOrRecordedAndTheNextLockTakesThem) {
    const auto root = m_parent / "busy";
    write_all(root / "a.txt", bytes_of(5000, 1));
    write_all(root / "sub" / "b.txt", bytes_of(6000, 2));
    write_all(root / "sub" / "c.txt", bytes_of(70, 3));
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    BusyWriterPlatform busy(platform::linux_platform(), root, root / "sub");

    busy.set_writing(true);
    auto r = lock_tree(db(), busy, id, PIN);
    busy.set_writing(false);
    ASSERT_TRUE(r) << r.error().to_string();
    const Snapshot made = busy.made();
    // What came during the last round and after it (the folders' renames, the root's) is left plain and
    // recorded: the lock never answers "locked" over plain files.
    EXPECT_EQ(to_text(r->status), "partial_failure");
    EXPECT_EQ(record(id).status, "partial_failure");
    std::set<std::string> recorded;
    for (const auto& f : r->failures) {
        EXPECT_TRUE(f.reason == LEFT_PLAIN_APPEARED_FILE || f.reason == LEFT_PLAIN_APPEARED_DIR)
            << f.path << ": " << f.reason;
        recorded.insert(f.path);
    }
    EXPECT_FALSE(recorded.empty());
    // Earlier ones went through further rounds: concealed like the files that were there before.
    const auto hidden = hidden_root_of(root);
    EXPECT_EQ(read_all(hidden / (enc("late-0000") + "~")), inverted(made.at("late-0000").substr(2), 4096));
    EXPECT_EQ(read_all(hidden / enc("sub") / (enc("late-0001") + "~")),
              inverted(made.at("sub/late-0001").substr(2), 4096));
    EXPECT_EQ(read_all(hidden / (enc("a.txt") + "~")), inverted(bytes_of(5000, 1), 4096));
    // Every entry still under its plain name in the hidden root is recorded (itself, or a folder above it).
    std::size_t left_plain = 0;
    for (const auto& [rel, what] : snapshot(hidden)) {
        fs::path as_named = root;
        bool plain_name = false;
        for (const auto& part : fs::path(rel)) {
            const std::string text = part.string();
            plain_name = text.starts_with("late-") || text == "inside";
            if (plain_name) {
                as_named /= text;
                continue;
            }
            auto decoded = codec::decode_name(encode::parse_flip_name(text).stem, PIN);
            as_named /= decoded ? *decoded : text;
        }
        if (!plain_name || rel == ".zul-recovery")
            continue;
        ++left_plain;
        bool covered = false;
        for (fs::path p = as_named; p != root && !covered; p = p.parent_path())
            covered = recorded.contains(p.string());
        EXPECT_TRUE(covered) << rel << " is plain and not recorded";
    }
    EXPECT_GT(left_plain, 0u);

    // The next lock takes what was left plain, and the unlock gives everything back, the late files too.
    auto again = lock_tree(db(), busy, id, PIN);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(to_text(again->status), "locked") << (again->failures.empty() ? "" : again->failures[0].reason);
    for (const auto& [rel, what] : snapshot(hidden))
        EXPECT_FALSE(rel.find("late-") != std::string::npos) << rel;
    auto u = unlock_tree(db(), busy, id, PIN);
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(to_text(u->status), "unlocked") << (u->failures.empty() ? "" : u->failures[0].reason);
    Snapshot want = plain;
    want.insert(made.begin(), made.end());
    EXPECT_EQ(snapshot_diff(snapshot(root), want), "");
}

TEST_F(LockUnlockTest, TheEndOfARunIsRecordedWholeOrNotAtAll) {
    // A failure row that cannot be written must not leave "partial_failure" with no rows to show.
    const auto root = m_parent / "rows";
    write_all(root / "a.bin", bytes_of(100, 1));
    fs::create_hard_link(root / "a.bin", m_parent / "a-elsewhere.bin");
    const auto id = add_folder(root);
    ASSERT_TRUE(
        db().connection().execute_batch("CREATE TRIGGER no_rows BEFORE INSERT ON folder_failures BEGIN "
                                        "SELECT RAISE(ABORT, 'disk full'); END;"));

    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Manifest error: SQLite error: disk full");
    // As after a crash before the end: the folder reads as interrupted, with nothing half written.
    const auto stored = record(id);
    EXPECT_EQ(stored.status, "locking");
    EXPECT_EQ(stored.phase, "set_hidden");
    EXPECT_EQ(stored.failure_count, 0);
    EXPECT_EQ(manifest::list_failures(db(), id).value(), std::vector<FailureRecord>{});
}

TEST_F(LockUnlockTest, AFolderOnAnUnpluggedDriveReadsOfflineForLockAndUnlock) {
    // A drive that is not removable by its flag and not under /media gets no volume key of its own: only
    // the volume remembered for the folder tells an unplugged drive from a moved folder.
    testing::MountTablePlatform drives(platform::linux_platform());
    const auto mount = m_tmp.make_dir("mnt/data");
    drives.plug({mount, "ext4", false, false, "uuid:1234"});
    const auto locked_root = mount / "Archive";
    const auto open_root = mount / "Notes";
    write_all(locked_root / "a.txt", "archive");
    write_all(open_root / "b.txt", "notes");
    const auto locked_id = add_folder(locked_root);
    const auto open_id = add_folder(open_root);
    ASSERT_EQ(to_text(lock_tree(db(), drives, locked_id, PIN)->status), "locked");
    ASSERT_FALSE(
        volume::offline_folder_volume(db(), drives, record(open_id)));  // seen, as the folder list does

    // Unplugged: its folders vanish and their paths fall to the disk below.
    drives.unplug(mount);
    fs::rename(mount, m_tmp / "mnt" / "elsewhere");
    volume::clear_volume_cache();
    for (auto r : {unlock_tree(db(), drives, locked_id, PIN), lock_tree(db(), drives, open_id, PIN)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "volume offline: " + mount.string());
    }
    EXPECT_EQ(record(locked_id).status, "locked");
    EXPECT_EQ(record(open_id).status, "unlocked");

    // Plugged in again, both work.
    fs::rename(m_tmp / "mnt" / "elsewhere", mount);
    drives.plug({mount, "ext4", false, false, "uuid:1234"});
    ASSERT_EQ(to_text(unlock_tree(db(), drives, locked_id, PIN)->status), "unlocked");
    EXPECT_EQ(read_all(locked_root / "a.txt"), "archive");
    ASSERT_EQ(to_text(lock_tree(db(), drives, open_id, PIN)->status), "locked");
}

TEST_F(LockUnlockTest, ARelockLeavesAHeldFileThatIsAlreadyConcealedAsItIsAndStillItsOwn) {
    const auto root = m_parent / "held-relock";
    write_all(root / "log.txt", bytes_of(5000, 1));
    write_all(root / "b.bin", bytes_of(5000, 2));
    fs::create_hard_link(root / "b.bin", m_parent / "b-elsewhere.bin");  // keeps the folder partial
    const Snapshot plain = snapshot(root);
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "partial_failure");
    const auto hidden = hidden_root_of(root);
    const auto concealed = hidden / (enc("log.txt") + "~");
    ASSERT_TRUE(fs::exists(concealed));

    // A program opens the concealed file for writing; the relock leaves it and records why.
    WriterPlatform writers(platform::linux_platform());
    writers.written = {concealed};
    auto r = lock_tree(db(), writers, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(to_text(r->status), "partial_failure");
    EXPECT_EQ(read_all(concealed), inverted(bytes_of(5000, 1), 4096));

    // Closed again, the folder locks and unlocks with every name and byte back.
    fs::remove(m_parent / "b-elsewhere.bin");
    ASSERT_EQ(to_text(lock(id).status), "locked");
    ASSERT_EQ(to_text(unlock(id).status), "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(LockUnlockTest, TheUnlockRemovesOnlyThisFoldersOwnRecoveryFile) {
    struct Case {
        const char* what;
        std::string name;  // the user's entry at one of the recovery file's names
    };
    const Case cases[] = {{"at the temporary name", ".zul-recovery.tmp"},
                          {"at the name itself", ".zul-recovery"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / ("keep" + std::to_string(n++));
        write_all(root / "a.txt", "a");
        const auto id = add_folder(root);
        ASSERT_EQ(to_text(lock(id).status), "locked");
        const auto hidden = hidden_root_of(root);
        fs::remove(hidden / c.name);
        write_all(hidden / c.name, "the user's own");

        ASSERT_EQ(to_text(unlock(id).status), "unlocked");
        EXPECT_EQ(read_all(root / c.name), "the user's own");
        EXPECT_EQ(read_all(root / "a.txt"), "a");
        EXPECT_EQ(fs::exists(root / ".zul-recovery"), c.name == ".zul-recovery");  // its own one is gone
    }
    // A recovery file that cannot be read is neither taken for the user's nor removed blind: recorded.
    const auto root = m_parent / "unreadable";
    write_all(root / "a.txt", "a");
    const auto id = add_folder(root);
    ASSERT_EQ(to_text(lock(id).status), "locked");
    m_platform.fail(FsOp::Read, 1, EIO, 1, ".zul-recovery");
    auto r = unlock(id);
    EXPECT_EQ(to_text(r.status), "partial_failure");
    EXPECT_EQ(r.failures,
              (std::vector<FailureRecord>{{(root / ".zul-recovery").string(),
                                           "Failed to delete recovery file: Input/output error (os "
                                           "error 5)",
                                           "unlock", "recovery_file"}}));
    EXPECT_TRUE(fs::exists(root / ".zul-recovery"));
}

}  // namespace
}  // namespace zul::core::encode::test
