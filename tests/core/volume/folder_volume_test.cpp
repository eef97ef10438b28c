/*
 * Checks how a managed folder is judged offline from the volume it was last seen on. The fixture
 * keeps a real directory under a temporary path and a simulated mount table, so plugging and
 * unplugging changes only what the platform reports, not the disk. A call to offline_folder_volume
 * while the folder answers also records its volume in the manifest, and later calls compare the
 * current mounts with that record. Each test therefore makes a first call or writes the setting by
 * hand before it expects an offline answer.
 */
#include "core/volume/folder_volume.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/manifest/folders.hpp"
#include "core/manifest/settings.hpp"
#include "core/volume/volume.hpp"
#include "tools/mount_table_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::volume {
namespace {

namespace fs = std::filesystem;
using platform::MountInfo;

class FolderVolumeTest : public ::testing::Test {
  public:
    FolderVolumeTest() {
        auto opened = manifest::open_manifest_at(m_platform, m_tmp / "data" / "manifest.db");
        // Thrown because a fatal gtest assertion cannot be used in a constructor.
        if (!opened)
            throw std::runtime_error(opened.error().to_string());
        m_manifest.emplace(std::move(*opened));
        fs::create_directories(m_folder);
        m_platform.plug(m_drive);
    }
    // The volume cache is process-wide, so answers left in it would reach the next test.
    ~FolderVolumeTest() override { clear_volume_cache(); }

    // Reads the folder back from the manifest after storing its inode, so the returned copy
    // carries both the id and the identity. Taking the last entry relies on the folder just
    // inserted being the only one.
    manifest::FolderRecord record() {
        auto id = manifest::insert_folder(*m_manifest, m_folder.string());
        EXPECT_TRUE(id);
        auto index = m_platform.file_index(m_folder);
        EXPECT_TRUE(index);
        EXPECT_TRUE(manifest::set_inode(*m_manifest, *id, static_cast<std::int64_t>(*index)));
        auto all = manifest::list_folders(*m_manifest);
        return all->back();
    }

    // Declaration order matters: the home, the paths and the drive are built from members above
    // them, and the manifest is destroyed before the temporary directory.
    testing::TempDir m_tmp;
    testing::ScopedHome m_home{m_tmp.path()};
    testing::MountTablePlatform m_platform{platform::linux_platform()};
    std::optional<manifest::Manifest> m_manifest;
    fs::path m_usb = m_tmp / "media" / "usb";
    fs::path m_folder = m_usb / "Photos";
    MountInfo m_drive{m_usb, "vfat", false, false, "uuid:AAAA-1111"};
};

TEST_F(FolderVolumeTest, AFolderReadsOfflineWhileTheVolumeItWasSeenOnIsNotMounted) {
    struct Case {
        const char* what;
        std::function<void(FolderVolumeTest&)> change;
        std::optional<std::string> offline;  // empty text: online
    };
    const std::string usb = (m_tmp / "media" / "usb").string();
    const Case cases[] = {
        {"still mounted", [](FolderVolumeTest&) {}, std::nullopt},
        {"unplugged: the path falls to the disk below, which answers",
         [](FolderVolumeTest& t) { t.m_platform.unplug(t.m_usb); }, usb},
        {"another drive at the same point",
         [](FolderVolumeTest& t) {
             t.m_platform.unplug(t.m_usb);
             t.m_platform.plug({t.m_usb, "vfat", false, false, "uuid:BBBB-2222"});
         },
         usb},
        {"the same drive read without its file-system id",
         [](FolderVolumeTest& t) {
             // A differing identity is not enough to mean another drive: uuid:BBBB-2222 in place
             // of uuid:AAAA-1111 reads offline, while vfat:/dev/sdb1 is no file-system id to
             // compare and reads online.
             t.m_platform.unplug(t.m_usb);
             t.m_platform.plug({t.m_usb, "vfat", false, false, "vfat:/dev/sdb1"});
         },
         std::nullopt},
        {"an automounter's point, mounted only while in use",
         [](FolderVolumeTest& t) {
             t.m_platform.unplug(t.m_usb);
             t.m_platform.plug({t.m_usb, "autofs", false, false, "autofs:systemd-1"});
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto folder = record();
        EXPECT_EQ(offline_folder_volume(*m_manifest, m_platform, folder), std::nullopt);  // seen here
        ASSERT_TRUE(seen_volume(*m_manifest, folder));
        EXPECT_EQ(seen_volume(*m_manifest, folder)->mount_point, usb);
        c.change(*this);
        // Unplugged, the folder's directory is gone too.
        fs::rename(m_folder, m_tmp / "away");
        EXPECT_EQ(offline_folder_volume(*m_manifest, m_platform, folder), c.offline);
        // The directory must be back before the next round, where record() reads its file index.
        fs::rename(m_tmp / "away", m_folder);
        ASSERT_TRUE(manifest::delete_folder(*m_manifest, folder.id));
        // Unplugging first brings every case to the same state, whether it left the drive, a
        // replacement or nothing at the mount point.
        m_platform.unplug(m_usb);
        m_platform.plug(m_drive);
        clear_volume_cache();
    }
}

TEST_F(FolderVolumeTest, AFolderFoundAtItsPathWithItsIdentityIsSeenOnItsNewVolume) {
    auto folder = record();
    ASSERT_EQ(offline_folder_volume(*m_manifest, m_platform, folder), std::nullopt);
    // Copied to another disk and mounted elsewhere: the old drive is gone, but the folder itself answers.
    m_platform.unplug(m_usb);
    EXPECT_EQ(offline_folder_volume(*m_manifest, m_platform, folder), std::nullopt);
    EXPECT_EQ(seen_volume(*m_manifest, folder)->mount_point, "/");
    // A folder at that path that is not this one (another identity) does not.
    ASSERT_TRUE(manifest::set_inode(*m_manifest, folder.id, *folder.inode + 1));
    // The local record must change along with the manifest row, because the calls below are given
    // this copy.
    folder.inode = *folder.inode + 1;
    // The earlier call replaced the remembered volume with "/", which is still mounted, so the
    // unplugged drive is written back to make an offline answer possible.
    ASSERT_TRUE(manifest::set_setting(*m_manifest, folder_volume_setting(folder.id),
                                      R"({"path":")" + m_folder.string() + R"(","mount_point":")" +
                                          m_usb.string() + R"(","fs_identity":"uuid:AAAA-1111"})"));
    EXPECT_EQ(offline_folder_volume(*m_manifest, m_platform, folder), m_usb.string());
}

TEST_F(FolderVolumeTest, WhatIsKeptForAnotherPathOrUnreadableIsIgnored) {
    auto folder = record();
    const std::string key = folder_volume_setting(folder.id);
    // Pins the stored key format: id 7 gives "folder_volume:7".
    EXPECT_EQ(key, "folder_volume:" + std::to_string(folder.id));
    m_platform.unplug(m_usb);
    for (const std::string& kept :
         {std::string("not json"),
          std::string(R"({"path":"/elsewhere","mount_point":"/gone","fs_identity":""})"),
          std::string(R"({"path":")" + m_folder.string() + R"(","mount_point":""})")}) {
        ASSERT_TRUE(manifest::set_setting(*m_manifest, key, kept));
        EXPECT_FALSE(seen_volume(*m_manifest, folder)) << kept;
    }
}

}  // namespace
}  // namespace zul::core::volume
