// Another program that moves the lock's own files about while it runs: a sub-folder moved aside under
// another name inside the folder and back, a concealed file moved to another folder.  The lock's looks
// for files that appeared meanwhile must know its own files by their identity wherever they stand: never
// concealing one twice, entering it into a window again or recording it as left plain.
#include "lock_unlock_fixture.hpp"

namespace zul::core::encode::test {
namespace {

// Moves the sub-folder "sub" of `root` aside to "sub.racer" as the first look for late files lists the
// folder (the first listing of the root after a file left the flip window), writing a new file
// "late.txt" in it there, and moves it back under its name as the root is listed again.
class AsideAfterFlipPlatform : public testing::FaultPlatform {
  public:
    static inline const std::string LATE = bytes_of(300, 77);

    explicit AsideAfterFlipPlatform(fs::path root)
        : FaultPlatform(platform::linux_platform()), m_root(std::move(root)) {}

    int moves() {
        std::lock_guard lock(m_mutex);
        return m_moves;
    }

    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const platform::Path& dir) override {
        if (dir == m_root) {
            std::lock_guard lock(m_mutex);
            if (m_aside) {
                fs::rename(m_root / "sub.racer", m_root / "sub");
                m_aside = false;
            } else if (m_left_window && m_moves == 0) {
                fs::rename(m_root / "sub", m_root / "sub.racer");
                write_all(m_root / "sub.racer" / "late.txt", LATE);
                m_aside = true;
                ++m_moves;
            }
        }
        return FaultPlatform::list_dir(dir);
    }
    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        auto renamed = FaultPlatform::rename_noreplace(from, to);
        const std::string& name = to.native();
        if (renamed && name.ends_with(CLEAN_SUFFIX) && !name.ends_with(DIRTY_SUFFIX)) {
            std::lock_guard lock(m_mutex);
            m_left_window = true;
        }
        return renamed;
    }

  private:
    const fs::path m_root;
    // The flip pass renames from the pool's workers.
    std::mutex m_mutex;
    bool m_left_window = false;  // guarded by m_mutex, as is everything below
    bool m_aside = false;
    int m_moves = 0;
};

class MovedAsideTest : public LockUnlockTest {
  protected:
    // A folder with files of its own and a sub-folder of files.
    Snapshot make_folder(const fs::path& root) {
        for (int i = 0; i < 3; ++i) {
            write_all(root / fmt::format("top{}.txt", i), bytes_of(200 + i, i));
            write_all(root / "sub" / fmt::format("file{}.txt", i), bytes_of(5000 + i, 10 + i));
        }
        return snapshot(root);
    }

    // Every file of the locked tree has exactly one name record (its encoded name, none left plain) and
    // one window in the folder's journal.
    void expect_each_file_recorded_once(std::int64_t id, const fs::path& hidden) {
        const auto records = journal::decode_journal(read_all(journal_of(id)));
        for (const auto& entry : fs::recursive_directory_iterator(hidden)) {
            if (!entry.is_regular_file() || entry.path().filename() == ".zul-recovery")
                continue;
            SCOPED_TRACE(entry.path().string());
            auto index = m_platform.file_index(entry.path());
            ASSERT_TRUE(index);
            std::vector<std::string> names;
            for (const auto& pair : records.names) {
                if (pair.file_index == *index)
                    names.push_back(pair.plain_name + " -> " + pair.encoded_name);
            }
            EXPECT_EQ(names.size(), 1u) << fmt::format("{}", fmt::join(names, ", "));
            EXPECT_EQ(std::ranges::count(records.evidence, *index, &FlipEvidence::file_index), 1);
        }
    }

    // The lock ended clean, its tree as a lock undisturbed makes it, and the unlock gives every name and
    // byte back.
    void expect_locked_and_restored(const FolderOpResult& r, std::int64_t id, const fs::path& root,
                                    const Snapshot& restored) {
        EXPECT_EQ(to_text(r.status), "locked");
        for (const auto& f : r.failures)
            ADD_FAILURE() << f.path << ": " << f.reason;
        const auto hidden = hidden_root_of(root);
        expect_each_file_recorded_once(id, hidden);
        auto u = unlock_tree(db(), m_platform, id, PIN);
        ASSERT_TRUE(u) << u.error().to_string();
        EXPECT_EQ(to_text(u->status), "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(root), restored), "");
    }
};

TEST_F(MovedAsideTest, ASubFolderMovedAsideAsTheLateFilesAreLookedForKeepsItsFilesTheLocksOwn) {
    // The handles the lock keeps of the folders follow the sub-folder: whatever it does with the files it
    // finds under "sub.racer" it does to the files it concealed already.  The file that did appear there
    // is concealed once, like the others.
    const auto root = m_parent / "F";
    Snapshot plain = make_folder(root);
    const auto id = add_folder(root);
    AsideAfterFlipPlatform racer(root);

    auto r = lock_tree(db(), racer, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(racer.moves(), 1);
    plain["sub/late.txt"] = "F:" + AsideAfterFlipPlatform::LATE;
    Snapshot on_disk = snapshot(hidden_root_of(root));
    ASSERT_EQ(on_disk.erase(".zul-recovery"), 1u);
    EXPECT_EQ(snapshot_diff(on_disk, locked_form(plain, 4096)), "");
    expect_locked_and_restored(*r, id, root, plain);
}

// Moves the concealed "sub/file0.txt" of `root` up into the root as the root is renamed to its hidden
// name: after the lock's last round of late files and before its last look.
class MovedUpPlatform : public testing::FaultPlatform {
  public:
    explicit MovedUpPlatform(fs::path root)
        : FaultPlatform(platform::linux_platform()), m_root(std::move(root)) {}

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        if (from == m_root) {
            const std::string name = enc("file0.txt") + std::string(CLEAN_SUFFIX);
            fs::rename(m_root / enc("sub") / name, m_root / name);
        }
        return FaultPlatform::rename_noreplace(from, to);
    }

  private:
    const fs::path m_root;
};

TEST_F(MovedAsideTest, AConcealedFileMovedToAnotherFolderBeforeTheLastLookIsNotTakenForANewOne) {
    const auto root = m_parent / "F";
    const Snapshot plain = make_folder(root);
    const auto id = add_folder(root);
    MovedUpPlatform mover(root);

    auto r = lock_tree(db(), mover, id, PIN);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(fs::exists(hidden_root_of(root) / (enc("file0.txt") + "~")));
    Snapshot restored = plain;
    restored["file0.txt"] = restored.at("sub/file0.txt");
    restored.erase("sub/file0.txt");
    expect_locked_and_restored(*r, id, root, restored);
}

}  // namespace
}  // namespace zul::core::encode::test
