// Another program swapping a sub-folder for a link to a folder outside while a lock or an unlock runs,
// and trees deeper than the system's longest path: the engines change nothing outside the managed folder,
// and the folder comes back whole.

#include <gtest/gtest.h>

#include "core/encode/unlock_steps.hpp"
#include "outside_links_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

TEST_F(OutsideTheFolderTest, ASubFolderSwappedForALinkBeforeEveryRenameLeadsNoLockOrUnlockOutside) {
    const auto root = m_parent / "F";
    for (int i = 0; i < 6; ++i) {
        write_all(root / "sub" / fmt::format("file{}.txt", i), bytes_of(3000 + i, i));
        write_all(root / "sub" / "deeper" / fmt::format("inner{}.bin", i), bytes_of(5000 + i, 10 + i));
        write_all(root / fmt::format("top{}.txt", i), bytes_of(100 + i, 20 + i));
    }
    const Snapshot plain = snapshot(root);
    const auto plain_times = file_times(root);
    const auto id = add_locatable_folder(root);
    const auto hidden = root.parent_path() / codec::hidden_root_name("F", PIN);
    SwappingPlatform swapping({root, hidden}, m_tmp / "aside");

    // The lock: a canary of the plain names beside the folder.
    const auto canary = m_tmp / "canary";
    copy_tree(root / "sub", canary);
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);
    swapping.swap(root / "sub", canary);
    auto locked = encode::lock_tree(db(), swapping, id, PIN);
    swapping.stop();
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_GT(swapping.swaps(), 10);
    EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    EXPECT_EQ(times_of(canary), canary_times);
    // What met the link is left as it is and recorded, so the folder never reads as locked over it.
    EXPECT_EQ(to_text(locked->status), "partial_failure") << reasons(locked->failures);
    EXPECT_TRUE(any_left_as_it_is(locked->failures)) << reasons(locked->failures);
    EXPECT_TRUE(std::ranges::any_of(locked->failures, [&](const mf::FailureRecord& f) {
        return f.path.starts_with((root / "sub").string()) || f.path.starts_with((hidden / "sub").string());
    })) << reasons(locked->failures);
    // The next lock, undisturbed, takes the rest.
    auto relocked = encode::lock_tree(db(), swapping, id, PIN);
    ASSERT_TRUE(relocked) << relocked.error().to_string();
    ASSERT_EQ(to_text(relocked->status), "locked") << reasons(relocked->failures);

    // The unlock: a canary of the concealed names.
    const auto locked_sub = hidden / enc("sub");
    const auto canary2 = m_tmp / "canary2";
    copy_tree(locked_sub, canary2);
    const Snapshot canary2_files = snapshot(canary2);
    const auto canary2_times = times_of(canary2);
    swapping.swap(locked_sub, canary2);
    auto unlocked = encode::unlock_tree(db(), swapping, id, PIN);
    swapping.stop();
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_GT(swapping.swaps(), 20);
    EXPECT_EQ(snapshot_diff(snapshot(canary2), canary2_files), "");
    EXPECT_EQ(times_of(canary2), canary2_times);
    // What it could not restore is listed: never "unlocked" while entries stay concealed.
    EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
    EXPECT_FALSE(unlocked->failures.empty());

    // Retry finishes it: every name, byte and time as before.
    auto retried = recover_folder(m_platform, db(), id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_NE(retried->summary, HealSummary::Clean);
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    EXPECT_EQ(file_times(root), plain_times);
    EXPECT_FALSE(fs::exists(m_tmp / "aside"));
}

TEST_F(OutsideTheFolderTest, AnUnlockThatFindsALinkInPlaceOfAConcealedFolderListsItAsNotRestored) {
    const auto root = m_parent / "F";
    for (int i = 0; i < 4; ++i) {
        write_all(root / "sub" / fmt::format("file{}.txt", i), bytes_of(3000 + i, i));
        write_all(root / fmt::format("top{}.txt", i), bytes_of(100 + i, 20 + i));
    }
    const Snapshot plain = snapshot(root);
    const auto id = add_locatable_folder(root);
    const auto hidden = root.parent_path() / codec::hidden_root_name("F", PIN);
    ASSERT_EQ(to_text(encode::lock_tree(db(), m_platform, id, PIN)->status), "locked");
    const auto canary = m_tmp / "canary";
    copy_tree(hidden / enc("sub"), canary);
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);

    // Every listing the unlock makes finds the link; it never says "unlocked" over what stays concealed.
    SwappingPlatform swapping({root, hidden}, m_tmp / "aside");
    swapping.swap(hidden / enc("sub"), canary, SwappingPlatform::Around::Listings);
    auto unlocked = encode::unlock_tree(db(), swapping, id, PIN);
    swapping.stop();
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    EXPECT_EQ(times_of(canary), canary_times);
    EXPECT_EQ(to_text(unlocked->status), "partial_failure") << reasons(unlocked->failures);
    EXPECT_TRUE(std::ranges::any_of(unlocked->failures, [&](const mf::FailureRecord& f) {
        return f.path == (root / enc("sub")).string() && f.reason == encode::UNLOCK_LINK_IN_PLACE;
    })) << reasons(unlocked->failures);

    auto retried = recover_folder(m_platform, db(), id, PIN, RecoveryMode::UserInitiated);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_NE(retried->summary, HealSummary::Clean);
    EXPECT_EQ(record(id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
}

TEST_F(OutsideTheFolderTest, ATreeDeeperThanTheLongestPathLocksAndUnlocksCleanly) {
    // 22 levels of 150-byte names: the plain tree fits in a path, its encoded names do not.
    fs::path deepest = m_parent / "deep";
    for (int level = 0; level < 22; ++level)
        deepest /= std::string(149, static_cast<char>('a' + level % 26)) + std::to_string(level % 10);
    write_all(deepest / "bottom.txt", bytes_of(9000, 3));
    write_all(m_parent / "deep" / "top.txt", bytes_of(500, 4));
    const auto root = m_parent / "deep";
    const Snapshot plain = snapshot(root);
    const auto plain_times = times_of(root);
    const auto id = add_locatable_folder(root);

    auto locked = encode::lock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(locked) << locked.error().to_string();
    EXPECT_EQ(to_text(locked->status), "locked") << reasons(locked->failures);
    EXPECT_EQ(record(id).status, "locked");

    auto unlocked = encode::unlock_tree(db(), m_platform, id, PIN);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(to_text(unlocked->status), "unlocked") << reasons(unlocked->failures);
    EXPECT_EQ(snapshot_diff(snapshot(root), plain), "");
    EXPECT_EQ(times_of(root), plain_times);
}

}  // namespace
}  // namespace zul::core::recovery::test
