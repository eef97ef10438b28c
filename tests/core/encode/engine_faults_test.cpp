// Faults during a run: injected failures become records, the journal and the flushes come before
// the changes they cover, and a step that fails or throws leaves every file done or told.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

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
         "File walk failed: IO error for operation on " + emptydir.string() + ": " + denied,
         FailureOperation::Lock, Phase::WalkFiles},
        {(root / stuck).string(), "dirty rename: " + denied, FailureOperation::Lock, Phase::FlipHeaders},
        {emptydir.string(), "Directory read failed: " + denied, FailureOperation::LockDirs,
         Phase::RenameDirs},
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
        EXPECT_EQ(r.failures[0].phase, Phase::RenameFiles);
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
            EXPECT_EQ(f.phase, Phase::Flush);
            EXPECT_EQ(f.path, (c.locking ? hidden : root).string());
        } else {
            // The file went back as it entered the window.
            EXPECT_EQ(r.failures.front(),
                      (FailureRecord{(root / (enc("f.txt") + "~")).string(),
                                     "Failed to flush to disk: Input/output error (os error 5)",
                                     FailureOperation::Unlock, Phase::FlipHeaders}));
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
                if (f.phase == Phase::FlipHeaders) {
                    EXPECT_EQ(f.reason, "Failed to flush to disk: Input/output error (os error 5)");
                }
            }
            EXPECT_EQ(std::ranges::count(r.failures, manifest::StoredPhase(Phase::FlipHeaders),
                                         &FailureRecord::phase),
                      2);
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
                    return f.phase == Phase::FlipHeaders &&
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

}  // namespace
}  // namespace zul::core::encode::test
