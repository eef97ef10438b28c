/*
 * Tests the commands that explain, retry and repair folders whose lock is incomplete, lost or
 * unknown to the manifest, using real files in a temporary tree. A typical test stores the PIN,
 * adds a folder row, locks the folder directly through the lock engine, then damages the disk or
 * the manifest and calls the commands. Those read the PIN from the manifest while the helpers use
 * a constant, so `set_pin` has to run before a command is to make sense of a locked tree. Answers
 * are compared with both the rows and the files left behind, since a repair that reports success
 * must also have changed them.
 */
#include "commands/recovery_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "command_fixture.hpp"
#include "commands/pin_settings_commands.hpp"
#include "core/codec/name_codec.hpp"
#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "core/manifest/folders.hpp"
#include "core/session/operation_lock.hpp"
#include "log/log.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using mf::FailureOperation;
using mf::Phase;
using nlohmann::json;

// Shared by `set_pin`, `lock` and `enc`. With different PINs the names computed here would not
// match those on disk.
constexpr const char* PIN = "5173";

// Creates the parent folders as well, so a test can write into a tree that does not exist yet. A
// failed ASSERT leaves only this helper, not the test that called it.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Relies on the encoding giving the same text for the same name and PIN each time; this is how the
// tests predict names that the lock engine writes.
std::string enc(std::string_view name) {
    return core::codec::encode_name(name, PIN);
}

class RecoveryCommandsTest : public CommandFixture {
  protected:
    // Managed folders are placed below this one, and their hidden roots appear beside them in it.
    // It can be built here because `m_tmp`, a member of the base class, exists already.
    fs::path m_parent = m_tmp.make_dir("user");

    void set_pin() { ASSERT_TRUE(call("setup_pin", {{"pin", PIN}})); }

    std::int64_t add_folder(const fs::path& path, std::string_view status = "unlocked") {
        auto m = manifest();
        auto id = mf::insert_folder(m, path.string());
        // Throws because a function with a return value cannot use the ASSERT macros.
        if (!id)
            throw std::runtime_error(id.error().to_string());
        if (!mf::set_status(m, *id, status))
            throw std::runtime_error("set_status");
        return *id;
    }

    // Goes straight to the engine, without a command in between, so what a test then sees of
    // commands comes from its own calls. The folder must already have a row, as the engine finds
    // it by its id.
    void lock(std::int64_t id) {
        auto m = manifest();
        auto r = core::encode::lock_tree(m, m_ctx.platform, id, PIN);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // The hidden form lies in the same parent, and only the folder's own name is encoded:
    // "user/Vault" becomes "user/.", the encoded "Vault", then ".noindex". The path must not end
    // in a slash, or `filename()` would be empty.
    fs::path hidden_root(const fs::path& original) {
        return original.parent_path() / ("." + enc(original.filename().string()) + ".noindex");
    }

    // Collects the progress events recorded since the test began, in the order they were sent.
    // They are not cleared between calls, so a later comparison would include earlier ones.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& e : m_shell.events_named("lock-progress"))
            out.push_back(e.payload.dump());
        return out;
    }
};

// A locked folder whose files are gone (its hidden root deleted, or moved elsewhere) reads as not found
// everywhere: Retry says so, the failure view says what happened and what to do, the page names it, and it
// keeps no change of the concealment level from going on; it stops an uninstall until it is removed from
// the list.
TEST_F(RecoveryCommandsTest, AFolderThatIsNotFoundSaysSoAndBlocksOnlyTheUninstall) {
    set_pin();
    const fs::path gone = m_parent / "Gone";
    const fs::path moved = m_parent / "Moved";
    write_file(gone / "a.txt", "first");
    write_file(moved / "b.txt", "second");
    const auto gone_id = add_folder(gone);
    const auto moved_id = add_folder(moved);
    lock(gone_id);
    lock(moved_id);
    // While the files are there, the locked folders block the change. The same call succeeds
    // further down, with both rows still listed, because the files are gone.
    EXPECT_EQ(error_of(call("set_conceal_bytes", {{"bytes", 8}})), commands::CONCEAL_CHANGE_BLOCKED);
    // Makes the two ways a folder can vanish. Seen from the original place they look the same,
    // which is why both get the same explanation below.
    fs::remove_all(hidden_root(gone));
    fs::rename(hidden_root(moved), m_tmp.path() / "elsewhere");

    for (const auto& [id, path] : {std::pair{gone_id, gone}, std::pair{moved_id, moved}}) {
        SCOPED_TRACE(path.string());
        auto retried = call("retry_folder_failures", {{"folderId", id}});
        ASSERT_TRUE(retried) << retried.error();
        // A known folder without files is a normal answer with its own summary, not an error. An
        // id without a row, as in the retry test, is an error.
        EXPECT_EQ((*retried)["summary"], "NotFound");
        auto described = call("describe_folder_failures", {{"folderId", id}});
        ASSERT_TRUE(described) << described.error();
        // One record stands for the whole folder and carries its original path, the one the user
        // knows, not the hidden one.
        ASSERT_EQ(described->size(), 1u);
        EXPECT_EQ((*described)[0]["path"], path.string());
        EXPECT_EQ((*described)[0]["phase"], "locate_folder");
        // The text names both places that were searched. As the program cannot tell a moved folder
        // from a deleted one, it has to give advice for either case.
        EXPECT_EQ(
            (*described)[0]["reason"],
            fmt::format("Folder not found: neither {} nor its hidden form {} is there. If you moved or "
                        "renamed it, put it back where it was and retry, or adopt it from its new place with "
                        "\"Scan for orphaned folders\"; if it was deleted, remove it from ZUL (a folder that "
                        "was moved elsewhere stays concealed once removed).",
                        path.string(), hidden_root(path).string()));
    }
    auto state = call("get_app_state");
    ASSERT_TRUE(state);
    for (const auto& folder : (*state)["folders"]) {
        EXPECT_EQ(folder["status"], "partial_failure");
        EXPECT_EQ(folder["partial_target"], "not_found");
    }
    EXPECT_TRUE(call("set_conceal_bytes", {{"bytes", 8}}));

    // Removing works without any files to unlock. The row of the moved folder stays, which the
    // count of 1 confirms and the uninstall below needs.
    EXPECT_EQ(call("remove_folder", {{"folderId", gone_id}}), json(nullptr));
    {
        auto m = manifest();
        EXPECT_EQ(mf::list_folders(m)->size(), 1u);
    }

    // The moved one may be hidden where no scan looks: the PIN that can bring it back stays until it is
    // put back, adopted or removed.
    auto report = call("uninstall_zul");
    // The command itself succeeds; the folder that stopped it is listed in the report. The data
    // directory must still be there afterwards, because it holds the PIN.
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ((*report)["failed_folders"].size(), 1u);
    EXPECT_EQ((*report)["failed_folders"][0]["original_path"], moved.string());
    EXPECT_TRUE(fs::exists(data_dir()));
    EXPECT_EQ(call("remove_folder", {{"folderId", moved_id}}), json(nullptr));
    // With the last row removed nothing holds the uninstall back, and the data directory goes.
    report = call("uninstall_zul");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["failed_folders"], json::array());
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(RecoveryCommandsTest, DescribeAnswersTheKeptRecordsElseAFreshScan) {
    const fs::path vault = m_parent / "Vault";
    fs::create_directories(vault);
    const auto kept = add_folder(vault, "partial_failure");
    {
        auto m = manifest();
        ASSERT_TRUE(mf::replace_failures(
            m, kept, {mf::FailureRecord{"/p", "why", FailureOperation::Lock, Phase::RenameFiles}},
            std::chrono::system_clock::now()));
    }
    // Kept records need neither the PIN nor the disk.
    auto answer = call("describe_folder_failures", {{"folderId", kept}});
    ASSERT_TRUE(answer) << answer.error();
    // No PIN has been set at this point and "/p" is not a path the test made, so the answer can
    // only come from the stored record.
    EXPECT_EQ(answer->dump(), R"([{"path":"/p","reason":"why","operation":"lock","phase":"rename_files"}])");

    const auto clean = add_folder(m_parent / "Clean");
    fs::create_directories(m_parent / "Clean");
    // This folder has no records, so the command has to scan the disk, and for that it needs the
    // PIN. Once the PIN is set the same call answers an empty list.
    EXPECT_EQ(error_of(call("describe_folder_failures", {{"folderId", clean}})), "No PIN set");
    set_pin();
    EXPECT_EQ(error_of(call("describe_folder_failures", {{"folderId", 99}})), "Folder 99 not found");
    answer = call("describe_folder_failures", {{"folderId", clean}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::array());

    // A locked folder with a file added after the lock: the derived list names it, and nothing is stored.
    const fs::path locked = m_parent / "Locked";
    write_file(locked / "a.txt", "a");
    const auto id = add_folder(locked);
    lock(id);
    // The file arrives under its plain name in a tree where names are encoded, so the scan reports
    // it as one whose renaming is still to be done.
    write_file(hidden_root(locked) / "late.txt", "added later");
    answer = call("describe_folder_failures", {{"folderId", id}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0]["path"], (hidden_root(locked) / "late.txt").string());
    EXPECT_EQ((*answer)[0]["phase"], "rename_files");
    auto m = manifest();
    // Describing only reads: the scan's finding was answered but no row was written for it.
    EXPECT_TRUE(mf::list_failures(m, id)->empty());
}

// Rows written by another version, with an operation and a phase this one does not know, and a repair's row
// naming its finding's kind: the answer holds their texts exactly as stored, and so does the manifest after
// they are read and written back.
TEST_F(RecoveryCommandsTest, DescribeAnswersTextsItDoesNotKnowExactlyAsStored) {
    const fs::path vault = m_parent / "Vault";
    fs::create_directories(vault);
    const auto id = add_folder(vault, "partial_failure");
    auto m = manifest();
    // Written with plain SQL because the typed records are made from known values. "Rename_Files"
    // differs from a known text only in its capitals, so the match has to respect case.
    for (const auto& [operation, phase] :
         {std::pair{"relock", "Rename_Files"}, std::pair{"retry", "DirtyFile"},
          std::pair{"LOCK", "rename_dirs"}}) {
        ASSERT_TRUE(m.connection().execute(
            "INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at) "
            "VALUES (?1, '/p', ?2, ?3, 'why: left as it is', '2026-01-01T00:00:00+00:00')",
            {id, std::string_view(operation), std::string_view(phase)}));
    }
    const std::string expected =
        R"([{"path":"/p","reason":"why: left as it is","operation":"relock","phase":"Rename_Files"},)"
        R"({"path":"/p","reason":"why: left as it is","operation":"retry","phase":"DirtyFile"},)"
        R"({"path":"/p","reason":"why: left as it is","operation":"LOCK","phase":"rename_dirs"}])";
    auto answer = call("describe_folder_failures", {{"folderId", id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), expected);

    const auto rows = mf::list_failures(m, id).value();
    ASSERT_EQ(rows.size(), 3u);
    // An unknown text gives no known value, yet the record still carries the text itself;
    // otherwise the rewrite below would lose it.
    EXPECT_EQ(rows[0].operation.known(), std::nullopt);
    EXPECT_EQ(rows[0].phase.known(), std::nullopt);
    EXPECT_EQ(rows[1].operation, FailureOperation::Retry);
    EXPECT_EQ(rows[2].kind, mf::FailureKind::LeftPlain);
    // Writes the rows back as they were read. The time passed differs from the stored one, but the
    // answer holds no time, so it can be compared with the same text.
    ASSERT_TRUE(mf::replace_failures(m, id, rows, std::chrono::system_clock::now()));
    answer = call("describe_folder_failures", {{"folderId", id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), expected);
}

TEST_F(RecoveryCommandsTest, RetryReportsProgressAndRewritesTheKeptRecords) {
    EXPECT_EQ(error_of(call("retry_folder_failures", {{"folderId", 1}})), "No PIN set");
    // Without a PIN the command stops before it announces anything, so no progress is shown for a
    // retry that never began.
    EXPECT_TRUE(stages().empty());
    set_pin();

    EXPECT_EQ(error_of(call("retry_folder_failures", {{"folderId", 99}})),
              "Retry failed: Folder 99 not found in manifest");
    // "finished" is sent even though the retry failed. A window that shows progress until that
    // event would otherwise go on showing it.
    EXPECT_EQ(stages(), (std::vector<std::string>{R"({"folder_id":99,"stage":"retrying"})",
                                                  R"({"folder_id":99,"stage":"finished"})"}));

    const fs::path locked = m_parent / "Locked";
    write_file(locked / "a.txt", "a");
    const auto id = add_folder(locked);
    lock(id);
    write_file(hidden_root(locked) / "late.txt", "added later");
    {
        // Plants an outdated record, which the retry must drop, beside the real problem on disk,
        // which it must find.
        auto m = manifest();
        ASSERT_TRUE(mf::set_status(m, id, "partial_failure"));
        ASSERT_TRUE(mf::replace_failures(
            m, id, {mf::FailureRecord{"/old", "old", FailureOperation::Lock, Phase::FlipHeaders}},
            std::chrono::system_clock::now()));
    }
    auto answer = call("retry_folder_failures", {{"folderId", id}});
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> members;
    for (const auto& [key, value] : answer->items())
        members.push_back(key);
    // The order of the members is part of what is checked, so a member added or moved in the
    // answer needs a change here too.
    EXPECT_EQ(members, (std::vector<std::string>{"folder_id", "target_state", "healed", "needs_user_decision",
                                                 "heal_errors", "standing_failures", "summary"}));
    EXPECT_EQ((*answer)["summary"], "NeedsAttention");
    EXPECT_EQ((*answer)["needs_user_decision"][0]["kind"], "UnencodedFile");
    auto m = manifest();
    auto rows = mf::list_failures(m, id);
    ASSERT_TRUE(rows);
    // The record for "/old" is gone and the added file has taken its place: a retry replaces the
    // list and does not append to it.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().path, (hidden_root(locked) / "late.txt").string());

    // Records that cannot be stored are answered, not dropped, and the stored ones stay as they were.
    ASSERT_TRUE(
        m.connection().execute_batch("CREATE TRIGGER no_rows BEFORE INSERT ON folder_failures BEGIN SELECT "
                                     "RAISE(ABORT, 'disk full'); END;"));
    EXPECT_EQ(error_of(call("retry_folder_failures", {{"folderId", id}})),
              "Retry failed: Manifest error: SQLite error: disk full");
    // The old row has survived, so a rewrite that fails halfway does not leave the folder without
    // records.
    EXPECT_EQ(mf::list_failures(m, id)->size(), 1u);
    // The trigger has to go, or the next failure could come from it and not from the lock.
    ASSERT_TRUE(m.connection().execute_batch("DROP TRIGGER no_rows;"));

    // Stands for another operation in progress. The retry must refuse at once, and only the start
    // of its message is compared, as more text follows.
    auto held = core::session::acquire_operation_lock(m, "lock", id);
    ASSERT_TRUE(held);
    EXPECT_EQ(error_of(call("retry_folder_failures", {{"folderId", id}}))
                  .rfind("Retry failed: IO error: Another ZUL operation is already running. ", 0),
              0u);
}

TEST_F(RecoveryCommandsTest, AnOrphanedFolderIsFoundAdoptedAndUnlocked) {
    // Both commands ask for the PIN first; "/x" is never judged as a path here.
    EXPECT_EQ(error_of(call("scan_for_orphaned_folders")), "No PIN set");
    EXPECT_EQ(error_of(call("adopt_orphaned_folder", {{"originalPath", "/x"}})), "No PIN set");
    set_pin();
    const fs::path vault = m_parent / "Vault";
    write_file(vault / "letters" / "one.txt", "first letter");
    const auto id = add_folder(vault);
    lock(id);
    add_folder(m_parent / "Sibling");  // keeps the parent among the places searched
    {
        auto m = manifest();
        // Deletes just the row. The hidden root stays on disk, which is what makes the folder an
        // orphan.
        ASSERT_TRUE(mf::delete_folder(m, id));
    }

    auto found = call("scan_for_orphaned_folders");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    // With the row gone, the scan has to work the original path out from what lies on disk.
    EXPECT_EQ((*found)[0]["original_path"], vault.string());

    // Adopting takes the original path as the scan reported it and answers the id of the folder's
    // new row.
    auto adopted = call("adopt_orphaned_folder", {{"originalPath", vault.string()}});
    ASSERT_TRUE(adopted) << adopted.error();
    auto m = manifest();
    // Unlocking through that id proves that the adopted row is complete enough for the engine, and
    // the file's text read back below proves that the content survived.
    auto unlocked = core::encode::unlock_tree(m, m_ctx.platform, adopted->get<std::int64_t>(), PIN);
    ASSERT_TRUE(unlocked) << unlocked.error().to_string();
    EXPECT_EQ(to_text(unlocked->status), "unlocked");
    std::FILE* f = std::fopen((vault / "letters" / "one.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Room for more than the 12 bytes expected, so extra content would show. The string is built
    // from the count read and needs no terminating zero.
    char buf[64] = {};
    const auto n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "first letter");
}

TEST_F(RecoveryCommandsTest, StrayEncodedFilesAreListedAndRenamedBack) {
    EXPECT_EQ(error_of(call("scan_folder_for_orphan_files", {{"folderId", 1}})), "No PIN set");
    EXPECT_EQ(error_of(call("recover_orphan_file", {{"cipheredPath", "/x"}})), "No PIN set");
    set_pin();
    const fs::path vault = m_parent / "Vault";
    // Only the name is encoded here and the content is plain, since these commands deal with
    // names.
    write_file(vault / enc("summer.jpg"), "photo");
    const auto id = add_folder(vault, "partial_failure");
    // Has a row but was never created on disk. It must get a different error from an unknown id,
    // as its files may only be out of reach for now.
    const auto gone = add_folder(m_parent / "Gone");

    EXPECT_EQ(error_of(call("scan_folder_for_orphan_files", {{"folderId", 99}})), "Folder 99 not found");
    EXPECT_EQ(error_of(call("scan_folder_for_orphan_files", {{"folderId", gone}})),
              "Folder path " + (m_parent / "Gone").string() + " does not exist on disk (mount offline?)");
    auto listed = call("scan_folder_for_orphan_files", {{"folderId", id}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(), R"([{"ciphered_path":")" + (vault / enc("summer.jpg")).string() +
                                  R"(","deciphered_name":"summer.jpg"}])");

    // Set up before the rename, so that its log lines are among the records searched below.
    log::Capture capture;
    auto renamed = call("recover_orphan_file", {{"cipheredPath", (vault / enc("summer.jpg")).string()}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (vault / "summer.jpg").string());
    // Its log line names the restored file, never beside its encoded name.
    EXPECT_TRUE(capture.contains(log::Level::Info,
                                 "recover_orphan_file: restored " + (vault / "summer.jpg").string()));
    for (const auto& record : capture.records())
        EXPECT_EQ(record.message.find(enc("summer.jpg")), std::string::npos) << record.message;
    EXPECT_TRUE(fs::exists(vault / "summer.jpg"));
    // The renamed file is no longer listed, so a second scan does not offer it again.
    EXPECT_EQ(*call("scan_folder_for_orphan_files", {{"folderId", id}}), json::array());
    // "/" is absolute but has no file name to decode.
    EXPECT_EQ(error_of(call("recover_orphan_file", {{"cipheredPath", "/"}})), "Invalid path: /");

    // A relative path would be resolved against whatever the working folder happens to be.
    write_file(vault / enc("winter.jpg"), "w");
    // The working folder belongs to the whole process. Restoring it in a destructor covers each
    // way out of the test, so later tests do not run inside a folder that has been deleted.
    struct Cwd {
        fs::path before = fs::current_path();
        ~Cwd() { fs::current_path(before); }
    } cwd;
    fs::current_path(vault);
    // Seen from the vault both spellings lead to the existing file, so they are refused for being
    // relative and not because nothing is there.
    for (const std::string& relative : {enc("winter.jpg"), "./" + enc("winter.jpg")}) {
        EXPECT_EQ(error_of(call("recover_orphan_file", {{"cipheredPath", relative}})),
                  "Cannot resolve path: path is not absolute")
            << relative;
    }
    EXPECT_TRUE(fs::exists(vault / enc("winter.jpg")));
    EXPECT_FALSE(fs::exists(vault / "winter.jpg"));
}

}  // namespace
}  // namespace zul::testing

namespace zul::testing {
namespace {

// A lock leaves a file plain on purpose (its encoded name would be too long): Retry mends nothing there,
// and its answer says what remains instead of "Clean" while the folder stays "partial_failure".
TEST_F(RecoveryCommandsTest, RetryOfAFolderWithAnEntryLeftPlainSaysWhatRemains) {
    set_pin();
    const fs::path docs = m_parent / "Docs";
    // 200 bytes fit the usual Linux limit of 255 for one name, so the file can be created, but its
    // encoded name is longer and does not fit.
    const std::string long_name(200, 'n');
    write_file(docs / long_name, "kept plain: its encoded name is too long");
    write_file(docs / "notes.txt", "an ordinary file");
    const auto id = add_folder(docs);
    // The helper asserts that locking succeeds: a file left plain for this reason is not an error
    // of the lock.
    lock(id);
    auto answer = call("retry_folder_failures", {{"folderId", id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["summary"], "NeedsAttention");
    // Nothing here is for the user to decide, unlike the file added after a lock in the retry
    // test. What remains is listed apart as standing, and it alone is enough for "NeedsAttention".
    EXPECT_TRUE((*answer)["needs_user_decision"].empty());
    ASSERT_EQ((*answer)["standing_failures"].size(), 1u) << answer->dump();
    // Only the end of the path is compared, which holds wherever the lock has put the tree.
    EXPECT_TRUE((*answer)["standing_failures"][0]["path"].get<std::string>().ends_with(long_name));
    EXPECT_FALSE((*answer)["standing_failures"][0]["reason"].get<std::string>().empty());
    auto m = manifest();
    EXPECT_EQ(mf::get_folder(m, id).value()->status, mf::FolderStatus::PartialFailure);
}

}  // namespace
}  // namespace zul::testing
