// Attribute bits and file identity.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests need user extended attributes on the temporary folder's file system.
        m_tmp.write_file("probe", "");
        // Only ENOTSUP counts as a missing feature. With another error m_xattrs stays true, so the
        // attribute tests run and show the trouble instead of being skipped.
        if (::lsetxattr((m_tmp / "probe").c_str(), "user.zul.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
            m_xattrs = false;
        }
    }

    LinuxPlatform m_platform;
    TempDir m_tmp;
    // Starts true and is only ever cleared, by SetUp. GoogleTest builds a new fixture for each
    // test, so no value carries over. Only the tests of attribute bits look at it; the file index
    // tests run without extended attributes.
    bool m_xattrs = true;
};

TEST_F(IdentityTest, AttributeBitsSurviveARenameAndAbsentReadsZero) {
    if (!m_xattrs)
        GTEST_SKIP() << "no user extended attributes here";
    fs::path dir = m_tmp.make_dir("folder");
    EXPECT_EQ(m_platform.get_attributes(dir).value(), 0u);

    ASSERT_TRUE(m_platform.set_attributes(dir, FILE_ATTRIBUTE_HIDDEN));
    // Read, change one bit, write: the other bit stays as it was.
    auto now = m_platform.get_attributes(dir);
    ASSERT_TRUE(now);
    ASSERT_TRUE(m_platform.set_attributes(dir, *now | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    EXPECT_EQ(m_platform.get_attributes(dir).value(),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);

    fs::path renamed = m_tmp / ".renamed.noindex";
    // Extended attributes belong to the inode and not to the name, so the mask moves along. From
    // here on `dir` names nothing, and the later calls must use `renamed`.
    ASSERT_TRUE(m_platform.rename_noreplace(dir, renamed));
    EXPECT_EQ(m_platform.get_attributes(renamed).value(),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);

    // Setting replaces the whole mask and does not add to it: FILE_ATTRIBUTE_HIDDEN is left out
    // here and must be gone afterwards.
    ASSERT_TRUE(m_platform.set_attributes(renamed, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    EXPECT_EQ(m_platform.get_attributes(renamed).value(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    ASSERT_TRUE(m_platform.set_attributes(renamed, 0));
    EXPECT_EQ(m_platform.get_attributes(renamed).value(), 0u);

    // The stored form is the decimal text of the mask.
    ASSERT_TRUE(m_platform.set_attributes(renamed, 0x2002));
    char buf[16] = {};
    // lgetxattr returns the length and adds no terminating zero, so the string is built from `n`.
    // On failure `n` is -1; it is turned into length 0, so the comparison fails cleanly instead of
    // asking for a huge string. The expected text follows from 0x2002 = 8192 + 2 = 8194.
    ssize_t n = ::lgetxattr(renamed.c_str(), "user.zul.attributes", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "8194");
}

TEST_F(IdentityTest, AttributesErrorsAndLinks) {
    if (!m_xattrs)
        GTEST_SKIP() << "no user extended attributes here";
    auto missing = m_platform.get_attributes(m_tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    EXPECT_EQ(m_platform.set_attributes(m_tmp / "missing", 2).error().kind, IoKind::NotFound);

    fs::path file = m_tmp.write_file("garbled", "");
    // The text starts with a valid number on purpose. A reader that stopped at the first character
    // that is no digit would return 2; the whole value has to be a number, or the result is
    // InvalidData.
    ASSERT_EQ(::lsetxattr(file.c_str(), "user.zul.attributes", "2x", 2, 0), 0);
    auto garbled = m_platform.get_attributes(file);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().kind, IoKind::InvalidData);

    // A link is never followed: its target's bits are not the link's.
    fs::path target = m_tmp.write_file("target", "");
    ASSERT_TRUE(m_platform.set_attributes(target, FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(::symlink(target.c_str(), (m_tmp / "link").c_str()), 0);
    // Linux allows no user extended attributes on a symbolic link, so the link itself has none and
    // reads as 0, while following it would give FILE_ATTRIBUTE_HIDDEN.
    EXPECT_EQ(m_platform.get_attributes(m_tmp / "link").value(), 0u);
}

TEST_F(IdentityTest, FileIndexIsStableAcrossRenameAndDistinguishesEntries) {
    fs::path dir = m_tmp.make_dir("a");
    fs::path file = m_tmp.write_file("f", "x");
    auto dir_index = m_platform.file_index(dir);
    auto file_index = m_platform.file_index(file);
    ASSERT_TRUE(dir_index) << dir_index.error().to_string();
    ASSERT_TRUE(file_index);
    EXPECT_NE(*dir_index, *file_index);
    EXPECT_EQ(m_platform.file_index(dir).value(), *dir_index);

    ASSERT_TRUE(m_platform.rename_noreplace(dir, m_tmp / "b"));
    EXPECT_EQ(m_platform.file_index(m_tmp / "b").value(), *dir_index);
    m_tmp.make_dir("other");
    // This move changes the parent folder as well as the name, so neither of them may enter into
    // the index.
    ASSERT_TRUE(m_platform.rename_noreplace(m_tmp / "b", m_tmp / "other/c"));
    EXPECT_EQ(m_platform.file_index(m_tmp / "other/c").value(), *dir_index);

    // A link has its own identity; it is not followed.
    ASSERT_EQ(::symlink(file.c_str(), (m_tmp / "link").c_str()), 0);
    auto link_index = m_platform.file_index(m_tmp / "link");
    ASSERT_TRUE(link_index);
    EXPECT_NE(*link_index, *file_index);

    EXPECT_EQ(m_platform.file_index(m_tmp / "missing").error().kind, IoKind::NotFound);
}

TEST_F(IdentityTest, AnOpenFileIsIdentifiedAsItsPathIs) {
    // The identity read from a descriptor must match the one read by path, or records taken one way
    // would never be found the other way.
    fs::path file = m_tmp.write_file("f", "12345");
    // The second hard link raises the link count of `f` to 2, so the comparison of `links` below
    // works on a value other than the usual 1.
    ASSERT_EQ(::link(file.c_str(), (m_tmp / "second").c_str()), 0);
    fs::path dir = m_tmp.make_dir("d");
    for (const fs::path& path : {file, dir}) {
        SCOPED_TRACE(path.string());
        // O_RDONLY is the mode that opens a folder as well as a file; asking for writing would
        // fail with EISDIR on `dir`.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // All three readings are taken, and the descriptor closed, before the first ASSERT. A
        // failing ASSERT returns from the test at once and would leave `fd` open.
        auto identified = m_platform.identify_file(fd);
        auto by_path = m_platform.file_index(path);
        auto info = m_platform.symlink_status(path);
        ::close(fd);
        ASSERT_TRUE(identified) << identified.error().to_string();
        ASSERT_TRUE(by_path && info);
        EXPECT_EQ(identified->index, *by_path);
        EXPECT_EQ(identified->info.type, info->type);
        EXPECT_EQ(identified->info.size, info->size);
        EXPECT_EQ(identified->info.links, info->links);
        EXPECT_EQ(identified->info.device, info->device);
        EXPECT_EQ(identified->info.inode, info->inode);
    }
    EXPECT_EQ(m_platform.symlink_status(file)->links, 2u);
    EXPECT_EQ(m_platform.identify_file(-1).error().kind, IoKind::Other);
}

TEST_F(IdentityTest, ARecreatedFolderThatReusesTheInodeNumberGetsANewIndex) {
    // Deleting and re-creating a folder often hands out the same inode number again; try a few times.
    fs::path dir = m_tmp / "d";
    // Each round makes the folder, reads its index, removes it and does the same again under the
    // same name. The second folder is removed too, so that the next round can start with mkdir.
    for (int attempt = 0; attempt < 50; ++attempt) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        struct stat before {};
        ::stat(dir.c_str(), &before);
        auto first = m_platform.file_index(dir).value();
        ::rmdir(dir.c_str());
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        struct stat after {};
        ::stat(dir.c_str(), &after);
        auto second = m_platform.file_index(dir).value();
        ::rmdir(dir.c_str());
        // With two different inode numbers the indexes would differ anyway, so such a round proves
        // nothing and another one is tried.
        if (before.st_ino != after.st_ino)
            continue;
        // An index equal to the bare inode number means that nothing was mixed in, as
        // file_index_from returns the inode unchanged when it has no more to go by. The two
        // folders then cannot be told apart, and the test is skipped. If the indexes are equal but
        // are not the bare number, the check below fails.
        if (first == static_cast<std::uint64_t>(before.st_ino) && second == first) {
            GTEST_SKIP() << "this file system reports neither an inode generation nor a birth time";
        }
        EXPECT_NE(first, second);
        // One reused number settles the question; the remaining rounds are not needed.
        return;
    }
    GTEST_SKIP() << "the inode number was never reused";
}

TEST(FileIndexFrom, MixesTheGenerationAndBirthTimeIntoTheInodeNumber) {
    // Fields left out of the braces keep their defaults. With the inode alone the result is that
    // number itself, here 1234, which the skip in the test above relies on.
    EXPECT_EQ(file_index_from({.inode = 1234}), 1234u);
    auto with_generation = file_index_from({.inode = 1234, .generation = 7});
    auto with_both = file_index_from({.inode = 1234, .generation = 7, .birth_ns = 1'700'000'000'000'000'000});
    EXPECT_NE(with_generation, 1234u);
    EXPECT_NE(with_both, with_generation);
    // Equal input gives an equal index; the next two lines change one field by one and expect
    // another index.
    EXPECT_EQ(file_index_from({.inode = 1234, .generation = 7}), with_generation);
    EXPECT_NE(file_index_from({.inode = 1234, .generation = 8}), with_generation);
    EXPECT_NE(file_index_from({.inode = 1235, .generation = 7}), with_generation);
    // The birth time counts without a generation too, down to a single nanosecond.
    EXPECT_NE(file_index_from({.inode = 1234, .birth_ns = 1}),
              file_index_from({.inode = 1234, .birth_ns = 2}));
}

}  // namespace
}  // namespace zul::platform
