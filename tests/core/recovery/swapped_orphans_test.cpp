// The orphaned-folder search and adoption while another program swaps a hidden root for a link to a
// folder elsewhere at every file they open: each recovery file is read and written through the root's
// handle, so the folder the link leads to is neither read for the root's record nor written.

#include <gtest/gtest.h>

#include "core/recovery/orphaned_folders.hpp"
#include "core/sidecar/sidecar.hpp"
#include "outside_links_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

class SwappedOrphansTest : public OutsideTheFolderTest {
  protected:
    // A locked folder at `root` whose manifest record is gone; answers its tree as it was.
    Snapshot make_orphan(const fs::path& root) {
        write_all(root / "letters" / "one.txt", bytes_of(5000, 1));
        write_all(root / "two.bin", bytes_of(10, 2));
        const auto before = snapshot(root);
        const auto id = add_locatable_folder(root);
        lock(id);
        if (!mf::delete_folder(db(), id))
            throw std::runtime_error("delete_folder");
        return before;
    }
    // A copy of the hidden root elsewhere, its recovery file naming `recorded` as the folder's place.
    fs::path make_canary(const fs::path& hidden, const std::string& recorded) {
        const fs::path canary = m_tmp / "canary";
        copy_tree(hidden, canary);
        auto metadata = sidecar::read_sidecar(m_platform, hidden, PIN);
        if (!metadata)
            throw std::runtime_error("read_sidecar");
        metadata->original_path = recorded;
        if (!sidecar::write_sidecar(m_platform, canary, *metadata, PIN))
            throw std::runtime_error("write_sidecar");
        return canary;
    }
};

TEST_F(SwappedOrphansTest, TheSearchReadsEachRecoveryFileThroughItsRootNotThroughALinkSwappedIn) {
    const fs::path vault = m_parent / "Vault";
    make_orphan(vault);
    write_all(m_parent / "Managed" / "x.txt", "x");
    add_folder(m_parent / "Managed");
    const fs::path hidden = hidden_root(vault);
    const fs::path canary = make_canary(hidden, "/elsewhere/Vault");
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);

    SwappingPlatform swapping({m_parent}, m_tmp / "aside");
    swapping.swap(hidden, canary, SwappingPlatform::Around::Opens);
    auto found = scan_orphaned_locked_folders(swapping, db(), PIN);
    swapping.stop();
    EXPECT_GE(swapping.swaps(), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].metadata.original_path, vault.string());
    EXPECT_EQ(found[0].hidden_root, hidden);
    EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    EXPECT_EQ(times_of(canary), canary_times);
}

TEST_F(SwappedOrphansTest, AdoptingAMovedFolderWritesItsRecoveryFileIntoItsRootNeverWhereALinkLeads) {
    const fs::path was = m_parent / "Work" / "Secret";
    const auto before = make_orphan(was);
    fs::create_directories(m_parent / "Moved");
    const fs::path now = m_parent / "Moved" / "Secret";
    fs::rename(hidden_root(was), hidden_root(now));
    const fs::path canary = make_canary(hidden_root(now), was.string());
    const Snapshot canary_files = snapshot(canary);
    const auto canary_times = times_of(canary);

    SwappingPlatform swapping({now.parent_path()}, m_tmp / "aside");
    swapping.swap(hidden_root(now), canary, SwappingPlatform::Around::Opens);
    auto id = adopt_orphaned_folder(swapping, db(), PIN, now.string(), [](const fs::path&) {
        return std::optional<std::string>();
    });
    swapping.stop();
    EXPECT_GE(swapping.swaps(), 2);
    EXPECT_EQ(snapshot_diff(snapshot(canary), canary_files), "");
    EXPECT_EQ(times_of(canary), canary_times);
    ASSERT_TRUE(id) << id.error();
    // The folder's own recovery file names its new place, and it unlocks whole from there.
    EXPECT_EQ(sidecar::read_sidecar(m_platform, hidden_root(now), PIN)->original_path, now.string());
    unlock(*id);
    EXPECT_EQ(record(*id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(now), before), "");
}

}  // namespace
}  // namespace zul::core::recovery::test
