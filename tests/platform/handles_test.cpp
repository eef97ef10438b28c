// The calls relative to an open folder: no link on the way or at the entry is followed, no name is
// replaced, and no whole path is formed, so depth is no limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class HandlesTest : public ::testing::Test {
  protected:
    DirHandle open(const fs::path& path) {
        auto dir = open_directory(m_platform, path);
        if (!dir)
            throw std::runtime_error("open_directory: " + dir.error().to_string());
        return std::move(*dir);
    }
    LinuxPlatform m_platform;
    TempDir m_tmp;
};

TEST_F(HandlesTest, ASubFolderIsOpenedOnlyWhenItIsAFolderItself) {
    m_tmp.make_dir("base/real");
    m_tmp.make_dir("outside");
    m_tmp.write_file("base/file", "x");
    fs::create_directory_symlink(m_tmp / "outside", m_tmp / "base/link");
    const DirHandle base = open(m_tmp / "base");
    struct stat st {};
    ASSERT_EQ(::stat((m_tmp / "base").c_str(), &st), 0);
    EXPECT_EQ(base.inode(), st.st_ino);
    EXPECT_EQ(base.device(), st.st_dev);

    struct Case {
        const char* name;
        int error;  // 0: opens
    };
    for (const Case& c :
         {Case{"real", 0}, Case{"link", ELOOP}, Case{"file", ENOTDIR}, Case{"missing", ENOENT}}) {
        SCOPED_TRACE(c.name);
        auto sub = open_directory_at(m_platform, base, c.name);
        if (c.error == 0) {
            ASSERT_TRUE(sub) << sub.error().to_string();
            ASSERT_EQ(::stat((m_tmp / "base" / c.name).c_str(), &st), 0);
            EXPECT_EQ(sub->inode(), st.st_ino);
        } else {
            ASSERT_FALSE(sub);
            EXPECT_EQ(sub.error().code, c.error);
        }
    }
    // A single name only: nothing leads up or across.
    for (const char* name : {"..", ".", "real/..", "", "real/x"}) {
        SCOPED_TRACE(name);
        auto refused = m_platform.open_directory_at(base.get(), name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
        EXPECT_EQ(m_platform.rename_at(base.get(), "file", base.get(), name, false).error().kind,
                  IoKind::InvalidInput);
    }
}

TEST_F(HandlesTest, EntriesAreReachedThroughTheirFolderAndLinksAtThemAreNotFollowed) {
    m_tmp.write_file("base/a.txt", "abc");
    m_tmp.write_file("base/b.txt", "taken");
    m_tmp.write_file("outside/victim", "keep");
    fs::create_symlink(m_tmp / "outside/victim", m_tmp / "base/link");
    const DirHandle base = open(m_tmp / "base");
    const DirHandle outside = open(m_tmp / "outside");

    // Listing, twice from the start.
    for (int round = 0; round < 2; ++round) {
        auto listed = m_platform.list_dir_at(base.get());
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 3u);
    }
    // The link itself is stated and renamed, never what it names; a file behind a link is not opened.
    EXPECT_EQ(m_platform.symlink_status_at(base.get(), "link")->type, EntryType::Symlink);
    auto through = m_platform.open_file_at(base.get(), "link", OpenMode{});
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code, ELOOP);
    EXPECT_EQ(m_platform.file_index_at(base.get(), "a.txt").value(),
              m_platform.file_index(m_tmp / "base/a.txt").value());
    // Renames never take a name, within a folder or between two.
    auto taken = m_platform.rename_at(base.get(), "a.txt", base.get(), "b.txt", false);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(m_tmp.read_file("base/b.txt"), "taken");
    ASSERT_TRUE(m_platform.rename_at(base.get(), "a.txt", outside.get(), "moved", false));
    EXPECT_EQ(m_tmp.read_file("outside/moved"), "abc");
    ASSERT_TRUE(m_platform.rename_at(base.get(), "b.txt", outside.get(), "moved", true));
    EXPECT_EQ(m_tmp.read_file("outside/moved"), "taken");
    // Attributes and times of the entry itself.
    ASSERT_TRUE(m_platform.set_attributes_at(outside.get(), "moved", 2));
    EXPECT_EQ(m_platform.get_attributes_at(outside.get(), "moved").value(), 2u);
    EXPECT_EQ(m_platform.get_attributes(m_tmp / "outside/moved").value(), 2u);
    ASSERT_TRUE(m_platform.set_modified_time_at(outside.get(), "moved", FileTime{1'000'000, 5}));
    EXPECT_EQ(m_platform.symlink_status(m_tmp / "outside/moved")->modified, (FileTime{1'000'000, 5}));
    // Made and removed.
    ASSERT_TRUE(m_platform.create_directory_at(base.get(), "made", 0750));
    struct stat st {};
    ASSERT_EQ(::stat((m_tmp / "base/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(m_platform.create_directory_at(base.get(), "made", 0750).error().kind, IoKind::AlreadyExists);
    ASSERT_TRUE(m_platform.remove_dir_at(base.get(), "made"));
    ASSERT_TRUE(m_platform.remove_file_at(base.get(), "link"));
    EXPECT_EQ(m_tmp.read_file("outside/victim"), "keep");
    EXPECT_TRUE(m_platform.list_dir_at(base.get())->empty());
}

TEST_F(HandlesTest, ATreeDeeperThanTheLongestPathIsWalkedFolderByFolder) {
    // 30 names of 200 bytes: about 6 000 bytes of path, beyond PATH_MAX.
    DirHandle dir = open(m_tmp.path());
    fs::path whole = m_tmp.path();
    for (int level = 0; level < 30; ++level) {
        const std::string name(200, static_cast<char>('a' + level % 26));
        ASSERT_TRUE(m_platform.create_directory_at(dir.get(), name, 0700));
        auto next = open_directory_at(m_platform, dir, name);
        ASSERT_TRUE(next) << level << ": " << next.error().to_string();
        dir = std::move(*next);
        whole /= name;
    }
    ASSERT_GT(whole.native().size(), static_cast<std::size_t>(PATH_MAX));
    auto fd = m_platform.open_file_at(dir.get(), "bottom", OpenMode{.write = true, .create = true});
    ASSERT_TRUE(fd);
    m_platform.close_file(*fd);
    ASSERT_TRUE(m_platform.rename_at(dir.get(), "bottom", dir.get(), "renamed", false));
    EXPECT_EQ(m_platform.symlink_status_at(dir.get(), "renamed")->type, EntryType::File);
    // The whole path is too long for a path call.
    EXPECT_EQ(m_platform.symlink_status(whole / "renamed").error().code, ENAMETOOLONG);
    // Cleaned up from the top down by handles, as the temporary folder cannot remove it by path.
    ASSERT_TRUE(m_platform.remove_all(m_tmp.path() / std::string(200, 'a')));
}

}  // namespace
}  // namespace zul::platform
