/*
 * Drives the commands that add, remove and inspect folders against a temporary home tree, then
 * checks their answers, the manifest rows and the disk. Requests mostly go through call() with
 * JSON arguments, so argument reading is covered too. Where the file system has to fail, the
 * command function is called directly with a FaultPlatform. Rows in states that an add does not
 * leave are written straight into the manifest. The test that locks a folder waits for the
 * background tasks before it looks at the result.
 */
#include "commands/folder_commands.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "command_fixture.hpp"
#include "core/codec/name_codec.hpp"
#include "core/encode/engine_fixture.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/session/operation_lock.hpp"
#include "core/volume/folder_volume.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using core::encode::test::snapshot;
using mf::FailureOperation;
using mf::Phase;
using nlohmann::json;

// The same PIN goes to setup_pin and to encode_name, which is how a test can work out a locked
// folder's name on disk.
constexpr const char* PIN = "2468";

class FolderCommandsTest : public CommandFixture {
  protected:
    fs::path m_work = m_tmp.make_dir("home/work");

    // Asks for the manifest on each call, so it shows the rows as they are stored now. It throws
    // instead of using ASSERT_*, because those macros return void and cannot be used in a function
    // that returns a value.
    std::vector<mf::FolderRecord> folders() {
        auto m = manifest();
        auto all = mf::list_folders(m);
        if (!all)
            throw std::runtime_error(all.error().to_string());
        return *all;
    }

    // Goes through the command's JSON arguments, so the path is read as text just as in a real
    // request.
    commands::CommandResult add(const fs::path& path) {
        return call("add_folder", {{"path", path.string()}});
    }

    // Adds a folder straight into the manifest with `status`, as earlier operations would have left it.
    std::int64_t insert(const fs::path& path, std::string_view status) {
        auto m = manifest();
        auto id = mf::insert_folder(m, path.string());
        if (!id)
            throw std::runtime_error(id.error().to_string());
        // The status is set in a second step and none of add_folder's path checks run here, which
        // makes states such as "locking" reachable without a running operation.
        if (auto s = mf::set_status(m, *id, status); !s)
            throw std::runtime_error(s.error().to_string());
        return *id;
    }
};

TEST_F(FolderCommandsTest, AddStoresTheCanonicalPathAndIdentityAndTouchesNothing) {
    const auto photos = m_tmp.make_dir("home/work/photos");
    m_tmp.write_file("home/work/photos/a.txt", "abc");
    fs::create_directory_symlink(photos, m_work / "link-to-photos");
    // Taken after the link is made, so the link belongs to the state that must stay unchanged.
    const auto before = snapshot(m_work);

    // Reached through a link and a "..": the record names the folder itself.
    auto id = add(m_work / "link-to-photos" / ".." / "link-to-photos");
    // The path resolves link to photos, ".." to work, and the link to photos again. The row must
    // hold the canonical path, with a display name taken from the folder and not from the link.
    ASSERT_TRUE(id) << id.error();
    auto all = folders();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, id->get<std::int64_t>());
    EXPECT_EQ(all[0].original_path, fs::canonical(photos).string());
    EXPECT_EQ(all[0].display_name, "photos");
    EXPECT_EQ(all[0].status, "unlocked");
    auto index = m_ctx.platform.file_index(photos);
    ASSERT_TRUE(index);
    // The record keeps the file index as a signed 64-bit number, hence the cast before comparing.
    EXPECT_EQ(all[0].inode, static_cast<std::int64_t>(*index));
    EXPECT_EQ(snapshot(m_work), before);

    // The same folder again is never a second row: by its stored path the manifest's uniqueness refusal,
    // by another name the guard's overlap refusal.
    EXPECT_EQ(error_of(add(fs::canonical(photos))),
              "SQLite error: UNIQUE constraint failed: folders.original_path");
    // The link's text differs from the stored path, so this refusal has to come from comparing
    // folders and not path strings.
    EXPECT_EQ(error_of(add(m_work / "link-to-photos")),
              "Folder overlaps the managed folder " + fs::canonical(photos).string());
    EXPECT_EQ(folders().size(), 1u);
}

TEST_F(FolderCommandsTest, AddRefusesWhatIsNoDirectoryOrNotLockable) {
    const auto file = m_tmp.write_file("home/work/file.txt", "x");
    const auto dir = m_tmp.make_dir("home/work/dir");
    // The answers also fix the order of the checks. "no/such/relative/dir" is both missing and
    // relative and gets the directory answer, while "." exists and so reaches the test for an
    // absolute path. "/usr/share" is refused in the name of "/usr", the system directory above it.
    // The path with a NUL is built with an explicit length, since a plain literal would end at the
    // NUL.
    struct Case {
        std::string path;
        std::string answer;
    } cases[] = {
        {file.string(), "Path is not a directory"},
        {(m_work / "missing").string(), "Path is not a directory"},
        {"", "Path is not a directory"},
        // The NUL would cut the text short at `dir`, which exists.
        {dir.string() + std::string("\0/x", 3), "Path is not a directory"},
        {"no/such/relative/dir", "Path is not a directory"},
        {".", "Cannot resolve path: path is not absolute"},
        {m_home.home().string(), "Cannot lock your home directory"},
        {"/usr/share", "Cannot lock system directory: /usr"},
        {"/", "Cannot lock drive root: /"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call("add_folder", {{"path", c.path}})), c.answer) << c.path;
    }
    // Refused before the manifest is opened, so nothing was created.
    EXPECT_FALSE(fs::exists(data_dir()));
}

// Overlap counts in both directions: a folder inside a managed one and a folder that contains one
// are refused with the same text. That text names the managed folder, not the path that was asked
// for.
TEST_F(FolderCommandsTest, AddRefusesOverlapWithManagedFoldersInBothForms) {
    const auto photos = m_tmp.make_dir("home/work/photos");
    m_tmp.write_file("home/work/photos/inner/a.txt", "abc");
    ASSERT_TRUE(call("setup_pin", {{"pin", PIN}}));
    ASSERT_TRUE(add(photos));
    // Worked out before the lock: afterwards the plain path no longer exists and fs::canonical
    // would throw.
    const std::string overlap = "Folder overlaps the managed folder " + fs::canonical(photos).string();
    EXPECT_EQ(error_of(add(photos / "inner")), overlap);
    EXPECT_EQ(error_of(add(m_work)), overlap);

    // Once locked, the plain path is gone and only the hidden root shows where the folder is.
    ASSERT_TRUE(call("lock_folder", {{"folderId", 1}}));
    // Locking leaves work in the background after it has answered; the disk is looked at only once
    // that is done.
    m_tasks.wait_idle();
    const auto hidden = m_work / ("." + core::codec::encode_name("photos", PIN) + ".noindex");
    ASSERT_TRUE(fs::is_directory(hidden));
    // The subfolder's name is encoded by now, so it is found by listing the hidden root instead of
    // by name.
    for (const auto& entry : fs::directory_iterator(hidden)) {
        if (entry.is_directory()) {
            EXPECT_EQ(error_of(add(entry.path())), overlap);
        }
    }
    EXPECT_EQ(error_of(add(hidden)), overlap);
    // A sibling is fine.
    EXPECT_TRUE(add(m_tmp.make_dir("home/work/music")));
}

// The managed folder itself reached by another path is the same folder: the guard says so, not the
// manifest's uniqueness rule, which answers only the same path text again.
TEST_F(FolderCommandsTest, AddRefusesASecondPathToAManagedFolder) {
    const auto docs = m_tmp.make_dir("home/work/docs");
    // "other" has to exist, because the system resolves "other/.." by walking through the real
    // directory.
    m_tmp.make_dir("home/work/other");
    fs::create_directory_symlink(docs, m_tmp.path() / "home" / "docs-link");
    ASSERT_TRUE(add(docs));
    const std::string overlap = "Folder overlaps the managed folder " + fs::canonical(docs).string();
    EXPECT_EQ(error_of(add(m_tmp.path() / "home" / "docs-link")), overlap);
    EXPECT_EQ(error_of(add(m_work / "other" / ".." / "docs")), overlap);
    // A trailing slash is enough to make the text differ from the stored path, so the guard
    // answers here as well.
    EXPECT_EQ(error_of(add(fs::path(docs.string() + "/"))), overlap);
    // rfind(text, 0) == 0 means "starts with": only the beginning of the database's message is
    // fixed here.
    EXPECT_EQ(error_of(add(fs::canonical(docs))).rfind("SQLite error: UNIQUE constraint failed", 0), 0u);
    EXPECT_EQ(folders().size(), 1u);
}

// Adding a folder does not need the operation lock, and the folder's identity is optional: if the
// file index cannot be read, the row is stored without one and the add still succeeds.
TEST_F(FolderCommandsTest, AddRunsWhileTheOperationLockIsHeldAndSurvivesAFailedIdentity) {
    auto m = manifest();
    auto held = core::session::acquire_operation_lock(m, "lock", 9);
    ASSERT_TRUE(held);
    FaultPlatform fault(platform::linux_platform());
    fault.fail(FsOp::FileIndex, 1, EIO, 10);
    // Called directly and not through call(), so that the failing platform can be handed in.
    auto id = commands::add_folder(fault, m_tmp.make_dir("home/work/docs").string());
    ASSERT_TRUE(id) << id.error();
    auto all = folders();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].inode, std::nullopt);
}

// Each status is tried on the same directory. The stored path is unique, so every pass has to end
// without a row: the command removes it in the "unlocked" case, and the test deletes it itself
// after a refusal. Without that, the next insert would throw.
TEST_F(FolderCommandsTest, RemoveOnlyAnUnlockedFolder) {
    const auto dir = m_tmp.make_dir("home/work/a");
    struct Case {
        const char* status;
        bool removed;
    } cases[] = {
        {"unlocked", true}, {"locked", false},    {"partial_failure", false},
        {"locking", false}, {"unlocking", false}, {"recovery_required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto id = insert(dir, c.status);
        // The setting's key is built from the folder id, so a leftover value would be picked up by
        // a later folder with that id.
        const std::string seen_key = core::volume::folder_volume_setting(id);
        {
            // Gives the folder a failure row and a volume setting, so that the removal has
            // something to clear besides the folder row. The block ends this manifest object
            // before the command runs.
            auto m = manifest();
            ASSERT_TRUE(mf::replace_failures(m, id, {{"p", "r", FailureOperation::Lock, Phase::RenameFiles}},
                                             std::chrono::system_clock::now()));
            ASSERT_TRUE(mf::set_setting(m, seen_key, "{}"));
        }
        auto answer = call("remove_folder", {{"folderId", id}});
        if (c.removed) {
            ASSERT_TRUE(answer) << answer.error();
            // Success carries no data: the answer is JSON null.
            EXPECT_EQ(*answer, nullptr);
            EXPECT_TRUE(folders().empty());
            auto m = manifest();
            EXPECT_TRUE(mf::list_failures(m, id)->empty());
            // What was remembered of its volume goes too: a later folder may get the same id.
            EXPECT_EQ(mf::get_setting(m, seen_key), std::nullopt);
        } else {
            EXPECT_EQ(error_of(answer), "Unlock and resolve this folder before removing it from ZUL.");
            ASSERT_EQ(folders().size(), 1u);
            auto m = manifest();
            ASSERT_TRUE(mf::delete_folder(m, id));
        }
    }
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(FolderCommandsTest, RemoveIsRefusedWhileBusyAndReleasesTheLockOnEveryWayOut) {
    const auto id = insert(m_tmp.make_dir("home/work/a"), "unlocked");
    {
        auto m = manifest();
        // The lock lives as long as `held`; leaving the block frees it for the calls below.
        auto held = core::session::acquire_operation_lock(m, "lock_all", std::nullopt);
        ASSERT_TRUE(held);
        const auto busy = error_of(call("remove_folder", {{"folderId", id}}));
        // Only the start is compared, because the message goes on to describe the current holder.
        EXPECT_EQ(busy.rfind("Another ZUL operation is already running.", 0), 0u) << busy;
        EXPECT_EQ(folders().size(), 1u);
    }
    EXPECT_EQ(error_of(call("remove_folder", {{"folderId", 99}})), "Folder 99 not found");
    // The refusal above let go of the lock: the removal goes through.
    EXPECT_TRUE(call("remove_folder", {{"folderId", id}}));
    EXPECT_TRUE(folders().empty());
}

// A link to a directory among the entries does not count as a subfolder, but a link given as the
// path itself is followed. So "links" answers false and "link-to-nested" answers true.
TEST_F(FolderCommandsTest, HasSubfoldersLooksAtDirectEntriesOnly) {
    const auto target = m_tmp.make_dir("elsewhere/target");
    m_tmp.make_dir("home/work/empty");
    m_tmp.write_file("home/work/files/a.txt", "x");
    m_tmp.make_dir("home/work/links");
    fs::create_directory_symlink(target, m_work / "links/to-dir");
    m_tmp.write_file("home/work/links/b.txt", "x");
    m_tmp.make_dir("home/work/nested/sub");
    fs::create_directory_symlink(m_work / "nested", m_work / "link-to-nested");
    const auto file = m_tmp.write_file("home/work/plain.txt", "x");
    struct Case {
        fs::path path;
        std::string answer;  // JSON text or error
    } cases[] = {
        {m_work / "empty", "false"},
        {m_work / "files", "false"},
        {m_work / "links", "false"},
        {m_work / "nested", "true"},
        {m_work / "link-to-nested", "true"},  // the path itself is followed
        {m_work, "true"},
        {file, "Path is not a directory"},
        {m_work / "missing", "Path is not a directory"},
        {(m_work / "nested").string() + std::string("\0", 1), "Path is not a directory"},
    };
    for (const auto& c : cases) {
        auto answer = call("has_subfolders", {{"path", c.path.string()}});
        // Success and refusal are folded into one string, so a single table column can hold either
        // "true" or an error text.
        EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer) << c.path;
    }

    FaultPlatform fault(platform::linux_platform());
    fault.fail(FsOp::List, 1, EACCES);
    // A directory that exists but cannot be listed answers false and not an error, even though
    // "nested" does have a subfolder.
    auto unlistable = commands::has_subfolders(fault, (m_work / "nested").string());
    ASSERT_TRUE(unlistable);
    EXPECT_EQ(*unlistable, false);
}

// A value of the wrong type and a missing key are both refused before the command does any work,
// which is why no data directory appears.
TEST_F(FolderCommandsTest, ArgumentsAreReadBeforeAnything) {
    EXPECT_EQ(error_of(call("add_folder", {{"path", 5}})),
              "invalid args `path` for command `add_folder`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(
        error_of(call("remove_folder", json::object())),
        "invalid args `folderId` for command `remove_folder`: command remove_folder missing required key "
        "folderId");
    EXPECT_FALSE(fs::exists(data_dir()));
}

}  // namespace
}  // namespace zul::testing
