/*
 * Exercises the Linux platform's file calls against the real file system, inside temporary
 * folders. The tests share no state: each builds its own small tree with TempDir, makes one or a
 * few calls, then checks both the returned result and what is left on disk, often through raw
 * POSIX calls so that the platform's answer is not its own proof. Failures matter as much as
 * successes here: a refused call must carry the right error kind or errno and, where a test looks,
 * must leave the existing files as they were.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Views the characters without copying them, so the text must outlive the span. The length comes
// from the string_view, so a literal's closing NUL is not included: "!" gives one byte.
std::span<const std::byte> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// GoogleTest builds a new fixture for each test, which is why several tests can use names such as
// "a" or "link" without meeting each other's files.
class FilesTest : public ::testing::Test {
  protected:
    LinuxPlatform m_platform;
    TempDir m_tmp;
};

// A rename that would take an existing name must fail and leave both the source and the destination
// exactly as they were, for every combination of files and folders.
TEST_F(FilesTest, RenameNoReplaceNeverTakesAnExistingName) {
    // dest_empty is read only when dest_is_dir is set; for a file as destination its value has no
    // effect.
    struct Case {
        const char* name;
        bool source_is_dir;
        bool dest_is_dir;
        bool dest_empty;
    };
    // A plain rename(2) would succeed for file onto file and for dir onto empty dir, silently
    // replacing the destination. The other three would fail, but with differing errors such as
    // ENOTEMPTY, EISDIR or ENOTDIR, whereas here all five must give EEXIST.
    const Case cases[] = {
        {"file onto file", false, false, false},       {"dir onto empty dir", true, true, true},
        {"dir onto non-empty dir", true, true, false}, {"file onto dir", false, true, true},
        {"dir onto file", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each round, since the cases reuse the names "from" and "to" with different
        // types and a leftover file would block the next case's directory.
        TempDir tmp;
        fs::path from = tmp / "from";
        fs::path to = tmp / "to";
        if (c.source_is_dir) {
            // No make_dir comes first: write_file is relied on to create the "from" folder along
            // with the file in it.
            tmp.write_file("from/inside", "source");
        } else {
            tmp.write_file("from", "source");
        }
        if (c.dest_is_dir) {
            tmp.make_dir("to");
            if (!c.dest_empty)
                tmp.write_file("to/inside", "dest");
        } else {
            tmp.write_file("to", "dest");
        }

        auto result = m_platform.rename_noreplace(from, to);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, IoKind::AlreadyExists) << result.error().to_string();
        EXPECT_EQ(result.error().code, EEXIST);
        // Reading the content back, not just checking existence, also catches a move that swapped
        // or emptied the two sides.
        EXPECT_EQ(tmp.read_file(c.source_is_dir ? "from/inside" : "from"), "source");
        if (c.dest_is_dir) {
            EXPECT_TRUE(fs::is_directory(to));
            if (!c.dest_empty) {
                EXPECT_EQ(tmp.read_file("to/inside"), "dest");
            }
        } else {
            EXPECT_EQ(tmp.read_file("to"), "dest");
        }
    }
}

TEST_F(FilesTest, RenameNoReplaceMovesFilesAndFoldersAndReportsAMissingSource) {
    m_tmp.write_file("a", "one");
    m_tmp.write_file("d/x", "two");
    // One call serves both types: the file moves with its content, and the folder takes "x" along
    // under its new name.
    ASSERT_TRUE(m_platform.rename_noreplace(m_tmp / "a", m_tmp / "b"));
    ASSERT_TRUE(m_platform.rename_noreplace(m_tmp / "d", m_tmp / "e"));
    EXPECT_FALSE(m_tmp.exists("a"));
    EXPECT_EQ(m_tmp.read_file("b"), "one");
    EXPECT_EQ(m_tmp.read_file("e/x"), "two");

    auto missing = m_platform.rename_noreplace(m_tmp / "nothing", m_tmp / "c");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    // Pins the full message, system text followed by the errno number; ENOENT is 2 on Linux.
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_FALSE(m_tmp.exists("c"));
}

// The fallback for file systems without RENAME_NOREPLACE keeps the same promise.
TEST_F(FilesTest, LinkFallbackMovesOnlyRegularFilesAndNeverReplaces) {
    m_tmp.write_file("a", "one");
    m_tmp.write_file("taken", "keep");
    // The last argument is an errno the caller already holds. It must not hide a more exact
    // answer: with the name taken, the result is AlreadyExists and not the EINVAL passed in.
    auto taken = move_file_by_link(m_tmp / "a", m_tmp / "taken", EINVAL);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(m_tmp.read_file("a"), "one");
    EXPECT_EQ(m_tmp.read_file("taken"), "keep");

    ASSERT_TRUE(move_file_by_link(m_tmp / "a", m_tmp / "b", EINVAL));
    EXPECT_FALSE(m_tmp.exists("a"));
    EXPECT_EQ(m_tmp.read_file("b"), "one");

    m_tmp.make_dir("dir");
    // A folder cannot be moved this way, so the errno passed in comes back unchanged and nothing
    // is created at the new name.
    auto dir = move_file_by_link(m_tmp / "dir", m_tmp / "dir2", EINVAL);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, EINVAL);
    EXPECT_TRUE(fs::is_directory(m_tmp / "dir"));
    EXPECT_FALSE(m_tmp.exists("dir2"));
}

TEST_F(FilesTest, RenameReplaceOverwritesTheDestination) {
    m_tmp.write_file("new", "fresh");
    m_tmp.write_file("old", "stale");
    ASSERT_TRUE(m_platform.rename_replace(m_tmp / "new", m_tmp / "old"));
    EXPECT_EQ(m_tmp.read_file("old"), "fresh");
    EXPECT_FALSE(m_tmp.exists("new"));
}

TEST_F(FilesTest, OpenReadWriteTruncateAndAppend) {
    fs::path file = m_tmp / "f";
    auto fd = m_platform.open_file(file, OpenMode{.read = true, .write = true, .create = true, .mode = 0640});
    ASSERT_TRUE(fd) << fd.error().to_string();
    // Takes over closing the descriptor, so an ASSERT that leaves the test early still releases
    // it. The raw number in *fd stays usable while owner lives.
    UniqueFd owner(m_platform, *fd);
    // Without close-on-exec, a program started by this process would inherit the open file.
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // The content after each write: "hello world", then "HELLO world" as offset 0 overwrites in
    // place, then "HELLO world!" because the offset UINT64_MAX means append.
    ASSERT_EQ(m_platform.write_at(*fd, bytes_of("hello world"), 0).value(), 11u);
    ASSERT_EQ(m_platform.write_at(*fd, bytes_of("HELLO"), 0).value(), 5u);
    ASSERT_EQ(m_platform.write_at(*fd, bytes_of("!"), UINT64_MAX).value(), 1u);
    std::string buf(32, '\0');
    // The buffer holds 32 bytes but only 6 remain after offset 6, so the read comes back short and
    // the count decides how much of buf is valid.
    auto n = m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 6);
    ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), "world!");
    // Reading past the end is a success with a count of 0, not an error.
    EXPECT_EQ(m_platform.read_at(*fd, std::as_writable_bytes(std::span(buf)), 100).value(), 0u);

    ASSERT_TRUE(m_platform.truncate_file(*fd, 5));
    ASSERT_TRUE(m_platform.sync_file(*fd));
    auto info = m_platform.file_info(*fd);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, EntryType::File);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(m_tmp.read_file("f"), "HELLO");

    // The requested permissions are kept (the umask may only take bits away).
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner's bits are demanded. The group read bit of 0640 is left unchecked because a
    // umask such as 077 clears it.
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(FilesTest, OpenFlagsRefuseWhatTheModeForbids) {
    m_tmp.write_file("exists", "x");
    ASSERT_EQ(::symlink((m_tmp / "exists").c_str(), (m_tmp / "link").c_str()), 0);

    auto exclusive =
        m_platform.open_file(m_tmp / "exists", OpenMode{.write = true, .create = true, .exclusive = true});
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().kind, IoKind::AlreadyExists);

    auto through_link = m_platform.open_file(m_tmp / "link", OpenMode{.no_follow = true});
    ASSERT_FALSE(through_link);
    // ELOOP is what open(2) gives for a symbolic link under O_NOFOLLOW, although this link's
    // target exists and is readable.
    EXPECT_EQ(through_link.error().code, ELOOP);

    auto missing = m_platform.open_file(m_tmp / "missing", OpenMode{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);

    // A FIFO without a writer would block an ordinary open forever.
    ASSERT_EQ(::mkfifo((m_tmp / "fifo").c_str(), 0600), 0);
    // Opening for reading with non_blocking returns at once even with no writer, so this test
    // finishes instead of hanging.
    auto fifo = m_platform.open_file(m_tmp / "fifo", OpenMode{.non_blocking = true});
    ASSERT_TRUE(fifo) << fifo.error().to_string();
    m_platform.close_file(*fifo);
}

TEST_F(FilesTest, ReadsThatKeepTheAccessTimeLeaveItAsItWas) {
    // An access time older than the change time is one that any read moves on (even with relatime).
    const auto file = m_tmp.write_file("header.bin", std::string(64, 'h'));
    // The first entry sets the access time; UTIME_OMIT leaves the modification time alone. Setting
    // times also moves the change time to now, which puts the access time far behind it.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {UTIME_OMIT, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    // Both rounds use the same file without resetting its time, so the second also starts from the
    // value the first had to preserve.
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "read-write" : "read-only");
        auto fd =
            m_platform.open_file(file, OpenMode{.write = write, .no_follow = true, .keep_access_time = true});
        ASSERT_TRUE(fd) << fd.error().to_string();
        std::byte buf[16];
        ASSERT_EQ(m_platform.read_at(*fd, buf, 0).value(), sizeof buf);
        m_platform.close_file(*fd);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
    }
}

TEST_F(FilesTest, ListDirReportsEntryTypesWithoutFollowingLinks) {
    m_tmp.write_file("dir/file", "x");
    m_tmp.make_dir("dir/sub");
    ASSERT_EQ(::symlink((m_tmp / "dir/sub").c_str(), (m_tmp / "dir/link_to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (m_tmp / "dir/dangling").c_str()), 0);
    ::mkfifo((m_tmp / "dir/fifo").c_str(), 0600);
    // The byte 0xff is never valid in UTF-8; the name must come back byte for byte, neither
    // dropped nor replaced.
    std::string invalid_name = "bad\xff";
    m_tmp.write_file(fs::path("dir") / invalid_name, "y");

    auto entries = m_platform.list_dir(m_tmp / "dir");
    ASSERT_TRUE(entries) << entries.error().to_string();
    // Sorted by name because the listing's own order follows inode numbers, which the test cannot
    // predict. The expected list is sorted too, so the two compare element by element.
    std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, EntryType>> got;
    for (auto& e : *entries)
        got.emplace_back(e.name, e.type);
    std::vector<std::pair<std::string, EntryType>> want{
        {invalid_name, EntryType::File}, {"dangling", EntryType::Symlink},    {"fifo", EntryType::Other},
        {"file", EntryType::File},       {"link_to_dir", EntryType::Symlink}, {"sub", EntryType::Directory},
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A listing never leads through a link, not even the folder's own path.
    ASSERT_EQ(::symlink((m_tmp / "dir").c_str(), (m_tmp / "dirlink").c_str()), 0);
    auto through = m_platform.list_dir(m_tmp / "dirlink");
    ASSERT_FALSE(through);
    // Either errno is accepted, since a link can be refused for not being a directory or for being
    // a link.
    EXPECT_TRUE(through.error().code == ENOTDIR || through.error().code == ELOOP)
        << through.error().to_string();

    auto missing = m_platform.list_dir(m_tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// A listing comes in the order of the entries' inode numbers, whatever order the directory keeps them in
// (a hash, or the newest first), for a folder listed by its path and through its parent's handle alike.
TEST_F(FilesTest, ListDirGivesEntriesInInodeOrder) {
    fs::create_directory(m_tmp / "dir");
    for (int i = 0; i < 64; ++i) {
        const std::string name = "entry" + std::to_string(i);
        // Mixes the types: of 64 entries, 7 are links (4, 13, ... 58), 7 are folders (7, 16, ...
        // 61) and 50 are files, so an order kept only within one type would show up.
        if (i % 9 == 4)
            ASSERT_EQ(::symlink("elsewhere", (m_tmp / "dir" / name).c_str()), 0);
        else if (i % 9 == 7)
            fs::create_directory(m_tmp / "dir" / name);
        else
            m_tmp.write_file(fs::path("dir") / name, "x");
    }
    auto inodes_of = [&](const std::vector<DirEntry>& entries) {
        std::vector<ino_t> inodes;
        for (const auto& entry : entries) {
            struct stat st {};
            // lstat, because the links point to "elsewhere", which does not exist: stat would fail
            // on them, and the order concerns the link's own inode anyway.
            EXPECT_EQ(::lstat((m_tmp / "dir" / entry.name).c_str(), &st), 0) << entry.name;
            inodes.push_back(st.st_ino);
        }
        return inodes;
    };
    auto by_path = m_platform.list_dir(m_tmp / "dir");
    ASSERT_TRUE(by_path) << by_path.error().to_string();
    auto parent = m_platform.open_directory(m_tmp.path());
    ASSERT_TRUE(parent) << parent.error().to_string();
    // The name is resolved relative to the parent's descriptor, so this reaches the same folder as
    // by_path by the other route.
    auto opened = m_platform.open_directory_at(parent->fd, "dir");
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto by_handle = m_platform.list_dir_at(opened->fd);
    m_platform.close_file(opened->fd);
    m_platform.close_file(parent->fd);
    ASSERT_TRUE(by_handle) << by_handle.error().to_string();
    for (const auto* entries : {&*by_path, &*by_handle}) {
        // Exactly the 64 created entries, so "." and ".." must not be listed. The size check also
        // keeps an empty list from passing as sorted.
        ASSERT_EQ(entries->size(), 64u);
        const std::vector<ino_t> inodes = inodes_of(*entries);
        EXPECT_TRUE(std::ranges::is_sorted(inodes));
    }
}

TEST_F(FilesTest, StatusFollowsLinksAndSymlinkStatusDoesNot) {
    m_tmp.write_file("target", "12345");
    ASSERT_EQ(::symlink((m_tmp / "target").c_str(), (m_tmp / "link").c_str()), 0);
    EXPECT_EQ(m_platform.symlink_status(m_tmp / "link")->type, EntryType::Symlink);
    auto followed = m_platform.status(m_tmp / "link");
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->type, EntryType::File);
    // The 5 bytes of "12345"; a link's own size would be the length of the path it stores.
    EXPECT_EQ(followed->size, 5u);
    EXPECT_EQ(m_platform.status(m_tmp / "nothing").error().kind, IoKind::NotFound);
}

TEST_F(FilesTest, RemoveAllDeletesATreeButNeverWhatItsLinksPointTo) {
    TempDir outside;
    outside.write_file("precious/keep", "data");
    m_tmp.write_file("tree/a/b/c", "x");
    m_tmp.write_file("tree/top", "y");
    // One link sits deep in the tree and another is itself the root to remove, as the two are met
    // at different points of a removal.
    ASSERT_EQ(::symlink((outside / "precious").c_str(), (m_tmp / "tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "precious").c_str(), (m_tmp / "rootlink").c_str()), 0);

    ASSERT_TRUE(m_platform.remove_all(m_tmp / "tree"));
    EXPECT_FALSE(m_tmp.exists("tree"));
    // A link given as the root is removed itself.
    ASSERT_TRUE(m_platform.remove_all(m_tmp / "rootlink"));
    EXPECT_FALSE(m_tmp.exists("rootlink"));
    EXPECT_EQ(outside.read_file("precious/keep"), "data");

    // A path that is already gone counts as success here, unlike remove_file, which reports
    // NotFound for a missing name.
    EXPECT_TRUE(m_platform.remove_all(m_tmp / "already-gone"));
}

TEST_F(FilesTest, RemoveFileAndRemoveDir) {
    m_tmp.write_file("d/f", "x");
    // remove_dir is not recursive: it refuses until the file inside is removed, hence the order of
    // the calls below.
    auto not_empty = m_platform.remove_dir(m_tmp / "d");
    ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.error().code, ENOTEMPTY);
    ASSERT_TRUE(m_platform.remove_file(m_tmp / "d/f"));
    ASSERT_TRUE(m_platform.remove_dir(m_tmp / "d"));
    EXPECT_EQ(m_platform.remove_file(m_tmp / "d/f").error().kind, IoKind::NotFound);
}

TEST_F(FilesTest, CreateDirectoriesSetsTheModeOnlyOnFoldersItCreates) {
    // A tight umask makes the check meaningful: 0755 under 077 would come out as 0700 from mkdir
    // alone. The umask belongs to the whole process, so the old value is put back afterwards.
    mode_t old_umask = ::umask(077);
    m_tmp.make_dir("existing");
    ::chmod((m_tmp / "existing").c_str(), 0751);

    // The trailing slash must not matter, and both missing levels, "a" and "b", get the mode.
    ASSERT_TRUE(m_platform.create_directories(m_tmp / "existing/a/b/", 0755));
    ASSERT_TRUE(m_platform.create_directories(m_tmp / "existing/a/b", 0700));  // exists: no error, no chmod
    ::umask(old_umask);

    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits of st_mode, leaving the permissions with setuid,
        // setgid and sticky.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(m_tmp / "existing"), 0751u);
    EXPECT_EQ(mode_of(m_tmp / "existing/a"), 0755u);  // not narrowed by the umask
    EXPECT_EQ(mode_of(m_tmp / "existing/a/b"), 0755u);

    m_tmp.write_file("file", "x");
    // A regular file in the middle of the path is an error, not something to replace or to accept
    // as existing.
    auto over_file = m_platform.create_directories(m_tmp / "file/sub", 0700);
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().code, ENOTDIR);
}

}  // namespace
}  // namespace zul::platform
