// Another program swapping a sub-folder for a link to a folder outside while a lock or an unlock runs,
// and trees deeper than the system's longest path: the engines change nothing outside the managed folder,
// and the folder comes back whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

#include "core/encode/unlock_steps.hpp"
#include "core/fileops/confined_platform.hpp"
#include "recovery_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

using platform::IoStatus;
using platform::Path;
using zul::testing::times_of;

// Before every rename the engine makes, moves the sub-folder (found by its identity directly below the
// folder, under its plain or hidden name) out of the folder and puts a link to `canary` in its place, then
// makes the rename, then removes the link (wherever the rename took it) and puts the sub-folder back under
// its name beside it, as another program looping "mv sub aside; ln -s canary sub; rm sub; mv aside sub"
// would.  Renames are made one at a time.
class SwappingPlatform : public testing::FaultPlatform {
  public:
    SwappingPlatform(std::vector<fs::path> roots, fs::path aside)
        : FaultPlatform(platform::linux_platform()), m_roots(std::move(roots)), m_aside(std::move(aside)) {}

    // Around which calls the link stands in the sub-folder's place.
    enum class Around { Renames, Listings };

    void swap(const fs::path& sub, const fs::path& canary, Around around = Around::Renames) {
        struct stat st {};
        ASSERT_EQ(::lstat(sub.c_str(), &st), 0);
        std::lock_guard lock(m_mutex);
        m_inode = st.st_ino;
        m_canary = canary;
        m_around = around;
        m_on = true;
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_on = false;
    }
    int swaps() {
        std::lock_guard lock(m_mutex);
        return m_swaps;
    }

    IoStatus rename_noreplace(const Path& from, const Path& to) override {
        return swapped_around(Around::Renames, [&] { return FaultPlatform::rename_noreplace(from, to); });
    }
    IoStatus rename_replace(const Path& from, const Path& to) override {
        return swapped_around(Around::Renames, [&] { return FaultPlatform::rename_replace(from, to); });
    }
    platform::IoResult<std::vector<platform::DirEntry>> list_dir(const Path& dir) override {
        return swapped_around(Around::Listings, [&] { return FaultPlatform::list_dir(dir); });
    }

  private:
    // The entry directly below a root that `match` answers for.
    template <typename Match>
    std::optional<fs::path> find(Match match) {
        for (const auto& root : m_roots) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(root, ec)))
                continue;
            for (const auto& entry : fs::directory_iterator(root, ec)) {
                struct stat st {};
                if (::lstat(entry.path().c_str(), &st) == 0 && match(entry.path(), st))
                    return entry.path();
            }
        }
        return std::nullopt;
    }
    // Makes `call` with the link in the sub-folder's place when it is a call of the kind swapped around.
    template <typename Call>
    std::invoke_result_t<Call> swapped_around(Around kind, Call call) {
        std::lock_guard lock(m_mutex);
        const bool swapped = m_around == kind && swap_out();
        auto result = call();
        if (swapped)
            swap_back();
        return result;
    }
    bool swap_out() {
        if (!m_on)
            return false;
        auto sub = find([&](const fs::path&, const struct stat& st) {
            return S_ISDIR(st.st_mode) && st.st_ino == m_inode;
        });
        if (!sub || ::rename(sub->c_str(), m_aside.c_str()) != 0)
            return false;
        m_name = sub->filename();
        if (::symlink(m_canary.c_str(), sub->c_str()) != 0) {
            ::rename(m_aside.c_str(), sub->c_str());
            return false;
        }
        ++m_swaps;
        return true;
    }
    void swap_back() {
        // The rename just made may have moved the link, or the folder that holds it.
        auto link = find([&](const fs::path& p, const struct stat& st) {
            std::error_code ec;
            return S_ISLNK(st.st_mode) && fs::read_symlink(p, ec) == m_canary;
        });
        ASSERT_TRUE(link) << "the link to the canary went missing";
        ASSERT_EQ(::unlink(link->c_str()), 0);
        ASSERT_EQ(::rename(m_aside.c_str(), (link->parent_path() / m_name).c_str()), 0);
    }

    // Recursive: a rename the layer below undoes at once comes back through here.
    std::recursive_mutex m_mutex;
    const std::vector<fs::path> m_roots;
    const fs::path m_aside;
    fs::path m_canary;
    fs::path m_name;  // of the sub-folder when it was moved aside
    ino_t m_inode = 0;
    bool m_on = false;
    Around m_around = Around::Renames;
    int m_swaps = 0;
};

class OutsideTheFolderTest : public RecoveryTest {
  protected:
    // Copies a tree with its modification times, as another program's folder of the same names.
    static void copy_tree(const fs::path& from, const fs::path& to) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::path twin = to / it->path().lexically_relative(from);
            fs::last_write_time(twin, fs::last_write_time(it->path()));
        }
        fs::last_write_time(to, fs::last_write_time(from));
    }
    bool any_left_as_it_is(const std::vector<mf::FailureRecord>& failures) {
        return std::ranges::any_of(failures, [](const mf::FailureRecord& f) {
            return f.reason.ends_with(mf::LEFT_PLAIN_REASON_SUFFIX);
        });
    }
    // Adds the folder with its identity recorded, as adding a folder does: a lock that hid the root finds
    // it again by that.
    std::int64_t add_locatable_folder(const fs::path& root) {
        const auto id = add_folder(root);
        if (!mf::set_inode(db(), id, static_cast<std::int64_t>(m_platform.file_index(root).value())))
            throw std::runtime_error("set_inode");
        return id;
    }
    // The times of the files below `root`: another program's swaps change the folders' own times.
    static testing::TimeSnapshot file_times(const fs::path& root) {
        testing::TimeSnapshot out = times_of(root);
        const Snapshot files = snapshot(root);
        std::erase_if(out, [&](const auto& kv) {
            auto it = files.find(kv.first);
            return it == files.end() || !it->second.starts_with("F:");
        });
        return out;
    }
    std::string reasons(const std::vector<mf::FailureRecord>& failures) {
        std::string out;
        for (const auto& f : failures)
            out += f.path + ": " + f.reason + "\n";
        return out;
    }
};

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
