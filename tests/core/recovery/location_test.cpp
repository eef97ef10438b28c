/*
 * Checks how a managed folder's lock state is worked out from its stored status and, when that
 * status does not settle it, from which directories are on disk. hidden_root_path turns a plain
 * path and a PIN into a hidden sibling, and locate_folder weighs the two places to answer Locked,
 * Unlocked or Ambiguous. The fixture builds real directories in a temporary folder, while
 * FaultPlatform records platform calls or injects stat errors.
 */
#include "core/recovery/location.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/codec/name_codec.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::recovery {
namespace {

namespace fs = std::filesystem;
using testing::FaultPlatform;
using testing::TempDir;

constexpr std::string_view PIN = "4711";

TEST(HiddenRootPath, IsTheEncodedNameInTheSameParent) {
    const std::string hidden = "." + codec::encode_name("Photos", PIN) + ".noindex";
    EXPECT_EQ(hidden_root_path("/home/u/Photos", PIN), fs::path("/home/u") / hidden);
    // A trailing slash leaves an empty last component in fs::path, yet the result must still be
    // named after Photos.
    EXPECT_EQ(hidden_root_path("/home/u/Photos/", PIN), fs::path("/home/u") / hidden);
    EXPECT_EQ(hidden_root_path("/Photos", PIN), fs::path("/") / hidden);
    EXPECT_NE(hidden_root_path("/home/u/Photos", "0000"), hidden_root_path("/home/u/Photos", PIN));
    // No hidden path can be formed from the root, an empty path, a bare name without a parent, a
    // path ending in ".." or a name that is not UTF-8.
    for (const char* none : {"/", "", "Photos", "/home/u/..", "/home/u/\xff\xfe"}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(hidden_root_path(none, PIN), std::nullopt);
    }
}

class LocateFolderTest : public ::testing::Test {
  protected:
    // Members are initialised in this order: plain needs tmp, and hidden is derived from plain, so
    // reordering them would read an unconstructed member.
    TempDir tmp;
    fs::path plain = tmp / "Docs";
    fs::path hidden = *hidden_root_path(plain, PIN);

    manifest::FolderRecord record(std::string status, fs::path path) const {
        manifest::FolderRecord r;
        r.id = 1;
        r.original_path = path.string();
        r.status = manifest::StoredStatus::parse(status);
        return r;
    }
};

TEST_F(LocateFolderTest, TargetFollowsStatusThenDisk) {
    enum Disk { NEITHER, PLAIN, HIDDEN, BOTH, HIDDEN_IS_FILE, HIDDEN_IS_LINK_TO_DIR };
    struct Case {
        const char* status;
        Disk disk;
        TargetState expected;
    };
    // A settled status beats the disk, so "locked" with just the plain folder is still Locked.
    // Otherwise a hidden directory wins, which is why BOTH gives Locked. A file in the hidden
    // place does not count as a hidden root, but a link to a directory does. Statuses are matched
    // exactly: "Locked" with a capital is unknown and stays Ambiguous.
    const Case cases[] = {
        {"locked", PLAIN, TargetState::Locked},
        {"unlocked", HIDDEN, TargetState::Unlocked},
        // A run killed in "locking" or "unlocking" is interrupted: the disk tells how far it got.
        {"locking", PLAIN, TargetState::Unlocked},
        {"locking", HIDDEN, TargetState::Locked},
        {"locking", NEITHER, TargetState::Ambiguous},
        {"unlocking", PLAIN, TargetState::Unlocked},
        {"unlocking", HIDDEN, TargetState::Locked},
        {"unlocking", BOTH, TargetState::Locked},
        {"partial_failure", BOTH, TargetState::Locked},
        {"partial_failure", HIDDEN, TargetState::Locked},
        {"partial_failure", PLAIN, TargetState::Unlocked},
        {"partial_failure", NEITHER, TargetState::Ambiguous},
        {"partial_failure", HIDDEN_IS_FILE, TargetState::Ambiguous},
        {"partial_failure", HIDDEN_IS_LINK_TO_DIR, TargetState::Locked},
        {"recovery_required", PLAIN, TargetState::Unlocked},
        {"recovery_required", HIDDEN, TargetState::Locked},
        {"recovery_required", NEITHER, TargetState::Ambiguous},
        {"Locked", HIDDEN, TargetState::Ambiguous},
        {"", PLAIN, TargetState::Ambiguous},
    };
    platform::Platform& real = platform::linux_platform();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " disk " + std::to_string(c.disk));
        // The cases share one temporary folder, so leftovers must go first. remove_all on a link
        // removes the link and not its target, hence the separate removal of elsewhere.
        fs::remove_all(plain);
        fs::remove_all(hidden);
        fs::remove_all(tmp / "elsewhere");
        if (c.disk == PLAIN || c.disk == BOTH)
            fs::create_directory(plain);
        if (c.disk == HIDDEN || c.disk == BOTH)
            fs::create_directory(hidden);
        if (c.disk == HIDDEN_IS_FILE)
            tmp.write_file(hidden.filename(), "x");
        if (c.disk == HIDDEN_IS_LINK_TO_DIR)
            fs::create_directory_symlink(tmp.make_dir("elsewhere"), hidden);
        EXPECT_EQ(locate_folder(real, record(c.status, plain), PIN), c.expected);
    }
}

TEST_F(LocateFolderTest, StatusAloneNeedsNoDiskAndNoHiddenRootIsAmbiguous) {
    FaultPlatform counting(platform::linux_platform());
    // Settled and unknown statuses alike are answered without a platform call.
    for (const char* status : {"locked", "unlocked", "bogus"}) {
        locate_folder(counting, record(status, plain), PIN);
    }
    EXPECT_TRUE(counting.calls().empty());

    // The plain folder exists, but a name that is not UTF-8 has no hidden root to compare it with.
    const fs::path odd = tmp.make_dir("\xff\xfe");
    EXPECT_EQ(locate_folder(counting, record("partial_failure", odd), PIN), TargetState::Ambiguous);
    EXPECT_EQ(locate_folder(counting, record("partial_failure", "/"), PIN), TargetState::Ambiguous);
}

TEST(PathTests, FollowLinksAndCountErrorsAsAbsent) {
    TempDir tmp;
    platform::Platform& real = platform::linux_platform();
    const fs::path dir = tmp.make_dir("d");
    const fs::path file = tmp.write_file("f", "x");
    fs::create_symlink(dir, tmp / "link");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    EXPECT_TRUE(path_exists(real, dir) && path_is_dir(real, dir));
    EXPECT_TRUE(path_exists(real, file) && !path_is_dir(real, file));
    EXPECT_TRUE(path_is_dir(real, tmp / "link"));
    EXPECT_FALSE(path_exists(real, tmp / "dangling") || path_is_dir(real, tmp / "dangling"));

    FaultPlatform faulty(real);
    // The fault covers two Stat calls: path_exists uses up one and path_is_dir the other, so the
    // third call reaches the real directory and succeeds.
    faulty.fail(platform::FsOp::Stat, 1, EIO, 2);
    EXPECT_FALSE(path_exists(faulty, dir));
    EXPECT_FALSE(path_is_dir(faulty, dir));
    EXPECT_TRUE(path_is_dir(faulty, dir));
}

TEST(TargetStateName, IsTheJsonForm) {
    EXPECT_EQ(target_state_name(TargetState::Locked), "Locked");
    EXPECT_EQ(target_state_name(TargetState::Unlocked), "Unlocked");
    EXPECT_EQ(target_state_name(TargetState::Ambiguous), "Ambiguous");
}

}  // namespace
}  // namespace zul::core::recovery
