/*
 * Follows locked folders whose manifest record is gone: a scan finds their hidden roots, and
 * adoption writes a new record from the recovery file inside, after which an ordinary unlock
 * restores the tree. The fixture makes such orphans either by really locking a folder and deleting
 * its record, or by writing a recovery file into an empty hidden root. Adoption also asks a guard
 * callback about the path, and the fixture keeps what the guard was asked. Snapshots taken before
 * the lock prove that names and contents return.
 */
#include "core/recovery/orphaned_folders.hpp"

#include <gtest/gtest.h>

#include "core/session/operation_lock.hpp"
#include "core/sidecar/sidecar.hpp"
#include "log/log.hpp"
#include "recovery_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

class OrphanedFoldersTest : public RecoveryTest {
  protected:
    fs::path m_root = m_parent / "Vault";

    // A locked folder at `root` whose manifest record is gone; returns its tree as it was.
    Snapshot make_orphan(const fs::path& root) {
        // The snapshot has to precede the lock, which changes names and contents; deleting the
        // record comes last, because the lock needs it.
        write_all(root / "letters" / "one.txt", bytes_of(5000, 1));
        write_all(root / "two.bin", bytes_of(10, 2));
        const auto before = snapshot(root);
        const auto id = add_folder(root);
        lock(id);
        // The ASSERT macros work only in functions returning void, so a failure here is thrown and
        // the test fails by the exception.
        if (!mf::delete_folder(db(), id))
            throw std::runtime_error("delete_folder");
        return before;
    }

    // A hidden root for `original` holding a recovery file written with `pin` for `recorded_path`.
    void make_hidden_root(const fs::path& original, std::string_view pin, const std::string& recorded_path,
                          bool with_counts = false) {
        const fs::path hidden = hidden_root(original, pin);
        fs::create_directories(hidden);
        sidecar::RecoveryMetadata m;
        m.original_path = recorded_path;
        m.display_name = "ignored";
        m.locked_conceal_bytes = 65536;
        m.locked_at = "2024-01-01T00:00:00+00:00";
        // With counts the file holds all three numbers; without them it holds the file count
        // alone, which gives adoption an incomplete set to deal with.
        if (with_counts) {
            m.locked_file_count = 12;
            m.locked_dir_count = 3;
            m.locked_total_bytes = 4000;
        } else {
            m.locked_file_count = 12;
        }
        // A failed ASSERT leaves just this helper and marks the test as failed; the calling test
        // runs on.
        ASSERT_TRUE(sidecar::write_sidecar(m_platform, hidden, m, pin));
    }

    std::expected<std::int64_t, std::string> adopt(const std::string& path,
                                                   std::optional<std::string> refusal = {}) {
        // The guard notes the path it is asked about, then returns the refusal chosen by the test.
        // An empty optional lets adoption go on.
        return adopt_orphaned_folder(m_platform, db(), PIN, path, [&](const fs::path& p) {
            m_guarded.push_back(p);
            return refusal;
        });
    }

    std::vector<fs::path> m_guarded;
};

TEST_F(OrphanedFoldersTest, AnOrphanIsFoundBesideAManagedFolderAdoptedAndUnlocks) {
    const auto before = make_orphan(m_root);
    const fs::path managed = m_parent / "Managed";
    write_all(managed / "x.txt", "x");
    lock(add_folder(managed));
    // From here on come decoys that the scan must pass over. This one has a recovery file written
    // with another PIN, which does not read as JSON under ours.
    make_hidden_root(m_parent / "Stranger", OTHER_PIN, (m_parent / "Stranger").string());
    // Has the dot and the ending of a hidden root but no encoded name between them.
    fs::create_directories(m_parent / ".noindex");
    write_all(m_parent / ("." + enc("Looks Like") + ".noindex"), "a file, not a folder");
    // Leads to the real orphan, so a scan that followed links would list the same folder twice and
    // the size check below would fail.
    fs::create_directory_symlink(hidden_root(m_root), m_parent / ("." + enc("Link Name") + ".noindex"));

    log::Capture capture;
    auto found = scan_orphaned_locked_folders(m_platform, db(), PIN);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].metadata.original_path, m_root.string());
    EXPECT_EQ(found[0].metadata.locked_conceal_bytes, 4096);
    EXPECT_EQ(found[0].hidden_root, hidden_root(m_root));
    EXPECT_TRUE(
        capture.contains(log::Level::Info, "Found orphaned locked folder (was " + m_root.string() + ")"));
    EXPECT_TRUE(capture.contains(
        log::Level::Debug, "Candidate " + hidden_root(m_parent / "Stranger", OTHER_PIN).string() +
                               " has no valid recovery file: Invalid recovery file: JSON parse failed"));
    // The managed folder's own hidden root is recognised by its name and never read.
    EXPECT_FALSE(capture.contains(hidden_root(managed).string()));
    // The folder has not moved, so current_path equals original_path. The counts are absent from
    // this recovery file and must appear as null, not as zero.
    EXPECT_EQ(orphaned_folder_to_json(orphaned_folder_from(found[0])).dump(),
              R"({"original_path":")" + m_root.string() +
                  R"(","display_name":"Vault","locked_conceal_bytes":4096,)" + R"("locked_at":")" +
                  found[0].metadata.locked_at +
                  R"(","locked_file_count":null,"locked_dir_count":null,"locked_total_bytes":null,)" +
                  R"("current_path":")" + m_root.string() + R"("})");

    auto id = adopt(m_root.string());
    ASSERT_TRUE(id) << id.error();
    // The guard is asked once. It gets the canonical parent joined with the folder name, because
    // fs::canonical needs an existing path and a locked folder has no plain directory to resolve.
    ASSERT_EQ(m_guarded.size(), 1u);
    EXPECT_EQ(m_guarded[0], fs::canonical(m_parent) / "Vault");
    const auto r = record(*id);
    EXPECT_EQ(r.status, "locked");
    EXPECT_EQ(r.locked_conceal_bytes, 4096);
    EXPECT_EQ(r.display_name, "Vault");
    // While the folder is locked its identity is that of the hidden root, so the new record must
    // hold that file index.
    EXPECT_EQ(r.inode, static_cast<std::int64_t>(*m_platform.file_index(hidden_root(m_root))));
    EXPECT_EQ(r.locked_file_count, std::nullopt);
    // The new record makes the folder managed, so the same hidden root is no longer an orphan.
    EXPECT_TRUE(scan_orphaned_locked_folders(m_platform, db(), PIN).empty());

    unlock(*id);
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
}

// With an empty manifest there is no managed folder to look beside, so the orphan must be found
// through the home directory.
TEST_F(OrphanedFoldersTest, WithNoManagedFoldersTheProfileIsSearched) {
    const fs::path home = m_home.home();
    make_hidden_root(home / "Diary", PIN, (home / "Diary").string());
    auto found = scan_orphaned_locked_folders(m_platform, db(), PIN);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].metadata.original_path, (home / "Diary").string());
}

// A hidden root the user moved (its parent renamed, or the folder itself moved into the profile) is listed
// where it is now, and adoption takes it from there: its record gets the new place and it unlocks whole.
TEST_F(OrphanedFoldersTest, AMovedHiddenRootIsListedWhereItIsAndAdoptedFromThere) {
    const fs::path home = m_home.home();
    const fs::path was = m_parent / "Work" / "Secret";
    const auto before = make_orphan(was);
    // The encoded name depends on the folder name and the PIN, not on the parent, so "Secret"
    // keeps its hidden name and just the directory around it changes. The recovery file travels
    // along and still records the old path.
    fs::rename(hidden_root(was), hidden_root(home / "Secret"));
    const fs::path now = home / "Secret";

    auto found = scan_orphaned_locked_folders(m_platform, db(), PIN);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].metadata.original_path, was.string());
    const auto listed = orphaned_folder_from(found[0]);
    EXPECT_EQ(listed.original_path, was.string());
    EXPECT_EQ(listed.current_path, now.string());

    // Adoption is given the current path, not the recorded one; the differing parent is accepted
    // because the last name is the same.
    auto id = adopt(listed.current_path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(record(*id).original_path, now.string());
    EXPECT_EQ(record(*id).status, "locked");
    EXPECT_TRUE(scan_orphaned_locked_folders(m_platform, db(), PIN).empty());
    unlock(*id);
    EXPECT_EQ(record(*id).status, "unlocked");
    EXPECT_EQ(snapshot_diff(snapshot(now), before), "");
    // The unlock must restore the folder in its new place without creating the old one again.
    EXPECT_FALSE(fs::exists(was));
}

TEST_F(OrphanedFoldersTest, TheGuardJudgesTheResolvedParentWithTheFolderName) {
    fs::create_directory_symlink(m_parent, m_tmp / "via-link");
    // No hidden root for Vault exists here, yet the guard's text comes back unchanged: the guard
    // is asked before the hidden root is looked for.
    auto refused = adopt((m_tmp / "via-link" / "Vault").string(), "Cannot lock system directory: /usr");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot lock system directory: /usr");
    ASSERT_EQ(m_guarded.size(), 1u);
    EXPECT_EQ(m_guarded[0], fs::canonical(m_parent) / "Vault");
}

TEST_F(OrphanedFoldersTest, AdoptionRefusesInTheOrderOfItsChecks) {
    // The recorded folder name differs from the name on disk. Unlike a changed parent, this counts
    // as a mismatch.
    make_hidden_root(m_parent / "Moved", PIN, "/somewhere/else/Renamed");
    // Its hidden root is named with the other PIN, so a search under ours looks for a different
    // name and finds nothing.
    make_hidden_root(m_parent / "Other Pin", OTHER_PIN, (m_parent / "Other Pin").string());
    fs::create_directories(hidden_root(m_parent / "Broken"));
    // Two bytes are too few for a recovery file, so reading stops at the size check before any
    // content is judged.
    write_all(hidden_root(m_parent / "Broken") / ".zul-recovery", "xy");
    const auto managed = add_folder(m_parent / "Managed");

    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases{
        {(m_parent / "Managed").string(),
         "Folder " + (m_parent / "Managed").string() + " is already managed"},
        {"/", "Invalid path"},
        {"Vault", "No parent directory"},
        {(m_parent / "Other Pin").string(),
         "Locked folder not found at " + hidden_root(m_parent / "Other Pin").string()},
        {(m_parent / "Broken").string(),
         "Failed to read recovery file: Invalid recovery file: file too small"},
        {(m_parent / "Moved").string(), "Recovery file path mismatch: expected " +
                                            (m_parent / "Moved").string() +
                                            ", found /somewhere/else/Renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = adopt(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Six refusals must leave the manifest with the one folder added above, with no half-made
    // record.
    auto all = mf::list_folders(db());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().id, managed);
}

TEST_F(OrphanedFoldersTest, AdoptionWritesItsRecordInOneStepUnderTheOperationLock) {
    make_hidden_root(m_root, PIN, m_root.string(), true);
    {
        // The inner block limits the life of the held lock: adoption must fail while it is held,
        // and the same call after the block succeeds.
        auto held = session::acquire_operation_lock(db(), "recover", 7);
        ASSERT_TRUE(held);
        auto busy = adopt(m_root.string());
        ASSERT_FALSE(busy);
        // rfind with position 0 is a test for a prefix; the rest of the message is left open.
        EXPECT_EQ(busy.error().rfind("Another ZUL operation is already running. ", 0), 0u) << busy.error();
        EXPECT_TRUE(mf::list_folders(db())->empty());
    }
    auto id = adopt(m_root.string());
    ASSERT_TRUE(id) << id.error();
    const auto r = record(*id);
    EXPECT_EQ(r.status, "locked");
    // The conceal size and the three counts must be those written by make_hidden_root, which shows
    // that they were taken from the recovery file.
    EXPECT_EQ(r.locked_conceal_bytes, 65536);
    EXPECT_EQ(r.locked_file_count, 12);
    EXPECT_EQ(r.locked_dir_count, 3);
    EXPECT_EQ(r.locked_total_bytes, 4000);
    EXPECT_EQ(r.failure_count, 0);
    EXPECT_EQ(r.phase, std::nullopt);

    // Counts are kept only when all three are known.
    const fs::path partial = m_parent / "Partial";
    // This recovery file gives 12 files but neither directories nor bytes, so the record must not
    // keep the 12 either.
    make_hidden_root(partial, PIN, partial.string(), false);
    auto second = adopt(partial.string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(record(*second).locked_file_count, std::nullopt);
}

TEST_F(OrphanedFoldersTest, AFolderAdoptedIntoANewManifestUnlocksWithEveryNameAndByteBack) {
    // Short names ("inner", "a") have encoded forms too short to be told by their shape, and the two names
    // of a hard-linked file are left plain by the lock although they happen to decode: only the lock's
    // evidence tells either apart, and it must outlast the manifest.
    const auto decodable = names_that_decode(2);
    ASSERT_EQ(decodable.size(), 2u);
    write_all(m_root / "outer" / "inner" / "a", bytes_of(5000, 1));
    write_all(m_root / decodable[0], bytes_of(3000, 2));
    // Both directory entries share one file, so altering the content through either name would
    // alter it for both.
    fs::create_hard_link(m_root / decodable[0], m_root / "outer" / decodable[1]);
    const Snapshot before = snapshot(m_root);
    const auto first = add_folder(m_root);
    lock(first);
    ASSERT_EQ(record(first).status, "partial_failure");  // the linked file is left as it is, recorded

    // The manifest is moved aside, as the database-error screen tells the user; the new one numbers its
    // folders from 1 again, and another folder takes the old id.
    m_manifest.reset();
    // Anything in the data folder whose name begins with manifest.db is moved, so the open below
    // finds no old database and creates an empty one.
    for (const auto& entry : fs::directory_iterator(m_tmp / "data")) {
        if (entry.path().filename().string().starts_with("manifest.db"))
            fs::rename(entry.path(), entry.path().string() + ".aside");
    }
    auto reopened = mf::open_manifest_at(m_platform, m_tmp / "data" / "manifest.db");
    ASSERT_TRUE(reopened);
    m_manifest.emplace(std::move(*reopened));
    // The new manifest knows no PIN yet, so the one used for the lock is stored again.
    ASSERT_TRUE(mf::store_pin(db(), PIN));
    fs::create_directories(m_parent / "Other");
    // The first id now belongs to Other, so anything looked up under the old number would concern
    // the wrong folder.
    EXPECT_EQ(add_folder(m_parent / "Other"), first);

    auto adopted = adopt(m_root.string());
    ASSERT_TRUE(adopted) << adopted.error();
    // The adopted folder gets a different id from the one it was locked under, and the unlock has
    // to work with that.
    EXPECT_NE(*adopted, first);
    unlock(*adopted);
    EXPECT_EQ(record(*adopted).status, "unlocked");
    // Equality with the snapshot covers both kinds of name: the short encoded ones are decoded,
    // and the linked ones that merely happen to decode are left alone.
    EXPECT_EQ(snapshot_diff(snapshot(m_root), before), "");
}

}  // namespace
}  // namespace zul::core::recovery::test
