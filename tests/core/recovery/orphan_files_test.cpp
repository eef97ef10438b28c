/*
 * Exercises finding files that still carry an encoded name inside a managed folder, and giving one
 * of them its decoded name back. The scan takes a folder record and pairs a file's path with its
 * decoded name; recovery takes a path and the managed records and returns either the new path or
 * an error text. The refusal tests compare snapshots of the parent tree, so a refused call must
 * leave the disk as it was.
 */
#include "core/recovery/orphan_files.hpp"

#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

namespace zul::core::recovery::test {
namespace {

class OrphanFilesTest : public RecoveryTest {
  protected:
    fs::path m_root = m_parent / "Vault";

    // The records are read from the manifest at each call, so folders a test has just added are
    // included.
    std::vector<mf::FolderRecord> managed() { return *mf::list_folders(db()); }
};

TEST_F(OrphanFilesTest, TheScanListsOnlyFilesEncodedWithoutSuffix) {
    write_all(m_root / "sub" / enc("summer.jpg"), "x");
    // The part before "~" is a proper encoded name; the suffix alone keeps this file out of the
    // scan.
    write_all(m_root / (enc("winter.jpg") + "~"), "flipped");
    write_all(m_root / "plain.txt", "p");
    const auto id = add_folder(m_root, "partial_failure", 4096);

    auto files = find_orphan_files(m_platform, db(), record(id), PIN);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (OrphanFile{(m_root / "sub" / enc("summer.jpg")).string(), "summer.jpg"}));
    EXPECT_EQ(orphan_file_to_json(files[0]).dump(),
              R"({"ciphered_path":")" + files[0].ciphered_path + R"(","deciphered_name":"summer.jpg"})");
}

TEST_F(OrphanFilesTest, AFileGetsItsDecodedNameInItsOwnFolder) {
    write_all(m_root / enc("summer.jpg"), "photo");
    add_folder(m_root);
    // A trailing slash on the file's path is accepted and does not appear in the returned path.
    auto renamed =
        recover_orphan_file(m_platform, PIN, (m_root / enc("summer.jpg")).string() + "/", managed());
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (m_root / "summer.jpg").string());
    EXPECT_EQ(read_all(m_root / "summer.jpg"), "photo");
}

TEST_F(OrphanFilesTest, NamesThatCannotBeUsedAreRefusedAndNothingMoves) {
    // Occupies the name that the encoded twin decodes to, so recovering the twin would have to
    // overwrite it.
    write_all(m_root / "summer.jpg", "the user's file");
    // The length is given because construction from a C string would stop at the zero byte and
    // yield just "a".
    const std::string nul_name("a\0b", 3);
    const std::vector<std::string> decoded_names{"..", ".", "up/../../x", nul_name};
    for (const auto& n : decoded_names)
        write_all(m_root / enc(n), "x");
    write_all(m_root / enc("summer.jpg"), "the encoded twin");
    add_folder(m_root);
    const auto before = snapshot(m_parent);

    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases{
        {"/", "Invalid path: /"},
        {(m_root / "..").string(), "Invalid path: " + (m_root / "..").string()},
        {(m_root / "not base64!").string(), "Decode failed: Base64 decode failed: "},
        {(m_root / enc("summer.jpg")).string(), "Not renamed: " + (m_root / "summer.jpg").string() +
                                                    " already exists, and ZUL never overwrites anything."},
    };
    for (const auto& n : decoded_names) {
        cases.push_back(
            {(m_root / enc(n)).string(), "Decoded name of " + enc(n) + " is not a single file name"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = recover_orphan_file(m_platform, PIN, c.path, managed());
        ASSERT_FALSE(r);
        // Just the start is compared, so an expected text may leave out the detail that follows
        // "Base64 decode failed: ".
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(snapshot_diff(snapshot(m_parent), before), "");
}

// Only a file of a managed folder, in its plain or its hidden form, reached without a link, is renamed:
// a name that decodes anywhere else on the system is left as it is.
TEST_F(OrphanFilesTest, OnlyAFileInsideAManagedFolderIsRenamed) {
    const fs::path outside = m_parent / "elsewhere";
    write_all(outside / enc("tax.pdf"), "not managed");
    write_all(m_root / "sub" / enc("a.txt"), "a");
    // The directory's own name decodes, so its being a directory is what must get it refused.
    write_all(m_root / enc("dir.d") / "keep", "a folder, not a file");
    fs::create_directory_symlink(outside, m_root / "link");
    // A comparison of path text by prefix would take Vaulted for something inside Vault.
    write_all(m_parent / "Vaulted" / enc("v.txt"), "a sibling whose name starts alike");
    const auto id = add_folder(m_root);
    // The record will name the plain path Locked, while the disk has just its hidden root, so the
    // match must consider both forms.
    const fs::path hidden_file = hidden_root(m_parent / "Locked") / enc("h.txt");
    write_all(hidden_file, "inside a hidden root");
    add_folder(m_parent / "Locked", "locked", 4096);
    const auto before = snapshot(m_parent);

    // The second path lies inside Vault by its text but leaves it through the link. The third
    // climbs from Vault/sub by two ".." to the parent and then enters elsewhere.
    const std::vector<fs::path> refused{
        outside / enc("tax.pdf"),
        m_root / "link" / enc("tax.pdf"),
        m_root / "sub" / ".." / ".." / "elsewhere" / enc("tax.pdf"),
        m_root / enc("dir.d"),
        m_parent / "Vaulted" / enc("v.txt"),
        m_root / "sub" / enc("missing.txt"),
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path.string());
        auto r = recover_orphan_file(m_platform, PIN, path.string(), managed());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "Refused: " + path.string() +
                      " is not a file inside a folder that ZUL manages, so its name is left as it is");
    }
    EXPECT_EQ(snapshot_diff(snapshot(m_parent), before), "");

    // A "." component does not get the file refused, and it is gone from the returned path.
    auto in_tree =
        recover_orphan_file(m_platform, PIN, (m_root / "sub" / "." / enc("a.txt")).string(), managed());
    ASSERT_TRUE(in_tree) << in_tree.error();
    EXPECT_EQ(*in_tree, (m_root / "sub" / "a.txt").string());
    auto in_hidden = recover_orphan_file(m_platform, PIN, hidden_file.string(), managed());
    ASSERT_TRUE(in_hidden) << in_hidden.error();
    EXPECT_EQ(read_all(hidden_file.parent_path() / "h.txt"), "inside a hidden root");
    EXPECT_GT(id, 0);
}

}  // namespace
}  // namespace zul::core::recovery::test
