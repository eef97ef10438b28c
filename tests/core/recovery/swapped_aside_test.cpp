// Another program that moves a concealed sub-folder aside and stands a link to a folder outside in its
// place while an unlock or a retry lists the tree, and that may stop with the sub-folder still aside
// under another name inside the managed folder.  Neither run may call the folder unlocked, nor drop its
// journal, while the files in that sub-folder are still concealed: a later retry must still find them by
// their identity wherever the sub-folder stands, and nothing outside changes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/encode/unlock_steps.hpp"
#include "core/fileops/flip.hpp"
#include "outside_links_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

// Swaps the sub-folder for a link around every listing once it first stands at `plain`: the unlock has
// given it its plain name back, and the walk of its files is still to come.
class SwappingOncePlain : public SwappingPlatform {
  public:
    SwappingOncePlain(std::vector<fs::path> roots, fs::path aside, fs::path plain, fs::path canary)
        : SwappingPlatform(std::move(roots), std::move(aside)),
          m_plain(std::move(plain)),
          m_canary(std::move(canary)) {}

    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        auto renamed = SwappingPlatform::rename_noreplace(from, to);
        std::error_code ec;
        if (!m_started && fs::is_directory(fs::symlink_status(m_plain, ec))) {
            m_started = true;
            swap(m_plain, m_canary, Around::Listings);
        }
        return renamed;
    }

  private:
    const fs::path m_plain, m_canary;
    bool m_started = false;
};

// Moves the sub-folder (found by its identity directly below `root`) out of the managed folder while each
// listing of `root` is made, and back under its name after it: another program's renames that a listing
// of the folder does not see, so that the listing meets neither the sub-folder nor anything in its place.
class HidingPlatform : public testing::FaultPlatform {
  public:
    HidingPlatform(fs::path root, fs::path aside)
        : FaultPlatform(platform::linux_platform()), m_root(std::move(root)), m_aside(std::move(aside)) {}

    void hide(const fs::path& sub) { m_inode = inode(sub); }
    int hidden() const { return m_hidden; }

    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const platform::Path& dir) override {
        std::optional<fs::path> sub;
        if (m_inode != 0 && dir == m_root) {
            for (const auto& entry : fs::directory_iterator(m_root)) {
                if (!entry.is_symlink() && entry.is_directory() && inode(entry.path()) == m_inode)
                    sub = entry.path();
            }
        }
        if (sub)
            fs::rename(*sub, m_aside);
        auto listed = FaultPlatform::list_dir(dir);
        if (sub) {
            fs::rename(m_aside, *sub);
            ++m_hidden;
        }
        return listed;
    }

  private:
    static ino_t inode(const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    const fs::path m_root, m_aside;
    ino_t m_inode = 0;
    int m_hidden = 0;
};

// Swaps the concealed sub-folder "sub" below the hidden root for a link to `canary` around every listing
// of the roots, until stopped.
class SwappingSubForLink : public SwappingPlatform {
  public:
    SwappingSubForLink(const fs::path& root, const fs::path& hidden, const fs::path& canary, fs::path aside)
        : SwappingPlatform({root, hidden}, std::move(aside)) {
        swap(hidden / enc("sub"), canary, Around::Listings);
    }
};

class SwappedAsideTest : public OutsideTheFolderTest {
  protected:
    // Where the other program stops: the sub-folder back under its name, or aside under "sub.racer" with
    // or without its link still in its place.
    struct Ending {
        const char* what;
        bool aside;
        bool link_kept;
    };
    static constexpr Ending ENDINGS[] = {
        {"the sub-folder back in its place", false, false},
        {"the sub-folder left aside, its link in its place", true, true},
        {"the sub-folder left aside, its link removed", true, false},
    };

    // A folder "F" with a sub-folder "sub" of files beside files of its own, locked cleanly.
    void make_locked() {
        m_root = m_parent / "F";
        for (int i = 0; i < 4; ++i) {
            write_all(m_root / "sub" / fmt::format("file{}.txt", i), bytes_of(3000 + i, i));
            write_all(m_root / fmt::format("top{}.txt", i), bytes_of(100 + i, 20 + i));
        }
        m_plain = snapshot(m_root);
        m_id = add_locatable_folder(m_root);
        m_hidden = hidden_root(m_root);
        ASSERT_EQ(to_text(encode::lock_tree(db(), m_platform, m_id, PIN)->status), "locked");
        m_canary = m_tmp / ("canary-" + m_parent.filename().string());
        copy_tree(m_hidden / enc("sub"), m_canary);
        m_canary_files = snapshot(m_canary);
        m_canary_times = times_of(m_canary);
    }

    // The folder of make_locked, in a parent of its own for `ending`.
    void make_locked_for(const Ending& ending) {
        m_parent = m_tmp.make_dir(fmt::format("user{}", &ending - ENDINGS));
        make_locked();
    }

    // The other program stops as `ending` says, the sub-folder standing at `now` (a name in the root).
    void stop_at(const Ending& ending, const std::string& now) {
        if (!ending.aside)
            return;
        fs::rename(m_root / now, m_root / "sub.racer");
        if (ending.link_kept)
            fs::create_directory_symlink(m_canary, m_root / now);
    }

    // A retry that must not settle the folder: the sub-folder's files are out of its sight.
    void expect_kept_for_later(const RetryOutcome& retried, const fs::path& link, std::string_view reason) {
        EXPECT_EQ(retried.summary, HealSummary::NeedsAttention);
        EXPECT_EQ(record(m_id).status, "partial_failure");
        EXPECT_TRUE(fs::exists(journal_of(m_id)));
        EXPECT_TRUE(std::ranges::any_of(retried.needs_user_decision, [&](const Finding& f) {
            const auto* error = f.get<findings::TraversalError>();
            return error != nullptr && error->path == link && error->reason == reason;
        }));
    }

    // An undisturbed retry restores every file by its identity, wherever the sub-folder stands now; the
    // folder outside is as it was.
    void expect_restored(const Ending& ending, const std::string& now) {
        auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(retried) << retried.error().to_string();
        EXPECT_EQ(record(m_id).status, "unlocked");
        Snapshot want;
        for (const auto& [path, what] : m_plain) {
            if (ending.aside && fs::path(path).begin()->string() == "sub")
                want["sub.racer" + path.substr(3)] = what;
            else
                want[path] = what;
        }
        if (ending.link_kept)
            want[now] = "L:" + m_canary.string();
        EXPECT_EQ(snapshot_diff(snapshot(m_root), want), "");
        EXPECT_EQ(snapshot_diff(snapshot(m_canary), m_canary_files), "");
        EXPECT_EQ(times_of(m_canary), m_canary_times);
        EXPECT_FALSE(fs::exists(m_tmp / "aside"));
    }

    fs::path m_root, m_hidden, m_canary;
    Snapshot m_plain, m_canary_files;
    testing::TimeSnapshot m_canary_times;
    std::int64_t m_id = 0;
};

TEST_F(SwappedAsideTest, ARetryThatListsALinkInPlaceOfAConcealedFolderKeepsTheFolderFailedAndItsJournal) {
    for (const auto& ending : ENDINGS) {
        SCOPED_TRACE(ending.what);
        make_locked_for(ending);
        // The unlock and the retry after it each list the root with the link under the sub-folder's
        // encoded name, and the sub-folder out of the managed folder.
        SwappingSubForLink swapping(m_root, m_hidden, m_canary, m_tmp / "aside");
        auto unlocked = encode::unlock_tree(db(), swapping, m_id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
        auto retried = recover_folder(swapping, db(), m_id, PIN, RecoveryMode::UserInitiated);
        swapping.stop();
        ASSERT_TRUE(retried) << retried.error().to_string();
        EXPECT_GE(swapping.swaps(), 2);
        expect_kept_for_later(*retried, m_root / enc("sub"), encode::UNLOCK_LINK_IN_PLACE);

        stop_at(ending, enc("sub"));
        expect_restored(ending, enc("sub"));
    }
}

TEST_F(SwappedAsideTest, ARetryWhoseListingsMissAConcealedFolderAltogetherKeepsTheFolderFailedAndItsJournal) {
    for (const auto& ending : ENDINGS) {
        SCOPED_TRACE(ending.what);
        make_locked_for(ending);
        SwappingSubForLink swapping(m_root, m_hidden, m_canary, m_tmp / "aside");
        auto unlocked = encode::unlock_tree(db(), swapping, m_id, PIN);
        swapping.stop();
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);

        // Every listing of the root the retry makes misses the sub-folder, and nothing stands in its place:
        // only the journal's record of the folder says that something was not seen.
        HidingPlatform hiding(m_root, m_tmp / "aside");
        hiding.hide(m_root / enc("sub"));
        auto retried = recover_folder(hiding, db(), m_id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(retried) << retried.error().to_string();
        EXPECT_GE(hiding.hidden(), 1);
        expect_kept_for_later(*retried, m_root,
                              fmt::format(fmt::runtime(FOLDER_OUT_OF_SIGHT_NAMED), "sub", enc("sub")));

        stop_at(ending, enc("sub"));
        expect_restored(ending, enc("sub"));
    }
}

TEST_F(SwappedAsideTest, AConcealedFolderTheUserRemovedKeepsTheRetryFromFinishingUntilALockAndUnlock) {
    // Nothing tells a folder removed from one moved aside while the walk listed its parent: the retry
    // keeps the folder failed; a lock and an unlock, which look at the tree as it is, settle it.
    make_locked();
    SwappingSubForLink swapping(m_root, m_hidden, m_canary, m_tmp / "aside");
    auto unlocked = encode::unlock_tree(db(), swapping, m_id, PIN);
    swapping.stop();
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    ASSERT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
    fs::remove_all(m_root / enc("sub"));

    auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(retried) << retried.error().to_string();
    expect_kept_for_later(*retried, m_root,
                          fmt::format(fmt::runtime(FOLDER_OUT_OF_SIGHT_NAMED), "sub", enc("sub")));

    ASSERT_NO_FATAL_FAILURE(lock_and_unlock_by_user(m_id));
    Snapshot want;
    for (const auto& [path, what] : m_plain) {
        if (fs::path(path).begin()->string() != "sub")
            want[path] = what;
    }
    EXPECT_EQ(snapshot_diff(snapshot(m_root), want), "");
}

TEST_F(SwappedAsideTest, AnUnlockWhoseFileWalkMissesAFolderItRenamedEndsPartialAndTheRetryFinishesIt) {
    for (const auto& ending : ENDINGS) {
        SCOPED_TRACE(ending.what);
        make_locked_for(ending);
        // The sub-folder has its plain name back when the walk of the files lists the root: the link
        // stands under the plain name, which only the journal ties to the concealed folder.
        SwappingOncePlain swapping({m_root, m_hidden}, m_tmp / "aside", m_root / "sub", m_canary);
        auto unlocked = encode::unlock_tree(db(), swapping, m_id, PIN);
        swapping.stop();
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_GE(swapping.swaps(), 1);
        EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
        EXPECT_TRUE(std::ranges::any_of(unlocked->failures, [&](const mf::FailureRecord& f) {
            return f.path == (m_root / "sub").string() && f.reason == encode::UNLOCK_FOLDER_GONE;
        })) << reasons(unlocked->failures);
        EXPECT_TRUE(fs::exists(journal_of(m_id)));

        // A retry that meets the link under the plain name, and not the folder, settles nothing either.
        SwappingPlatform again({m_root}, m_tmp / "aside");
        again.swap(m_root / "sub", m_canary, SwappingPlatform::Around::Listings);
        auto retried = recover_folder(again, db(), m_id, PIN, RecoveryMode::UserInitiated);
        again.stop();
        ASSERT_TRUE(retried) << retried.error().to_string();
        expect_kept_for_later(*retried, m_root / "sub", encode::LINK_IN_PLACE_OF_FOLDER);

        stop_at(ending, "sub");
        expect_restored(ending, "sub");
    }
}

TEST_F(SwappedAsideTest, AConcealedFileALockTookForANewOneIsStillRestoredByTheWindowItPassedThrough) {
    // A lock that met a concealed sub-folder under another name took its files for new ones: it recorded
    // each entering a window it never entered, and then recorded it as left plain.  The records of the
    // window the file did pass through, with its header, still make it the program's.
    struct Case {
        const char* what;
        bool renames_fail;  // the unlock cannot rename the sub-folder's files; a retry finishes
        bool plain_again;   // the headers were inverted back since: only the names come back
    };
    const Case cases[] = {
        {"the unlock restores them", false, false},
        {"the retry after the unlock does", true, false},
        {"their headers plain again, the unlock leaves them and the retry gives back their names", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_parent = m_tmp.make_dir(fmt::format("user{}", &c - cases));
        make_locked();
        encode::FlipJournal journal(m_platform, journal_of(m_id));
        for (const auto& entry : fs::directory_iterator(m_hidden / enc("sub"))) {
            const std::string name = entry.path().filename().string();
            auto again =
                encode::capture_flip_evidence(m_platform, entry.path(), 4096, false, enc(name) + "~~");
            ASSERT_TRUE(again);
            ASSERT_TRUE(journal.append(std::span(&*again, 1)));
            const encode::NamePair plain{*m_platform.file_index(entry.path()), name, {}};
            ASSERT_TRUE(journal.append_names(std::span(&plain, 1)));
            if (c.plain_again) {
                ASSERT_TRUE(fileops::flip_header(m_platform, entry.path(), 4096));
            }
        }
        if (c.renames_fail)
            m_platform.fail(testing::FsOp::Rename, 1, EIO, 1000, (m_root / "sub").string() + "/");
        auto unlocked = encode::unlock_tree(db(), m_platform, m_id, PIN);
        m_platform.reset();
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        if (c.plain_again) {
            EXPECT_TRUE(std::ranges::any_of(unlocked->failures, [](const mf::FailureRecord& f) {
                return f.reason == encode::HEADER_NOT_AS_RECORDED;
            })) << reasons(unlocked->failures);
        }
        if (c.renames_fail || c.plain_again) {
            EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
            auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
            ASSERT_TRUE(retried) << retried.error().to_string();
        }
        EXPECT_EQ(record(m_id).status, "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(m_root), m_plain), "");
        EXPECT_FALSE(fs::exists(journal_of(m_id)));
    }
}

TEST_F(SwappedAsideTest, AFileALockConcealedMoreThanOnceIsNotLeftConcealedByTheUnlockAndItsRetry) {
    // A lock that met a concealed sub-folder under another name took its concealed files for new ones and
    // concealed them again, each time recording the name it gave and the header it inverted.  The unlock
    // takes one layer off: the name it gives back is one the program gave as well, so the folder is not
    // unlocked and its journal stays, and the retry takes off the rest.
    struct Case {
        const char* what;
        int again;  // times each file of the sub-folder was concealed after the lock's own
    };
    const Case cases[] = {{"concealed twice", 1}, {"concealed three times", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_parent = m_tmp.make_dir(fmt::format("user{}", &c - cases));
        make_locked();
        encode::FlipJournal journal(m_platform, journal_of(m_id));
        for (int layer = 0; layer < c.again; ++layer) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(m_hidden / enc("sub")))
                files.push_back(entry.path());
            for (const auto& file : files) {
                const std::string name = file.filename().string();
                const encode::NamePair given{*m_platform.file_index(file), name, enc(name)};
                ASSERT_TRUE(journal.append_names(std::span(&given, 1)));
                auto header = encode::capture_flip_evidence(m_platform, file, 4096, false, enc(name) + "~~");
                ASSERT_TRUE(header);
                ASSERT_TRUE(journal.append(std::span(&*header, 1)));
                const fs::path concealed = file.parent_path() / (enc(name) + "~");
                fs::rename(file, concealed);
                ASSERT_TRUE(fileops::flip_header(m_platform, concealed, 4096));
            }
        }
        auto unlocked = encode::unlock_tree(db(), m_platform, m_id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
        EXPECT_EQ(std::ranges::count_if(
                      unlocked->failures,
                      [](const mf::FailureRecord& f) { return f.reason == encode::STILL_CONCEALED; }),
                  4)
            << reasons(unlocked->failures);
        EXPECT_TRUE(fs::exists(journal_of(m_id)));

        auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(retried) << retried.error().to_string();
        EXPECT_EQ(record(m_id).status, "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(m_root), m_plain), "");
        EXPECT_FALSE(fs::exists(journal_of(m_id)));
    }
}

}  // namespace
}  // namespace zul::core::recovery::test
