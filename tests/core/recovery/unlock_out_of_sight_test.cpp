// A concealed sub-folder that the unlock meets nowhere: moved out of the managed folder before the unlock,
// or by another program while the unlock lists the root, so that it is neither in the unlock's plan nor in
// its walk.  The unlock must not call the folder unlocked nor drop its journal, since the journal is all
// that tells the sub-folder's files for the program's once they are back; a retry then restores every one.

#include <gtest/gtest.h>

#include "core/encode/unlock_steps.hpp"
#include "outside_links_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

// Moves `sub` to `away` while the first listing of its parent is made, and leaves it there: another
// program's rename that the listing does not see.
class MovingOutPlatform : public testing::FaultPlatform {
  public:
    MovingOutPlatform(fs::path sub, fs::path away)
        : FaultPlatform(platform::linux_platform()), m_sub(std::move(sub)), m_away(std::move(away)) {}

    bool moved() const { return m_moved; }

    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const platform::Path& dir) override {
        if (!m_moved && dir == m_sub.parent_path()) {
            fs::rename(m_sub, m_away);
            m_moved = true;
        }
        return FaultPlatform::list_dir(dir);
    }

  private:
    const fs::path m_sub, m_away;
    bool m_moved = false;
};

class UnlockOutOfSightTest : public OutsideTheFolderTest {
  protected:
    // A folder "F" with the sub-folders "sub1" and "sub2" of three files each, locked cleanly.
    void make_locked() {
        m_root = m_parent / "F";
        for (int i = 1; i <= 2; ++i) {
            for (int j = 1; j <= 3; ++j)
                write_all(m_root / fmt::format("sub{}", i) / fmt::format("f{}.txt", j),
                          bytes_of(2000 + j, i));
        }
        m_plain = snapshot(m_root);
        m_id = add_locatable_folder(m_root);
        m_hidden = hidden_root(m_root);
        auto locked = encode::lock_tree(db(), m_platform, m_id, PIN);
        ASSERT_TRUE(locked) << locked.error().to_string();
        ASSERT_EQ(to_text(locked->status), "locked") << reasons(locked->failures);
        m_away = m_tmp / ("away-" + m_parent.filename().string());
    }

    // The unlock's record of "sub2", met nowhere.
    bool names_sub2_out_of_sight(const std::vector<mf::FailureRecord>& failures) {
        const std::string reason = fmt::format(fmt::runtime(FOLDER_OUT_OF_SIGHT_NAMED), "sub2", enc("sub2"));
        return std::ranges::any_of(failures, [&](const mf::FailureRecord& f) {
            return f.path == m_root.string() && f.reason == reason;
        });
    }

    // The tree as it was before the lock, without "sub2".
    Snapshot plain_without_sub2() const {
        Snapshot want = m_plain;
        std::erase_if(want, [](const auto& kv) { return kv.first.starts_with("sub2"); });
        return want;
    }

    fs::path m_root, m_hidden, m_away;
    Snapshot m_plain;
    std::int64_t m_id = 0;
};

TEST_F(UnlockOutOfSightTest,
       AnUnlockThatMeetsAConcealedFolderNowhereKeepsItsJournalAndARetryRestoresItLater) {
    struct Case {
        const char* what;
        bool at_listing;  // moved by another program while the unlock lists the root, else before the unlock
    };
    for (const Case c : {Case{"moved out before the unlock", false},
                         Case{"moved out while the unlock lists the root", true}}) {
        SCOPED_TRACE(c.what);
        m_parent = m_tmp.make_dir(fmt::format("user{}", c.at_listing));
        make_locked();
        MovingOutPlatform moving(m_hidden / enc("sub2"), m_away);
        if (!c.at_listing)
            fs::rename(m_hidden / enc("sub2"), m_away);
        platform::Platform& unlocking = c.at_listing ? static_cast<platform::Platform&>(moving) : m_platform;
        auto unlocked = encode::unlock_tree(db(), unlocking, m_id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(moving.moved(), c.at_listing);
        EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
        EXPECT_TRUE(names_sub2_out_of_sight(unlocked->failures)) << reasons(unlocked->failures);
        EXPECT_EQ(record(m_id).status, "partial_failure");
        EXPECT_TRUE(fs::exists(journal_of(m_id)));
        // What the unlock met it restored; the recovery file stays with the journal.
        Snapshot now = snapshot(m_root);
        EXPECT_EQ(now.erase(".zul-recovery"), 1u);
        EXPECT_EQ(snapshot_diff(now, plain_without_sub2()), "");

        // Back in the folder under its concealed name: a retry restores every name and byte.
        fs::rename(m_away, m_root / enc("sub2"));
        auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
        ASSERT_TRUE(retried) << retried.error().to_string();
        EXPECT_EQ(record(m_id).status, "unlocked");
        EXPECT_EQ(snapshot_diff(snapshot(m_root), m_plain), "");
    }
}

TEST_F(UnlockOutOfSightTest, AConcealedFolderMovedElsewhereInTheFolderIsMetByItsIdentity) {
    make_locked();
    fs::rename(m_hidden / enc("sub2"), m_hidden / enc("sub1") / enc("sub2"));
    auto unlocked = encode::unlock_tree(db(), m_platform, m_id, PIN);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(to_text(unlocked->status), "unlocked") << reasons(unlocked->failures);
    Snapshot want;
    for (const auto& [path, what] : m_plain)
        want[path.starts_with("sub2") ? "sub1/" + path : path] = what;
    want["sub1/sub2"] = m_plain.at("sub2");
    EXPECT_EQ(snapshot_diff(snapshot(m_root), want), "");
}

TEST_F(UnlockOutOfSightTest, AConcealedFolderTheUserRemovedIsSettledByALockAndAnUnlock) {
    // Nothing tells a folder the user removed from one moved aside: the unlock and the retry keep the
    // folder failed, and a lock, which goes by the tree as it is, settles it for the unlock after it.
    make_locked();
    fs::remove_all(m_hidden / enc("sub2"));
    auto unlocked = encode::unlock_tree(db(), m_platform, m_id, PIN);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
    EXPECT_TRUE(names_sub2_out_of_sight(unlocked->failures)) << reasons(unlocked->failures);
    auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_EQ(retried->summary, HealSummary::NeedsAttention);
    EXPECT_EQ(record(m_id).status, "partial_failure");

    ASSERT_NO_FATAL_FAILURE(lock_and_unlock_by_user(m_id));
    EXPECT_FALSE(fs::exists(journal_of(m_id)));
    EXPECT_EQ(snapshot_diff(snapshot(m_root), plain_without_sub2()), "");
    auto clean = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(clean) << clean.error().to_string();
    EXPECT_EQ(clean->summary, HealSummary::Clean);
}

TEST_F(UnlockOutOfSightTest, ALockTheProgramStartsKeepsWaitingForAConcealedFolderThatIsAway) {
    // The relock at the end of a session runs without the user: a sub-folder another program holds away
    // meanwhile is not given up, so its files are restored once it is back.
    make_locked();
    fs::rename(m_hidden / enc("sub2"), m_away);
    auto unlocked = encode::unlock_tree(db(), m_platform, m_id, PIN);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    ASSERT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);

    auto relocked = encode::lock_tree(db(), m_platform, m_id, PIN);
    ASSERT_TRUE(relocked) << relocked.error().to_string();
    ASSERT_EQ(to_text(relocked->status), "locked") << reasons(relocked->failures);
    auto still_away = encode::unlock_tree(db(), m_platform, m_id, PIN);
    ASSERT_TRUE(still_away) << still_away.error().to_string();
    EXPECT_EQ(to_text(still_away->status), "partial_failure") << reasons(still_away->failures);
    EXPECT_TRUE(names_sub2_out_of_sight(still_away->failures)) << reasons(still_away->failures);
    EXPECT_TRUE(fs::exists(journal_of(m_id)));

    fs::rename(m_away, m_root / enc("sub2"));
    auto retried = recover_folder(m_platform, db(), m_id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_EQ(record(m_id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(m_root), m_plain), "");
}

}  // namespace
}  // namespace zul::core::recovery::test
