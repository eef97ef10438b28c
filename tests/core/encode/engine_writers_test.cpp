// Files in use: a file another program holds open for writing, or writes while the lock runs, is
// concealed or left as it is and recorded, and the next lock takes it.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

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
    EXPECT_EQ(r->failures,
              (std::vector<FailureRecord>{
                  {(root / "log.txt").string(), "File is open for writing in editor: left as it is",
                   FailureOperation::Lock, Phase::RenameFiles, FailureKind::LeftPlain}}));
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

}  // namespace
}  // namespace zul::core::encode::test
