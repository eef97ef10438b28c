#include "core/fileops/fs_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zul::core::fileops::classify_task_delete;
using zul::core::fileops::exclude_from_indexing;
using zul::core::fileops::file_index;
using zul::core::fileops::flush_file_system;
using zul::core::fileops::is_external_volume;
using zul::core::fileops::remove_hidden;
using zul::core::fileops::remove_watchdog_task;
using zul::core::fileops::set_hidden;
using zul::core::fileops::TaskDeleteOutcome;
using zul::core::fileops::to_wide_path;
using zul::platform::FILE_ATTRIBUTE_HIDDEN;
using zul::platform::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
using zul::platform::FsOp;
using zul::platform::IoKind;
using zul::testing::FaultPlatform;
using zul::testing::TempDir;

class FsHelpersTest : public ::testing::Test {
  protected:
    TempDir dir;
    FaultPlatform platform{zul::platform::linux_platform()};
};

TEST_F(FsHelpersTest, AttributeHelpersChangeOnlyTheirBitAndOnlyWhenNeeded) {
    const auto folder = dir.make_dir("f");
    ASSERT_TRUE(platform.set_attributes(folder, 0x20));  // an unrelated bit that must survive

    ASSERT_TRUE(exclude_from_indexing(platform, folder));
    ASSERT_TRUE(set_hidden(platform, folder));
    EXPECT_EQ(*platform.get_attributes(folder),
              0x20 | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    EXPECT_EQ(platform.call_count(FsOp::SetAttributes), 3);

    // Already as wanted: no write.
    ASSERT_TRUE(set_hidden(platform, folder));
    ASSERT_TRUE(exclude_from_indexing(platform, folder));
    EXPECT_EQ(platform.call_count(FsOp::SetAttributes), 3);

    ASSERT_TRUE(remove_hidden(platform, folder));
    EXPECT_EQ(*platform.get_attributes(folder), 0x20 | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    ASSERT_TRUE(remove_hidden(platform, folder));
    EXPECT_EQ(platform.call_count(FsOp::SetAttributes), 4);

    // The bits travel with the folder when it is renamed, as a locked root is.
    ASSERT_TRUE(set_hidden(platform, folder));
    ASSERT_TRUE(platform.rename_noreplace(folder, dir / ".hidden.noindex"));
    EXPECT_EQ(*platform.get_attributes(dir / ".hidden.noindex"),
              0x20 | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

TEST_F(FsHelpersTest, AttributeHelpersReportErrors) {
    for (auto helper : {set_hidden, remove_hidden, exclude_from_indexing}) {
        auto missing = helper(platform, dir / "missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    }
    const auto file = dir.write_file("a.txt", "a");
    platform.fail(FsOp::SetAttributes, 1, ENOTSUP);
    auto refused = set_hidden(platform, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOTSUP);
}

TEST_F(FsHelpersTest, FileIndexOfAFolderSurvivesARename) {
    const auto folder = dir.make_dir("f");
    auto before = file_index(platform, folder);
    ASSERT_TRUE(before);
    fs::rename(folder, dir / "g");
    auto after = file_index(platform, dir / "g");
    ASSERT_TRUE(after);
    EXPECT_EQ(*before, *after);
    EXPECT_FALSE(file_index(platform, dir / "f"));
    EXPECT_EQ(to_wide_path("/some/long/path"), fs::path("/some/long/path"));
}

class MountPlatform : public FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::optional<zul::platform::MountInfo> mount;
    std::optional<zul::platform::MountInfo> mount_of(const zul::platform::Path&) override { return mount; }
};

TEST(ExternalVolume, OnlyNetworkMountsAreExternal) {
    MountPlatform platform(zul::platform::linux_platform());
    EXPECT_FALSE(is_external_volume(platform, "/x"));
    platform.mount = zul::platform::MountInfo{"/", "ext4", false, false};
    EXPECT_FALSE(is_external_volume(platform, "/x"));
    platform.mount = zul::platform::MountInfo{"/media/usb", "vfat", false, true};
    EXPECT_FALSE(is_external_volume(platform, "/media/usb/x"));
    platform.mount = zul::platform::MountInfo{"/mnt/nas", "cifs", true, false};
    EXPECT_TRUE(is_external_volume(platform, "/mnt/nas/x"));
}

class MountListPlatform : public FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    std::vector<zul::platform::MountInfo> list;
    std::vector<zul::platform::MountInfo> mounts() override { return list; }
};

TEST(FlushFileSystem, FlushesTheFolderAndEveryFileSystemMountedBelowIt) {
    TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder / "inner" / "deep");
    fs::create_directories(dir.path() / "folder-sibling");
    MountListPlatform platform(zul::platform::linux_platform());
    platform.list = {{"/", "ext4", false, false},
                     {folder / "inner" / "deep", "ext4", false, true},
                     {dir.path() / "folder-sibling", "ext4", false, true}};
    ASSERT_TRUE(flush_file_system(platform, folder));
    std::vector<std::string> flushed;
    for (const auto& c : platform.calls()) {
        if (c.op == FsOp::SyncFs)
            flushed.push_back(c.path);
    }
    EXPECT_EQ(flushed, (std::vector<std::string>{folder.string(), (folder / "inner" / "deep").string()}));

    // A mount below that cannot be flushed is the flush's error.
    platform.fail(FsOp::SyncFs, 2, EIO);
    EXPECT_FALSE(flush_file_system(platform, folder));
}

TEST(WatchdogTask, ClassifiesTheTaskProgramsOutput) {
    struct Case {
        std::uint32_t code;
        std::string out;
        std::string err;
        std::optional<TaskDeleteOutcome> outcome;
        std::string error;
    };
    const std::vector<Case> cases{
        {0, "SUCCESS: deleted", "", TaskDeleteOutcome::Deleted, ""},
        {1, "", "ERROR: The system cannot find the file specified.\r\n", TaskDeleteOutcome::NotRegistered,
         ""},
        {1, "The task DOES NOT EXIST", "", TaskDeleteOutcome::NotRegistered, ""},
        {1, "", "Task Not Found", TaskDeleteOutcome::NotRegistered, ""},
        {1, "  \n", "  FEHLER: Die angegebene Aufgabe ist unbekannt.\r\n", std::nullopt,
         "schtasks /Delete exited exit code: 1:  FEHLER: Die angegebene Aufgabe ist unbekannt."},
        {0xC0000135u, "", "", std::nullopt, "schtasks /Delete exited exit code: 0xc0000135:  "},
        {2, "bad \xff byte", "", std::nullopt,
         "schtasks /Delete exited exit code: 2: bad \xEF\xBF\xBD byte "},
    };
    for (const auto& c : cases) {
        auto result = classify_task_delete(c.code, c.out, c.err);
        if (c.outcome) {
            ASSERT_TRUE(result) << c.out << c.err;
            EXPECT_EQ(*result, *c.outcome);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(WatchdogTask, RemovalSucceedsWithTheNotRegisteredLine) {
    zul::log::Capture capture;
    EXPECT_EQ(remove_watchdog_task(), zul::core::fileops::TaskDeleteOutcome::NotRegistered);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "zul_lib::platform::linux");
    EXPECT_EQ(records[0].level, zul::log::Level::Info);
    EXPECT_EQ(records[0].message,
              "No legacy scheduled task to remove: this system has no task scheduler of that kind (ok)");
}

}  // namespace
