/*
 * Checks how text from the mount table becomes entries and how a path is matched to the mount that
 * holds it. Most tests feed literal lines or a hand-built mount list to the parsing and lookup
 * functions, so their results do not depend on the machine. The others read the running system's
 * table through LinuxPlatform and compare its answers with each other, which holds as long as
 * nothing is mounted or unmounted during the test.
 */
#include "platform/linux/mountinfo.hpp"

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.hpp"

namespace zul::platform {
namespace {

TEST(MountInfo, ParsesLinesWithEscapesAndClassifiesVolumes) {
    struct Case {
        const char* line;
        const char* mount_point;
        const char* fs_type;
        const char* source;
        bool network;
        bool removable;
        unsigned major;
        unsigned minor;
    };
    // The number of optional fields before the lone "-" varies: none, "shared:1", or "master:3
    // propagate_from:2". Type and source therefore have to be found from the separator, not by a
    // fixed position. A doubled backslash is one backslash in the parsed text, so the line holds
    // \040 (octal for 32, a space), \011 (9, a tab) and \134 (92, a backslash). "/mediafiles" must
    // not count as removable although it begins with the letters of "/media".
    const Case cases[] = {
        {"22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw", "/", "ext4", "/dev/vda", false, false, 254,
         0},
        {"40 22 0:45 / /mnt/my\\040share rw,relatime shared:20 - cifs //nas/photos\\040raw rw,vers=3.1.1",
         "/mnt/my share", "cifs", "//nas/photos raw", true, false, 0, 45},
        {"41 22 0:46 / /net/home rw - nfs4 server:/export/home rw", "/net/home", "nfs4",
         "server:/export/home", true, false, 0, 46},
        {"42 22 0:47 / /home/u/remote rw,nosuid master:3 propagate_from:2 - fuse.sshfs u@host:/ rw",
         "/home/u/remote", "fuse.sshfs", "u@host:/", true, false, 0, 47},
        {"43 22 8:17 / /media/u/USB\\011STICK rw - vfat /dev/sdb1 rw", "/media/u/USB\tSTICK", "vfat",
         "/dev/sdb1", false, true, 8, 17},
        {"44 22 8:33 / /run/media/u/disk rw - exfat /dev/sdc1 rw", "/run/media/u/disk", "exfat", "/dev/sdc1",
         false, true, 8, 33},
        {"45 22 0:48 / /mnt/back\\134slash rw - 9p drive rw", "/mnt/back\\slash", "9p", "drive", true, false,
         0, 48},
        {"46 22 0:49 / /mediafiles rw - tmpfs tmpfs rw", "/mediafiles", "tmpfs", "tmpfs", false, false, 0,
         49},
        {"47 22 0:50 / /mnt/dav rw - fuse.davfs2 http://h/ rw", "/mnt/dav", "fuse.davfs2", "http://h/", true,
         false, 0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto entry = parse_mountinfo_line(c.line);
        // Stops the whole test at the first line that fails to parse, because the checks below
        // dereference the entry.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->info.mount_point, Path(c.mount_point));
        EXPECT_EQ(entry->info.fs_type, c.fs_type);
        EXPECT_EQ(entry->source, c.source);
        EXPECT_EQ(entry->info.network, c.network);
        EXPECT_EQ(entry->info.removable, c.removable);
        EXPECT_EQ(entry->dev_major, c.major);
        EXPECT_EQ(entry->dev_minor, c.minor);
        // Without a file-system id the type and the source say which file system is mounted.
        EXPECT_EQ(entry->info.fs_identity, std::string(c.fs_type) + ":" + c.source);
    }
}

TEST(MountInfo, TheRealTableNamesEachMountedFileSystemTheSameWayTwice) {
    LinuxPlatform platform;
    const auto first = platform.mounts();
    const auto second = platform.mounts();
    ASSERT_FALSE(first.empty());
    // Must be an ASSERT: the loop indexes second with positions taken from first.
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_FALSE(first[i].fs_identity.empty()) << first[i].mount_point;
        EXPECT_EQ(first[i].fs_identity, second[i].fs_identity) << first[i].mount_point;
    }
    // mount_of names a mount as mounts() does.
    std::string root_identity;
    for (const auto& m : first) {
        if (m.mount_point == "/")
            root_identity = m.fs_identity;  // the last one is mounted over the others
    }
    auto root = platform.mount_of("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fs_identity, root_identity);
}

TEST(MountInfo, SkipsMalformedLines) {
    // Each line breaks one rule: no fields at all, a single word, no "-" separator, a device major
    // that is not a number, a mount point that is not absolute, and nothing after the separator.
    for (const char* line :
         {"", "garbage", "22 1 254:0 / / rw shared:1 ext4 /dev/vda rw", "22 1 x:0 / / rw - ext4 /dev/vda rw",
          "22 1 254:0 / relative rw - ext4 /dev/vda rw", "22 1 254:0 / / rw -"}) {
        EXPECT_FALSE(parse_mountinfo_line(line)) << line;
    }
    // The bad line sits between two good ones, so a count of 2 with /mnt at index 1 shows that it
    // is dropped without ending the parse.
    auto entries = parse_mountinfo(
        "22 1 254:0 / / rw - ext4 /dev/vda rw\nbad line\n"
        "40 22 0:45 / /mnt rw - nfs s:/e rw\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].info.mount_point, Path("/mnt"));
}

TEST(MountInfo, UnescapeKeepsWhatIsNotAnOctalEscape) {
    EXPECT_EQ(unescape_mount_field("a\\040b"), "a b");
    EXPECT_EQ(unescape_mount_field("\\012"), "\n");
    // An escape needs three octal digits. With two digits, with an x, or with a backslash at the
    // very end, the text must come back unchanged.
    EXPECT_EQ(unescape_mount_field("a\\04"), "a\\04");
    EXPECT_EQ(unescape_mount_field("a\\x41"), "a\\x41");
    EXPECT_EQ(unescape_mount_field("trail\\"), "trail\\");
}

TEST(MountInfo, TheLongestComponentWisePrefixHoldsAPath) {
    // The order stands for the order of the table: of two mounts on the same point the later one
    // wins, so /mnt/data is expected to be cifs and not nfs.
    std::vector<MountInfo> mounts{
        {"/", "ext4", false, false},
        {"/mnt/data", "nfs", true, false},
        {"/mnt/data/inner", "ext4", false, false},
        {"/mnt/data", "cifs", true, false},  // mounted over the first /mnt/data
    };
    struct Case {
        const char* path;
        const char* mount_point;
        const char* fs_type;
    };
    // Matching goes by whole components, so /mnt/data2/photos belongs to "/" although it starts
    // with the characters of /mnt/data. Dots are resolved first: /mnt/data/inner/../x becomes
    // /mnt/data/x and leaves the inner mount.
    const Case cases[] = {
        {"/home/u/x", "/", "ext4"},
        {"/mnt/data", "/mnt/data", "cifs"},
        {"/mnt/data/", "/mnt/data", "cifs"},
        {"/mnt/data/photos/2020", "/mnt/data", "cifs"},
        {"/mnt/data2/photos", "/", "ext4"},
        {"/mnt/data/inner/x", "/mnt/data/inner", "ext4"},
        {"/mnt/data/inner/../x", "/mnt/data", "cifs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto mount = mount_containing(mounts, c.path);
        ASSERT_TRUE(mount);
        EXPECT_EQ(mount->mount_point, Path(c.mount_point));
        EXPECT_EQ(mount->fs_type, c.fs_type);
    }
    // Without a root mount in the list, a path may have no holder, and the result is then empty.
    EXPECT_FALSE(mount_containing({{"/mnt", "nfs", true, false}}, "/home"));
}

TEST(MountInfo, TheRealTableHasTheRootMount) {
    LinuxPlatform platform;
    auto all = platform.mounts();
    ASSERT_FALSE(all.empty());
    auto root = platform.mount_of("/tmp");
    ASSERT_TRUE(root);
    // A plain text prefix is enough here, since the mount holding /tmp can be "/" or "/tmp"
    // itself.
    EXPECT_TRUE(Path("/tmp").native().starts_with(root->mount_point.native()));
    EXPECT_TRUE(platform.probe_path("/tmp"));
    EXPECT_FALSE(platform.probe_path("/definitely/not/here"));
}

}  // namespace
}  // namespace zul::platform
