// A link that another program stands in place of a sub-folder only while the lock lists the folder above
// it: every listing shows the user's link, and the sub-folder is back between them.  The lock must not
// answer "locked" over the plain sub-folder, and nothing outside changes.

#include <gtest/gtest.h>

#include "core/encode/lock_steps.hpp"
#include "outside_links_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

TEST_F(OutsideTheFolderTest, ALinkSwappedInOnlyWhileTheLockListsLeavesTheFolderPartialNotLocked) {
    struct Case {
        const char* what;
        const char* sub;  // the sub-folder swapped, relative to the root
    };
    const Case cases[] = {
        {"a sub-folder of the root", "sub"},
        {"a folder below a sub-folder", "outer/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = m_parent / fmt::format("F{}", &c - cases);
        for (int i = 0; i < 3; ++i) {
            write_all(root / c.sub / fmt::format("file{}.txt", i), bytes_of(3000 + i, i));
            write_all(root / c.sub / "deeper" / fmt::format("inner{}.bin", i), bytes_of(5000 + i, 10 + i));
            write_all(root / fmt::format("top{}.txt", i), bytes_of(100 + i, 20 + i));
        }
        const Snapshot plain = snapshot(root);
        const auto plain_times = file_times(root);
        const auto id = add_locatable_folder(root);
        const auto hidden = root.parent_path() / codec::hidden_root_name(root.filename().string(), PIN);
        const fs::path sub_parent = (root / c.sub).parent_path();
        // The swapped folder's parent, under every name the lock gives it and its root.
        std::vector<fs::path> parents{sub_parent, hidden};
        if (sub_parent != root) {
            const std::string outer = enc(fs::path(c.sub).parent_path().string());
            parents = {sub_parent, root / outer, hidden / outer};
        }
        SwappingPlatform swapping(parents, m_tmp / "aside");
        const auto canary = m_tmp / fmt::format("canary{}", &c - cases);
        copy_tree(root / c.sub, canary);
        const Snapshot canary_files = snapshot(canary);
        const auto canary_times = times_of(canary);

        swapping.swap(root / c.sub, canary, SwappingPlatform::Around::Listings);
        auto locked = encode::lock_tree(db(), swapping, id, PIN);
        swapping.stop();
        ASSERT_TRUE(locked) << locked.error().to_string();
        EXPECT_GT(swapping.swaps(), 2);
        EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
        EXPECT_EQ(times_of(canary), canary_times);
        // Every listing saw a link, but the folder is there now, plain: recorded, never "locked" over it.
        EXPECT_EQ(to_text(locked->status), "partial_failure") << reasons(locked->failures);
        EXPECT_TRUE(std::ranges::any_of(locked->failures, [&](const mf::FailureRecord& f) {
            return f.path == (root / c.sub).string() && f.reason == encode::LEFT_PLAIN_NO_LONGER_A_LINK &&
                   f.kind == mf::FailureKind::LeftPlain;
        })) << reasons(locked->failures);
        EXPECT_EQ(record(id).status, "partial_failure");

        // The next lock, undisturbed, conceals it; the unlock brings back every name, byte and time.
        auto relocked = encode::lock_tree(db(), swapping, id, PIN);
        ASSERT_TRUE(relocked) << relocked.error().to_string();
        ASSERT_EQ(to_text(relocked->status), "locked") << reasons(relocked->failures);
        for (const auto& [path, what] : snapshot(hidden))
            EXPECT_FALSE(path.ends_with(".txt") || path.ends_with(".bin")) << path;
        auto unlocked = encode::unlock_tree(db(), swapping, id, PIN);
        ASSERT_TRUE(unlocked) << unlocked.error().to_string();
        EXPECT_EQ(to_text(unlocked->status), "unlocked") << reasons(unlocked->failures);
        EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
        EXPECT_EQ(file_times(root), plain_times);
        EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    }
}

TEST_F(OutsideTheFolderTest, ALinkInPlaceOfTheFolderItselfIsNotTakenForItByTheLocksChecks) {
    // The folder was moved beside its place and a link to a folder outside put there: the checks look
    // through the parent's handle, find the folder by its identity, and the lock never enters the link.
    const auto root = m_parent / "F";
    write_all(root / "sub" / "a.txt", bytes_of(3000, 1));
    write_all(root / "top.txt", bytes_of(100, 2));
    const Snapshot plain = snapshot(root);
    const auto id = add_locatable_folder(root);
    const auto canary = m_tmp / "canary";
    copy_tree(root, canary);
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);
    const auto moved = m_parent / "F moved";
    fs::rename(root, moved);
    fs::create_directory_symlink(canary, root);

    auto locked = encode::lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(to_text(locked->status), "locked") << reasons(locked->failures);
    EXPECT_EQ(record(id).original_path, moved.string());
    EXPECT_TRUE(fs::is_directory(hidden_root(moved)));
    EXPECT_TRUE(fs::is_symlink(root));
    EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    EXPECT_EQ(times_of(canary), canary_times);
    unlock(id);
    EXPECT_EQ(snapshot_diff(snapshot(moved), plain), "");
}

// A program that keeps a link in place of a sub-folder most of the time makes it afresh at every swap:
// a link that is not the one the lock first met is recorded too, though every look found a link.
class RelinkingPlatform : public testing::FaultPlatform {
  public:
    RelinkingPlatform(fs::path link, fs::path target)
        : FaultPlatform(platform::linux_platform()), m_link(std::move(link)), m_target(std::move(target)) {}
    platform::IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override {
        std::error_code ec;
        if (fs::is_symlink(m_link, ec)) {
            fs::remove(m_link, ec);
            fs::create_directory_symlink(m_target, m_link, ec);
        }
        return FaultPlatform::rename_noreplace(from, to);
    }

  private:
    const fs::path m_link, m_target;
};

TEST_F(OutsideTheFolderTest, ALinkMadeAfreshWhileTheLockRunsIsRecordedNotTakenForTheUsers) {
    const auto root = m_parent / "F";
    for (int i = 0; i < 4; ++i)
        write_all(root / fmt::format("top{}.txt", i), bytes_of(100 + i, i));
    write_all(m_tmp / "outside" / "b.txt", bytes_of(300, 2));
    fs::create_directory_symlink(m_tmp / "outside", root / "sub");
    const auto id = add_locatable_folder(root);
    RelinkingPlatform relinking(root / "sub", m_tmp / "outside");
    auto locked = encode::lock_tree(db(), relinking, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(to_text(locked->status), "partial_failure") << reasons(locked->failures);
    EXPECT_TRUE(std::ranges::any_of(locked->failures, [&](const mf::FailureRecord& f) {
        return f.path == (root / "sub").string() && f.reason == encode::LEFT_PLAIN_NO_LONGER_A_LINK;
    })) << reasons(locked->failures);
    EXPECT_EQ(m_platform.status(m_tmp / "outside" / "b.txt")->size, 300u);
}

TEST_F(OutsideTheFolderTest, TheUsersOwnLinksLeaveALockClean) {
    // Links that stay links (to a folder outside, to a file inside, dangling) are the user's: locked as ever.
    const auto root = m_parent / "F";
    write_all(root / "sub" / "a.txt", bytes_of(300, 1));
    write_all(m_tmp / "outside" / "b.txt", bytes_of(300, 2));
    fs::create_directory_symlink(m_tmp / "outside", root / "to-outside");
    fs::create_symlink("sub/a.txt", root / "sub" / "to-a");
    fs::create_symlink(m_tmp / "nowhere", root / "sub" / "dangling");
    const auto id = add_locatable_folder(root);
    auto locked = encode::lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(to_text(locked->status), "locked") << reasons(locked->failures);
}

}  // namespace
}  // namespace zul::core::recovery::test
