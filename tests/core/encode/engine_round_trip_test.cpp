// The round trip and what a run tells: names, bytes and times given back, progress, the timing
// lines, and the end of a run in the manifest.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

TEST_F(LockUnlockTest, RoundTripGivesBackEveryNameAndByteAtEachLevel) {
    // The level goes into the folder's name, with a negative one written as 0, which gives
    // "tree8", "tree4096", "tree65536" and "tree0". Each level gets a tree of its own, so no
    // result depends on an earlier round.
    for (std::int64_t level : {8, 4096, 65536, -1}) {
        SCOPED_TRACE(level);
        const auto root = m_parent / ("tree" + std::to_string(level < 0 ? 0 : level));
        const Snapshot plain = make_tree(root, true);
        // The level is set before the lock, which copies it into the folder's record and the
        // recovery file. The unlock needs that copy, since the general setting can change while a
        // folder is locked.
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), level));
        const auto id = add_folder(root);

        auto locked = lock(id);
        // The file whose name is not UTF-8 stays plain and readable, so the folder cannot read as locked.
        EXPECT_EQ(to_text(locked.status), "partial_failure");
        EXPECT_EQ(locked.failures,
                  (std::vector<FailureRecord>{{platform::path_text(root / "bad\xff.txt"),
                                               std::string(LEFT_PLAIN_NOT_UTF8), FailureOperation::Lock,
                                               Phase::RenameFiles, FailureKind::LeftPlain}}));
        // The total counts every file found, the processed count only those that were flipped. The
        // one file left plain is the difference between 12 and 11.
        EXPECT_EQ(locked.files_total, 12u);
        EXPECT_EQ(locked.files_processed, 11u);  // the file whose name is not UTF-8 is not flipped

        const auto hidden = hidden_root_of(root);
        ASSERT_FALSE(fs::exists(root));
        ASSERT_TRUE(fs::is_directory(hidden));
        EXPECT_EQ(attributes(hidden) & BOTH_BITS, BOTH_BITS);
        Snapshot on_disk = snapshot(hidden);
        // The recovery file has no counterpart in the plain tree, so it is taken out before the
        // comparison. The count of 1 also proves that it was there.
        ASSERT_EQ(on_disk.erase(".zul-recovery"), 1u);
        // The tree on disk is compared with a form worked out from the plain snapshot and the
        // level, so a wrong name or a wrong number of flipped bytes shows here and not only after
        // the unlock.
        EXPECT_EQ(snapshot_diff(on_disk, locked_form(plain, level)), "");
        auto sidecar = sidecar::read_sidecar(m_platform, hidden, PIN);
        ASSERT_TRUE(sidecar) << sidecar.error().to_string();
        EXPECT_EQ(sidecar->original_path, root.string());
        EXPECT_EQ(sidecar->locked_conceal_bytes, level);
        EXPECT_EQ(record(id).status, "partial_failure");
        EXPECT_EQ(record(id).locked_conceal_bytes, level);
        // The evidence of what the lock concealed lasts for as long as the folder is locked.
        EXPECT_TRUE(fs::exists(journal_of(id)));

        // The unlock starts from "partial_failure" and still ends clean: the file left plain needs
        // nothing turned back, so 11 files are processed again and no failure is recorded.
        auto unlocked = unlock(id);
        EXPECT_EQ(to_text(unlocked.status), "unlocked");
        EXPECT_TRUE(unlocked.failures.empty());
        EXPECT_EQ(unlocked.files_processed, 11u);
        EXPECT_FALSE(fs::exists(hidden));
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
        // Of the two bits masked here only the one against content indexing is left. The hidden
        // bit must be gone, or the restored folder would stay out of sight.
        EXPECT_EQ(attributes(root) & BOTH_BITS, platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        EXPECT_EQ(record(id).status, "unlocked");
        // Once nothing is concealed any more there is nothing left to prove, and the journal goes
        // with the end of the unlock.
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
        // The tree is aged before its times are read, so the aged times are the ones that the runs
        // have to give back.
        testing::age_tree(root);
        const testing::TimeSnapshot before = testing::times_of(root, true);
        ASSERT_TRUE(manifest::write_conceal_bytes(db(), level));
        const auto id = add_folder(root);

        // The file whose name is not UTF-8 keeps the folder "partial_failure": the relock is a resumed one.
        ASSERT_EQ(to_text(lock(id).status), "partial_failure");
        ASSERT_EQ(to_text(lock(id).status), "partial_failure");
        ASSERT_EQ(to_text(unlock(id).status), "unlocked");

        // The times are compared before the snapshot below is taken, because reading the files for
        // a snapshot can itself move their access times.
        EXPECT_EQ(testing::times_diff(testing::times_of(root, true), before), "");
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    }
}

TEST_F(LockUnlockTest, ProgressRunsStartedProcessingStageFinished) {
    const auto root = m_parent / "p";
    for (int i = 0; i < 7; ++i)
        write_all(root / ("f" + std::to_string(i)), bytes_of(10, i));
    const auto id = add_folder(root);

    // Checks one run's events for either direction. There are ten: one Started, seven Processing,
    // one Stage and one Finished. A lock has Started at 0, the files at 1 to 7 and the stage at 8.
    // An unlock has the stage at 0, Started at 1 and the files at 2 to 8, as it renames folders
    // before it turns to the files.
    auto check = [&](const ProgressLog& log, bool lock_order) {
        const auto& ev = log.events;
        ASSERT_EQ(ev.size(), 10u);
        std::size_t first_processing = lock_order ? 1 : 2;
        // Asking for the wrong kind of event throws and fails the test, so each of these reads
        // also checks which event stands at that place.
        const auto& started = std::get<OperationProgress::Started>(ev[lock_order ? 0 : 1].value);
        EXPECT_EQ(started.total, 7u);
        EXPECT_EQ(std::get<OperationProgress::Stage>(ev[lock_order ? 8 : 0].value).stage, "renaming_folders");
        // A set is used because the order in which the files report is not fixed. Seven events
        // that yield seven different numbers still prove that each number came exactly once.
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
    // The capture starts after the folder was added, so it holds only lines from the lock and the
    // unlock.
    log::Capture capture;
    lock(id);
    unlock(id);
    using log::Level;
    // The order of this list does not matter, as each line is looked for on its own. The 4096
    // bytes in the texts are the level in force, not what was changed: both files hold a single
    // byte. Lines that end in a time are given without the number, which differs from run to run.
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
    // These bytes are no SQLite database, so opening the backup fails with the "file is not a
    // database" reason quoted in the warning.
    write_all(bak, bytes_of(4096, 3));
    log::Capture capture;
    EXPECT_EQ(to_text(lock(id).status), "locked");
    EXPECT_TRUE(capture.contains(
        log::Level::Warn, "[LOCK] The manifest backup " + bak.string() +
                              " could not be opened (file is not a database): set aside as " + bak.string() +
                              ".damaged and made afresh"));
    // The damaged copy is renamed, not rewritten: its bytes are still the ones put there above.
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
        // Three sorts of line are dropped: those of another level, those without an engine prefix
        // such as the recovery file's, and progress lines such as "[LOCK] Flip progress: 2/2".
        if (record.level != log::Level::Info || !engine || m.find(" progress: ") != std::string::npos)
            continue;
        const auto at = m.find("elapsed_ms=");
        // The searched text is 11 characters long, so the cut falls just behind the "=". It also
        // matches the end of "total_elapsed_ms=", so a line ending in "total_elapsed_ms=37" keeps
        // everything but the 37.
        lines.push_back(at == std::string::npos ? m : m.substr(0, at + 11));
    }
    // The unlock walks the lock's steps backwards. The lock takes files first, then folders, the
    // root and the hidden bit; the unlock starts with the hidden bit and the root, then the
    // folders, and ends with the files. A step moved in either engine breaks this list.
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
    // Whole lists are compared, so an additional, missing or repeated line fails the test as well
    // as a wrong order.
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
    // With no files there are no Processing events, and only the three that frame a run are left
    // of the ten seen with seven files.
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(std::get<OperationProgress::Started>(log.events[0].value).total, 0u);
    // A folder with nothing to conceal is still renamed and hidden, so it needs its recovery file
    // like any other.
    EXPECT_TRUE(fs::exists(hidden_root_of(root) / ".zul-recovery"));
}

TEST_F(LockUnlockTest, UnlockWithSessionStoresWhenTheFolderLocksAgain) {
    const auto root = m_parent / "sess";
    write_all(root / "f.txt", "f");
    const auto id = add_folder(root);
    lock(id);
    // The platform's clock, late in its second: the expiry counts from the whole second.
    const std::int64_t second = 1'800'000'000;
    // The clock stands at 1'800'000'000.9 seconds. Fifteen minutes are 900 seconds, so the expiry
    // is 1'800'000'900; rounding the start up would give 1'800'000'901. The fixed time also shows
    // that the platform's clock is used and not the system's.
    m_platform.set_now(
        std::chrono::system_clock::time_point{std::chrono::seconds(second) + std::chrono::milliseconds(900)});
    auto r = unlock_with_session(db(), m_platform, id, PIN, {.minutes = 15});
    ASSERT_TRUE(r);
    EXPECT_EQ(record(id).session_expires_at, second + 15 * 60);
}

TEST_F(LockUnlockTest, TheEndOfARunIsRecordedWholeOrNotAtAll) {
    // A failure row that cannot be written must not leave "partial_failure" with no rows to show.
    const auto root = m_parent / "rows";
    write_all(root / "a.bin", bytes_of(100, 1));
    // The second link makes the lock end with a failure, so that there is a row to write at its
    // end.
    fs::create_hard_link(root / "a.bin", m_parent / "a-elsewhere.bin");
    const auto id = add_folder(root);
    // The trigger aborts every insert into the failure table with the text "disk full", which
    // comes back as the manifest error. Other tables can still be written, so the run gets all the
    // way to its end before it fails.
    ASSERT_TRUE(
        db().connection().execute_batch("CREATE TRIGGER no_rows BEFORE INSERT ON folder_failures BEGIN "
                                        "SELECT RAISE(ABORT, 'disk full'); END;"));

    auto r = lock_tree(db(), m_platform, id, PIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Manifest error: SQLite error: disk full");
    // As after a crash before the end: the folder reads as interrupted, with nothing half written.
    const auto stored = record(id);
    // The status and phase are those written during the run. The final status, the failure count
    // and the rows belong together, so when one row is refused none of them is kept.
    EXPECT_EQ(stored.status, "locking");
    EXPECT_EQ(stored.phase, "set_hidden");
    EXPECT_EQ(stored.failure_count, 0);
    EXPECT_EQ(manifest::list_failures(db(), id).value(), std::vector<FailureRecord>{});
}

}  // namespace
}  // namespace zul::core::encode::test
