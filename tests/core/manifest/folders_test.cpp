/*
 * Exercises the folder and failure-row queries against a real SQLite manifest, checking both what
 * the calls return and what the rows then hold. The fixture opens one manifest per test, and its
 * helpers insert folders and read them back, turning a failed query into a failed test. Where a
 * value must be one that the setters refuse or cannot write, the tests write it with raw SQL and
 * then read it through the normal calls. Later tests cover transactions, foreign keys and time
 * stamps. The last one traces the connection and pins the text and order of the statements behind
 * each call, so a change to a query has to be made there too.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/manifest/folders.hpp"
#include "manifest_fixture.hpp"

namespace zul::core::manifest::test {
namespace {

using manifest::FailureKind;
using manifest::FailureOperation;
using manifest::FailureRecord;
using manifest::Phase;

// Holds the open manifest and the helpers shared by the tests. The helpers go through the public
// calls, so a fault in insert_folder or list_folders shows up in nearly every test here.
class FoldersTest : public ManifestTest {
  protected:
    // Opening happens here and not in a constructor, so m() may be used only once SetUp has run.
    void SetUp() override { m_manifest.emplace(open()); }
    Manifest& m() { return *m_manifest; }

    // Inserts a folder and returns its id. A failed insert is recorded with EXPECT, because
    // gtest's ASSERT macros cannot be used in a function that returns a value. The test then goes
    // on with -1 as the id.
    std::int64_t add(const std::string& path) {
        auto id = insert_folder(m(), path);
        EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
        return id.value_or(-1);
    }

    // Reduces a query result to its ids in the order the query gave them, so that tests can
    // compare order as well as content. A failed query gives an empty list, but the EXPECT has
    // already failed the test, so it cannot pass for a query that found nothing.
    std::vector<std::int64_t> ids(const ManifestResult<std::vector<FolderRecord>>& records) {
        std::vector<std::int64_t> out;
        EXPECT_TRUE(records) << (records ? "" : records.error().to_string());
        if (records) {
            for (const auto& r : *records)
                out.push_back(r.id);
        }
        return out;
    }

    // Finds a record by scanning list_folders rather than calling get_folder, which gives the
    // get_folder test something independent to compare with. A failed query or a missing id
    // throws, and gtest reports that as a failure of the running test.
    FolderRecord get(std::int64_t id) {
        auto all = list_folders(m());
        if (!all)
            throw std::runtime_error(all.error().to_string());
        for (auto& r : *all) {
            if (r.id == id)
                return r;
        }
        throw std::runtime_error("no folder " + std::to_string(id));
    }

    // Optional because the manifest exists only from SetUp on.
    std::optional<Manifest> m_manifest;
};

// Stores each of the six statuses in turn and asks has_status about all six, 36 pairs in total, so
// exactly one answer per stored status may be true.
TEST_F(FoldersTest, HasStatusMatchesTheExactStoredTextOnly) {
    const auto id = add("/home/u/Photos");
    const FolderStatus all[] = {FolderStatus::Unlocked,       FolderStatus::Locking,
                                FolderStatus::Locked,         FolderStatus::Unlocking,
                                FolderStatus::PartialFailure, FolderStatus::RecoveryRequired};
    for (auto status : all) {
        ASSERT_TRUE(set_status(m(), id, status));
        const FolderRecord rec = get(id);
        EXPECT_EQ(rec.status, to_text(status));
        for (auto other : all)
            EXPECT_EQ(rec.has_status(other), other == status) << to_text(status) << " / " << to_text(other);
    }
    // A text no status has (written by hand) is kept as read and matches none.
    ASSERT_TRUE(m().connection().execute("UPDATE folders SET status = 'Locked' WHERE id = ?1", {id}));
    // set_status would refuse this text, hence the raw UPDATE. It differs from "locked" only in
    // its capital letter, which is enough to match no status.
    const FolderRecord odd = get(id);
    EXPECT_EQ(odd.status, "Locked");
    for (auto other : all)
        EXPECT_FALSE(odd.has_status(other));
}

// A status read from a row keeps its text next to the parsed value. This test checks that the text
// survives reading, and that writes to other columns leave it alone even when it is unknown.
TEST_F(FoldersTest, StatusIsParsedWhenReadAndAnUnknownTextIsKeptAsItIs) {
    struct Case {
        std::string_view text;
        std::optional<FolderStatus> known;
    };
    const Case cases[] = {
        {"unlocked", FolderStatus::Unlocked},
        {"locking", FolderStatus::Locking},
        {"locked", FolderStatus::Locked},
        {"unlocking", FolderStatus::Unlocking},
        {"partial_failure", FolderStatus::PartialFailure},
        {"recovery_required", FolderStatus::RecoveryRequired},
        // Texts this version does not know (written by hand or by another version): letter case and
        // spaces count, and the empty text is one of them.
        {"Locked", std::nullopt},
        {"locked ", std::nullopt},
        {"partial-failure", std::nullopt},
        {"archived", std::nullopt},
        {"", std::nullopt},
    };
    const auto id = add("/home/u/Photos");
    // All cases reuse one row, each overwriting the status the previous one left.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const StoredStatus parsed = StoredStatus::parse(c.text);
        // known() is empty for an unrecognised text, while text() returns the input in both cases.
        EXPECT_EQ(parsed.known(), c.known);
        EXPECT_EQ(parsed.text(), c.text);
        if (c.known) {
            // A status built from the enum must equal one parsed from its text, or comparing
            // records read from rows with statuses set in code would fail.
            EXPECT_EQ(parsed, StoredStatus(*c.known));
        }

        // Raw SQL again, since set_status accepts only the six known texts.
        ASSERT_TRUE(m().connection().execute("UPDATE folders SET status = ?1 WHERE id = ?2", {c.text, id}));
        const FolderRecord read = get(id);
        EXPECT_EQ(read.status, parsed);
        EXPECT_EQ(read.status.known(), c.known);
        EXPECT_EQ(read.status.text(), c.text);
        // Writing the rest of the row stores the status back as it was read.
        ASSERT_TRUE(set_failure_count(m(), id, 2));
        ASSERT_TRUE(set_phase(m(), id, FolderPhase::RenameRoot));
        ASSERT_TRUE(update_folder_path(m(), id, "/home/u/Photos"));
        // Reads the column directly, bypassing StoredStatus, so that a conversion applied on
        // writing could not be hidden by its reverse on reading.
        EXPECT_EQ(column(m(), "SELECT status FROM folders WHERE id = " + std::to_string(id)),
                  std::vector<std::string>{std::string(c.text)});
        EXPECT_EQ(get(id).status, parsed);
    }
}

// There are two layers in the result: the outer one says whether the query ran, the inner one
// whether a row was found.
TEST_F(FoldersTest, GetFolderReadsOneRecordOrNothing) {
    const auto a = add("/home/u/Photos");
    const auto b = add("/home/u/Music");
    ASSERT_TRUE(set_status(m(), b, FolderStatus::Locked));
    for (auto id : {a, b}) {
        auto one = get_folder(m(), id);
        ASSERT_TRUE(one && *one) << id;
        // Compares whole records, so get_folder and list_folders must read every compared field
        // alike.
        EXPECT_EQ(**one, get(id));
    }
    // b is the newer of the only two rows, so b + 1 names no folder. That is a successful query
    // with an empty value, not an error.
    auto none = get_folder(m(), b + 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(FoldersTest, AdoptedFolderIsStoredLockedWithItsValuesAndSessionExpiryIsStored) {
    // The values after the path are the conceal bytes, inode, file count, directory count and
    // total bytes, as the checks below read them back.
    auto id = insert_adopted_folder(m(), AdoptedFolder{"/home/u/Taxes", -1, 42, 3, 2, 100});
    ASSERT_TRUE(id);
    FolderRecord rec = get(*id);
    EXPECT_EQ(rec.display_name, "Taxes");
    EXPECT_EQ(rec.status, "locked");
    EXPECT_EQ(rec.locked_conceal_bytes, -1);
    EXPECT_EQ(rec.inode, 42);
    EXPECT_EQ(rec.locked_file_count, 3);
    EXPECT_EQ(rec.locked_dir_count, 2);
    EXPECT_EQ(rec.locked_total_bytes, 100);
    // Leaves the inode and the counts out. They must be stored as NULL and read back as empty, not
    // as 0, which would be a real count.
    auto bare = insert_adopted_folder(m(), AdoptedFolder{"/home/u/Bare", 8, {}, {}, {}, {}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(get(*bare).inode, std::nullopt);
    EXPECT_EQ(get(*bare).locked_file_count, std::nullopt);
    // The path alone decides uniqueness: this insert is refused although its other values differ
    // from those of the first Taxes row.
    EXPECT_FALSE(insert_adopted_folder(m(), AdoptedFolder{"/home/u/Taxes", 8, {}, {}, {}, {}}));

    ASSERT_TRUE(set_session_expiry(m(), *id, 1700000000));
    EXPECT_EQ(get(*id).session_expires_at, 1700000000);
}

// The list query has no ORDER BY, as the statement test below shows, so this order comes from
// SQLite walking the table by row id. Other tests here compare id lists and rely on it as well.
TEST_F(FoldersTest, InsertAndListInInsertionOrder) {
    EXPECT_TRUE(ids(list_folders(m())).empty());
    const auto a = add("/home/u/Photos");
    const auto b = add("/home/u/Music/");
    EXPECT_EQ(ids(list_folders(m())), (std::vector<std::int64_t>{a, b}));

    // These are the values a fresh insert leaves: status unlocked, no phase, no session and a
    // failure count of zero.
    FolderRecord rec = get(a);
    EXPECT_EQ(rec.original_path, "/home/u/Photos");
    EXPECT_EQ(rec.display_name, "Photos");
    EXPECT_EQ(rec.status, "unlocked");
    EXPECT_EQ(rec.phase, std::nullopt);
    EXPECT_EQ(rec.session_expires_at, std::nullopt);
    EXPECT_EQ(rec.failure_count, 0);
    // The folder was added as "/home/u/Music/", and the trailing slash must not produce an empty
    // name.
    EXPECT_EQ(get(b).display_name, "Music");

    // A second insert of the same path is an error and does not return the id of the existing row.
    auto dup = insert_folder(m(), "/home/u/Photos");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "SQLite error: UNIQUE constraint failed: folders.original_path");
}

TEST(DisplayName, IsTheLastComponentOrTheWholePath) {
    // A trailing slash or "/." is skipped to reach the last real component. A path that ends in
    // ".." or has no named component, such as "/", "." or the empty text, is returned whole. Bytes
    // are not checked as UTF-8: the stray 0xff comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/Photos", "Photos"},
        {"/home/u/Photos/", "Photos"},
        {"/home/u/Photos/.", "Photos"},
        {"relative/dir", "dir"},
        {"Single", "Single"},
        {"/", "/"},
        {"", ""},
        {".", "."},
        {"/home/..", "/home/.."},
        {"C:\\", "C:\\"},
        {"/m\xc3\xbcsic/Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"/data/bad\xff", "/data/bad\xff"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(display_name_of(path), name) << path;
}

// Sets each column to a distinct value before reading any of them, so a setter that wrote to the
// wrong column would be noticed.
TEST_F(FoldersTest, UpdatesAreReadBack) {
    const auto id = add("/a/One");
    ASSERT_TRUE(set_locked_counts(m(), id, 12, 3, 4567));
    ASSERT_TRUE(set_failure_count(m(), id, 2));
    ASSERT_TRUE(set_locked_conceal_bytes(m(), id, -1));
    // Lies above the largest signed 64-bit value, so the cast gives a negative number,
    // -81985529216486896. File indexes with the top bit set must survive storage in SQLite's
    // signed integers bit for bit.
    const auto big_index = static_cast<std::int64_t>(0xFEDCBA9876543210ULL);
    ASSERT_TRUE(set_inode(m(), id, big_index));
    ASSERT_TRUE(set_phase(m(), id, FolderPhase::FlipHeaders));
    // Moving the folder must also renew the display name, which is derived from the path: "/b/Two"
    // gives "Two".
    ASSERT_TRUE(update_folder_path(m(), id, "/b/Two"));

    const FolderRecord r = get(id);
    EXPECT_EQ(r.locked_file_count, 12);
    EXPECT_EQ(r.locked_dir_count, 3);
    EXPECT_EQ(r.locked_total_bytes, 4567);
    EXPECT_EQ(r.failure_count, 2);
    EXPECT_EQ(r.locked_conceal_bytes, -1);
    EXPECT_EQ(r.inode, big_index);
    EXPECT_EQ(r.phase, "flip_headers");
    EXPECT_EQ(r.original_path, "/b/Two");
    EXPECT_EQ(r.display_name, "Two");

    // Any phase text is stored, the empty one included.
    ASSERT_TRUE(set_phase(m(), id, ""));
    // An empty phase is stored as an empty text and stays distinct from no phase, which is NULL
    // and reads back as nullopt.
    EXPECT_EQ(get(id).phase, "");
    // An id that does not exist changes nothing and is no error.
    EXPECT_TRUE(set_failure_count(m(), 999, 1));
    // The UPDATE matches no row, which SQLite counts as success. A caller that must know whether
    // the folder exists has to look it up.
    EXPECT_TRUE(mark_locked(m(), 999));
}

TEST_F(FoldersTest, SetStatusAcceptsExactlyTheSixTexts) {
    const auto id = add("/a/One");
    // The row starts as "unlocked", so that text comes last: every step then changes the stored
    // value, and a call that did nothing could not pass.
    for (std::string_view s :
         {"locking", "locked", "unlocking", "partial_failure", "recovery_required", "unlocked"}) {
        ASSERT_TRUE(set_status(m(), id, s)) << s;
        EXPECT_EQ(get(id).status, s);
    }
    // The enum overload must store the same text as the string one. It also leaves a known status
    // for the refusals below to be checked against.
    ASSERT_TRUE(set_status(m(), id, FolderStatus::PartialFailure));
    EXPECT_EQ(get(id).status, "partial_failure");

    // Matching is exact: letter case, surrounding spaces and a hyphen in place of the underscore
    // each make a text invalid.
    for (std::string_view bad : {"Locked", "LOCKED", "", " locked", "locked ", "done", "partial-failure"}) {
        auto r = set_status(m(), id, bad);
        ASSERT_FALSE(r) << bad;
        ASSERT_TRUE(r.error().is_io());
        // The refusal is an InvalidInput IO error, not a SQLite one, because the text is checked
        // before any statement runs. The statement test below confirms that nothing is executed
        // for a bad status.
        const auto& io = std::get<ManifestError::Io>(r.error().value).error;
        EXPECT_EQ(io.kind, platform::IoKind::InvalidInput);
        EXPECT_EQ(r.error().to_string(), "IO error: invalid folder status: " + std::string(bad));
        // The status set before the loop is still there, so a refused text leaves the row alone.
        EXPECT_EQ(get(id).status, "partial_failure");
    }
}

TEST_F(FoldersTest, MarkLockedClearsTheSessionAndMarkUnlockedKeepsIt) {
    const auto id = add("/a/One");
    // Sets a session and a phase directly, so both are present for mark_unlocked to clear or keep.
    exec(m(), "UPDATE folders SET session_expires_at = 1700000000, phase = 'rename_root' WHERE id = " +
                  std::to_string(id));
    ASSERT_TRUE(mark_unlocked(m(), id));
    FolderRecord r = get(id);
    EXPECT_EQ(r.status, "unlocked");
    EXPECT_EQ(r.phase, std::nullopt);
    // Unlocking leaves the expiry in place, so a session stored before the folder is marked
    // unlocked still counts afterwards.
    EXPECT_EQ(r.session_expires_at, 1700000000);
    // The format of SQLite's datetime('now'), with a space between date and time and no zone.
    // Failure rows use a different format, checked further down.
    const std::regex sqlite_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(scalar(m(), "SELECT restored_at FROM folders"), sqlite_time));

    // Puts a phase back, because mark_unlocked has just cleared it and mark_locked could otherwise
    // not be seen to clear one.
    ASSERT_TRUE(set_phase(m(), id, "set_hidden"));
    ASSERT_TRUE(mark_locked(m(), id));
    r = get(id);
    EXPECT_EQ(r.status, "locked");
    EXPECT_EQ(r.phase, std::nullopt);
    // Locking ends the session: a leftover expiry would otherwise apply again as soon as the
    // folder was next unlocked.
    EXPECT_EQ(r.session_expires_at, std::nullopt);
    EXPECT_TRUE(std::regex_match(scalar(m(), "SELECT hidden_at FROM folders"), sqlite_time));
}

// Holds one folder in each of the six statuses, so every filter is tested against those it must
// leave out as well as those it must return.
TEST_F(FoldersTest, StatusFiltersOfTheListQueries) {
    const auto unlocked = add("/s/unlocked");
    const auto partial = add("/s/partial");
    const auto locked = add("/s/locked");
    const auto locking = add("/s/locking");
    const auto unlocking = add("/s/unlocking");
    const auto recovery = add("/s/recovery");
    ASSERT_TRUE(set_status(m(), partial, FolderStatus::PartialFailure));
    ASSERT_TRUE(set_status(m(), locked, FolderStatus::Locked));
    ASSERT_TRUE(set_status(m(), locking, FolderStatus::Locking));
    ASSERT_TRUE(set_status(m(), unlocking, FolderStatus::Unlocking));
    ASSERT_TRUE(set_status(m(), recovery, FolderStatus::RecoveryRequired));

    // A partial failure is listed with the unlocked folders. Locked and recovery_required folders
    // appear in neither of these two lists.
    EXPECT_EQ(ids(list_unlocked_folders(m())), (std::vector<std::int64_t>{unlocked, partial}));
    EXPECT_EQ(ids(list_in_progress_folders(m())), (std::vector<std::int64_t>{locking, unlocking}));
}

// An expired session is one whose stored second is smaller than the current whole second, on a
// folder that is unlocked or partially failed.
TEST_F(FoldersTest, ExpiredSessionsAreStrictlyBeforeTheCurrentSecond) {
    const auto past = add("/e/past");
    const auto past_partial = add("/e/past_partial");
    const auto past_locked = add("/e/past_locked");
    const auto now = add("/e/now");
    const auto future = add("/e/future");
    add("/e/never");
    ASSERT_TRUE(set_status(m(), past_partial, FolderStatus::PartialFailure));
    ASSERT_TRUE(set_status(m(), past_locked, FolderStatus::Locked));
    const std::int64_t second = 1'800'000'000;
    // Writes the expiry with raw SQL, so this test depends only on the list query and not on
    // set_session_expiry.
    auto set_expiry = [&](std::int64_t id, std::int64_t at) {
        exec(m(), "UPDATE folders SET session_expires_at = " + std::to_string(at) +
                      " WHERE id = " + std::to_string(id));
    };
    for (auto id : {past, past_partial, past_locked})
        set_expiry(id, second - 100);
    set_expiry(now, second);
    set_expiry(future, second + 100);

    // The folder expiring this very second is not listed, however late in the second it is asked.
    for (auto within : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(999'999'999)}) {
        // Both times fall in second 1800000000, so they must give the same list. An expiry of
        // 1800000000 is not below 1800000000, even at .999999999; rounding the time up would
        // wrongly include it.
        const std::chrono::system_clock::time_point at{std::chrono::seconds(second) + within};
        // past_locked has expired too but is filtered out by its status. The folder named "never"
        // has a NULL expiry and cannot match.
        EXPECT_EQ(ids(list_expired_sessions(m(), at)), (std::vector<std::int64_t>{past, past_partial}));
    }
    // One second later, 1800000000 is below 1800000001 and the folder is listed.
    const std::chrono::system_clock::time_point next{std::chrono::seconds(second + 1)};
    EXPECT_EQ(ids(list_expired_sessions(m(), next)), (std::vector<std::int64_t>{past, past_partial, now}));
}

TEST_F(FoldersTest, UnreadableFailureCountReadsAsZero) {
    const auto id = add("/a/One");
    // An INTEGER column in SQLite keeps a value it cannot convert without loss, so 'many' stays a
    // text and 2.5 stays a real number. Both must read as 0 here, with 2.5 not rounded, while
    // other columns fail the query on such values.
    exec(m(), "UPDATE folders SET failure_count = 'many' WHERE id = " + std::to_string(id));
    EXPECT_EQ(get(id).failure_count, 0);
    exec(m(), "UPDATE folders SET failure_count = 2.5 WHERE id = " + std::to_string(id));
    EXPECT_EQ(get(id).failure_count, 0);
}

// Uses ManifestTest directly, because the SetUp of FoldersTest would open the manifest before the
// old table could be put in place.
TEST_F(ManifestTest, NullFailureCountFromAnEarlyVersionReadsAsZero) {
    // sqlite3_open creates the database file but not the folder that holds it.
    std::filesystem::create_directories(data_dir());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(manifest_path().c_str(), &db), SQLITE_OK);
        // An early table whose failure_count could hold NULL.
        ASSERT_EQ(
            sqlite3_exec(db,
                         "CREATE TABLE folders (id INTEGER PRIMARY KEY, original_path TEXT NOT NULL UNIQUE,"
                         " display_name TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'unlocked',"
                         " phase TEXT, session_expires_at INTEGER, locked_conceal_bytes INTEGER,"
                         " failure_count INTEGER, inode INTEGER, hidden_at TEXT, restored_at TEXT);"
                         "INSERT INTO folders (original_path, failure_count) VALUES ('/n/A', NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        // Closed before the store opens the same file, so that no second connection is left on it.
        sqlite3_close(db);
    }
    // The old table has no locked_file_count, locked_dir_count or locked_total_bytes, yet
    // list_folders selects them. Opening must therefore add those columns before the query below
    // can succeed.
    Manifest m = open();
    auto all = list_folders(m);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().failure_count, 0);
}

// Apart from failure_count, a value of the wrong type is an error and not a default. One bad row
// fails the whole list, even though the second folder is readable.
TEST_F(FoldersTest, OtherUnreadableValuesFailTheQuery) {
    const auto id = add("/a/One");
    add("/a/Two");
    // The index in each text is the zero-based position in the SELECT list: id is 0, phase 4,
    // session_expires_at 5, inode 8 and locked_total_bytes 11. Adding or moving a selected column
    // changes these messages.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"inode = 'x'", "SQLite error: Invalid column type Text at index: 8, name: inode"},
        {"session_expires_at = 1.5",
         "SQLite error: Invalid column type Real at index: 5, name: session_expires_at"},
        {"phase = x'00ff'", "SQLite error: Invalid column type Blob at index: 4, name: phase"},
        {"locked_total_bytes = 'twelve'",
         "SQLite error: Invalid column type Text at index: 11, name: locked_total_bytes"},
    };
    for (const auto& [assignment, text] : cases) {
        exec(m(), "UPDATE folders SET " + assignment + " WHERE id = " + std::to_string(id));
        auto all = list_folders(m());
        ASSERT_FALSE(all) << assignment;
        EXPECT_EQ(all.error().to_string(), text);
        // Clears every tested column after each case, so the next error can come only from its own
        // assignment.
        exec(m(),
             "UPDATE folders SET inode = NULL, session_expires_at = NULL, phase = NULL, "
             "locked_total_bytes = NULL");
    }
    EXPECT_TRUE(list_folders(m()));
}

// ---- failure records --------------------------------------------------------------------------------------

const std::vector<FailureRecord> THREE = {
    {"/a/One/x.txt", "Access is denied. (os error 5)", FailureOperation::Lock, Phase::RenameFiles},
    {"/a/One/y.txt", "busy", FailureOperation::Lock, Phase::FlipHeaders},
    {"/a/One/sub", "gone", FailureOperation::LockDirs, Phase::RenameDirs},
};

TEST_F(FoldersTest, ReplaceFailuresWritesTheBatchWithOneTimestamp) {
    // Two folders are needed: the second one's row shows that replacing failures touches only the
    // folder it is given.
    const auto id = add("/a/One");
    const auto other = add("/a/Other");
    ASSERT_TRUE(replace_failures(m(), other,
                                 {{"/a/Other/z", "r", FailureOperation::Unlock, Phase::FlipHeaders}},
                                 std::chrono::system_clock::now()));

    ASSERT_TRUE(replace_failures(m(), id, THREE, std::chrono::system_clock::now()));
    auto listed = list_failures(m(), id);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // Compares order as well as content. Rows are listed by row id, so they come back in the order
    // of the batch.
    EXPECT_EQ(*listed, THREE);

    // DISTINCT leaves one value only if all three rows carry the same stamp, which is what marks
    // them as a single batch.
    const auto stamps = column(
        m(), "SELECT DISTINCT recorded_at FROM folder_failures WHERE folder_id = " + std::to_string(id));
    ASSERT_EQ(stamps.size(), 1u);
    // The fraction is absent or has 3, 6 or 9 digits, depending on the clock's value at that
    // moment, so the pattern has to allow all four forms.
    EXPECT_TRUE(std::regex_match(
        stamps[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << stamps[0];

    // A second batch replaces the first; other folders keep theirs.
    ASSERT_TRUE(replace_failures(m(), id, {THREE[1]}, std::chrono::system_clock::now()));
    EXPECT_EQ(list_failures(m(), id).value(), std::vector<FailureRecord>{THREE[1]});
    EXPECT_EQ(list_failures(m(), other).value().size(), 1u);

    // An empty batch only deletes.
    ASSERT_TRUE(replace_failures(m(), id, {}, std::chrono::system_clock::now()));
    EXPECT_TRUE(list_failures(m(), id).value().empty());
}

// The kind has no column of its own: the INSERT stores only path, operation, phase, reason and
// time. On reading it is worked out again from the other texts, so rewording a reason can change
// the kind that is read back.
TEST_F(FoldersTest, LeftPlainIsTheKindOfALockRecordThatSaysSoWhenReadBack) {
    struct Case {
        FailureRecord built;
        FailureKind read_back;
    };
    using Op = FailureOperation;
    // Shortens the table below. Records that leave out the last field are expected to have the
    // kind Failed.
    constexpr auto left_plain = FailureKind::LeftPlain;
    // The wording has to fit the pattern, not just contain it. "File has 2 hard links: left as it
    // is" counts as left plain, but a bare "left as it is" does not. "Encoded name would be 254
    // bytes (max 253)" counts, but the same opening behind "name journal: " does not.
    const Case cases[] = {
        {{"/a/One/bad", "File name is not valid UTF-8: left as it is", Op::Lock, Phase::RenameFiles,
          left_plain},
         left_plain},
        {{"/a/One/h", "File has 2 hard links: left as it is", Op::Lock, Phase::RenameFiles, left_plain},
         left_plain},
        {{"/a/One/n", "Encoded name would be 254 bytes (max 253)", Op::Lock, Phase::RenameFiles, left_plain},
         left_plain},
        {{"/a/One/d", "Folder name holds a control character: left as it is", Op::LockDirs, Phase::RenameDirs,
          left_plain},
         left_plain},
        {{"/a/One/e", "Encoded name would be 256 bytes (max 255)", Op::LockDirs, Phase::RenameDirs,
          left_plain},
         left_plain},
        // Only a lock leaves an entry plain; any other reason is a failed step.
        {{"/a/One/u", "Hidden folder was not restored: left as it is", Op::Unlock, Phase::RenameRoot},
         FailureKind::Failed},
        {{"/a/One/r", "Could not inspect this path: left as it is", Op::Retry, Phase::WalkFiles},
         FailureKind::Failed},
        {{"/a/One/x", "Access is denied. (os error 5)", Op::Lock, Phase::RenameFiles}, FailureKind::Failed},
        {{"/a/One/y", "left as it is", Op::Lock, Phase::RenameFiles}, FailureKind::Failed},
        {{"/a/One/z", "name journal: Encoded name would be too long", Op::LockDirs, Phase::RenameDirs},
         FailureKind::Failed},
    };
    const auto id = add("/a/One");
    std::vector<FailureRecord> built;
    for (const auto& c : cases)
        built.push_back(c.built);
    ASSERT_TRUE(replace_failures(m(), id, built, std::chrono::system_clock::now()));
    const auto read = list_failures(m(), id).value();
    // Must be an ASSERT, since the loop below indexes cases by the position of each row read.
    ASSERT_EQ(read.size(), std::size(cases));
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(cases[i].built.reason);
        EXPECT_EQ(read[i].kind, cases[i].read_back);
        // A record built in a run reads back as it was built, its kind included.
        EXPECT_EQ(read[i], cases[i].built);
    }
}

TEST_F(FoldersTest, FailureTextsAreParsedWhenReadAndUnknownOnesAreStoredBackAsTheyAre) {
    struct Case {
        std::string_view operation, phase, reason;
        std::optional<FailureOperation> known_operation;
        std::optional<Phase> known_phase;
        FailureKind kind;
    };
    using Op = FailureOperation;
    // Letter case carries meaning in the operation: "LOCK" is LockDirs and "lock" is Lock, while
    // "Lock" is neither. Operation and phase are parsed separately, so the "retry" row has a known
    // operation and an unknown phase.
    const Case cases[] = {
        {"LOCK", "rename_dirs", "gone", Op::LockDirs, Phase::RenameDirs, FailureKind::Failed},
        {"lock", "rename_files", "Name too long: left as it is", Op::Lock, Phase::RenameFiles,
         FailureKind::LeftPlain},
        // A repair's record names the repaired finding's kind as its phase.
        {"retry", "DirtyFile", "flip_header: EIO", Op::Retry, std::nullopt, FailureKind::Failed},
        // Another version's texts: letter case and spaces count, and only a known lock leaves entries plain.
        {"Lock", "Rename_Files", "Name too long: left as it is", std::nullopt, std::nullopt,
         FailureKind::Failed},
        {"relock", "flip_headers ", "busy", std::nullopt, std::nullopt, FailureKind::Failed},
        {"", "", "", std::nullopt, std::nullopt, FailureKind::Failed},
        {"unlock", "unflip_and_decode", "x", Op::Unlock, Phase::UnflipAndDecode, FailureKind::Failed},
    };
    const auto id = add("/a/One");
    for (const auto& c : cases) {
        ASSERT_TRUE(m().connection().execute(
            "INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at) "
            "VALUES (?1, '/a/One/f', ?2, ?3, ?4, '2026-01-01T00:00:00+00:00')",
            {id, c.operation, c.phase, c.reason}));
    }
    // Listed by row id, which is the order of insertion, so read[i] belongs to cases[i].
    const auto read = list_failures(m(), id).value();
    ASSERT_EQ(read.size(), std::size(cases));
    for (std::size_t i = 0; i < read.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.operation) + " / " + std::string(c.phase));
        EXPECT_EQ(read[i].operation.known(), c.known_operation);
        EXPECT_EQ(read[i].operation.text(), c.operation);
        EXPECT_EQ(read[i].phase.known(), c.known_phase);
        EXPECT_EQ(read[i].phase.text(), c.phase);
        // The "Lock" row has a reason that would mean left plain under a known lock operation. It
        // still reads as Failed, because its operation is unknown.
        EXPECT_EQ(read[i].kind, c.kind);
    }

    // Stored back, every text is the one read, byte for byte, and reads back the same.
    ASSERT_TRUE(replace_failures(m(), id, read, std::chrono::system_clock::now()));
    // Ordered by id to match the order of the cases. The rows have new ids by now, since replacing
    // deletes and inserts them again.
    const std::string where =
        " FROM folder_failures WHERE folder_id = " + std::to_string(id) + " ORDER BY id";
    std::vector<std::string> operations, phases;
    for (const auto& c : cases) {
        operations.emplace_back(c.operation);
        phases.emplace_back(c.phase);
    }
    // Reads the raw columns, so a text that was normalised on writing would be seen even if it
    // parsed to the same value.
    EXPECT_EQ(column(m(), "SELECT operation" + where), operations);
    EXPECT_EQ(column(m(), "SELECT phase" + where), phases);
    EXPECT_EQ(list_failures(m(), id).value(), read);
}

TEST_F(FoldersTest, ReplaceFailuresIsAllOrNothing) {
    const auto id = add("/a/One");
    // The one row that must outlive the failed replacement.
    ASSERT_TRUE(replace_failures(m(), id, {THREE[0]}, std::chrono::system_clock::now()));
    // Makes a chosen INSERT fail partway through a batch, which valid records would not do by
    // themselves.
    exec(m(),
         "CREATE TRIGGER refuse BEFORE INSERT ON folder_failures WHEN NEW.path = '/a/One/sub' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The refused record is the second of three, so the old row has been deleted and one new row
    // inserted when the error comes. RAISE(ABORT) undoes only its own statement; the earlier two
    // are undone by the rollback of the surrounding transaction.
    auto r = replace_failures(m(), id, {THREE[1], THREE[2], THREE[0]}, std::chrono::system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "SQLite error: refused");
    // A folder's rows never show half of one operation: the old rows stay as they were.
    EXPECT_EQ(list_failures(m(), id).value(), std::vector<FailureRecord>{THREE[0]});
    // Inside a caller's transaction the caller decides.
    exec(m(), "DROP TRIGGER refuse;");
    {
        // replace_failures begins a transaction of its own, which joins this one, so its commit
        // does not make the rows permanent. Dropping tx without a commit takes them back.
        auto tx = begin_transaction(m());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(replace_failures(m(), id, {THREE[0], THREE[2]}, std::chrono::system_clock::now()));
    }
    // Had the replacement been kept, there would be two rows here.
    EXPECT_EQ(list_failures(m(), id).value(), std::vector<FailureRecord>{THREE[0]});
}

TEST_F(FoldersTest, ATransactionCommitsOnlyWhenToldAndTakesTheWriteLockAtOnce) {
    const auto id = add("/a/One");
    // A second connection to the same database. Guards join only on one manifest, so this one has
    // to compete for the lock.
    Manifest other = open();
    {
        auto tx = begin_transaction(m());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(set_status(m(), id, "locking"));
        // Another connection asking to write is refused while it is open (no waiting here: timeout 0).
        sqlite3_busy_timeout(other.connection().handle(), 0);
        // BEGIN IMMEDIATE asks for the write lock straight away, so the conflict shows here and
        // not at a later write in the middle of an operation.
        auto second = begin_transaction(other);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(), "SQLite error: database is locked");
    }  // dropped without commit: rolled back
    EXPECT_EQ(scalar(m(), "SELECT status FROM folders"), "unlocked");
    {
        auto tx = begin_transaction(m());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(set_status(m(), id, "locked"));
        // The explicit commit is what keeps the change; leaving the scope without it would roll
        // back, as in the block above.
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(scalar(m(), "SELECT status FROM folders"), "locked");
    // A second guard joins the open one: its commit leaves the decision to the outer guard.
    {
        auto outer = begin_transaction(m());
        ASSERT_TRUE(outer);
        // On the same manifest a second begin succeeds, which lets functions with their own
        // transaction be called inside a larger one.
        auto inner = begin_transaction(m());
        ASSERT_TRUE(inner);
        ASSERT_TRUE(set_status(m(), id, "unlocked"));
        ASSERT_TRUE(inner->commit());
    }
    // Only the inner guard committed, so the outer one rolled everything back and "unlocked" was
    // never kept.
    EXPECT_EQ(scalar(m(), "SELECT status FROM folders"), "locked");
}

TEST_F(FoldersTest, FailureRowsNeedAnExistingFolder) {
    // The table holds no folders, so the first INSERT breaks the foreign key. SQLite does not
    // enforce foreign keys by default, so this also shows that opening the manifest turns them on
    // for the connection.
    auto r = replace_failures(m(), 42, {THREE[0]}, std::chrono::system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "SQLite error: FOREIGN KEY constraint failed");
    EXPECT_EQ(scalar(m(), "SELECT count(*) FROM folder_failures"), "0");
}

TEST_F(FoldersTest, DeletingAFolderRemovesItsFailureRows) {
    const auto id = add("/a/One");
    const auto keep = add("/a/Keep");
    ASSERT_TRUE(replace_failures(m(), id, THREE, std::chrono::system_clock::now()));
    ASSERT_TRUE(replace_failures(m(), keep, {THREE[0]}, std::chrono::system_clock::now()));
    // delete_folder removes the failure rows itself before the folder row, both in one
    // transaction, so it does not depend on the cascade.
    ASSERT_TRUE(delete_folder(m(), id));
    EXPECT_EQ(ids(list_folders(m())), std::vector<std::int64_t>{keep});
    EXPECT_EQ(scalar(m(), "SELECT count(*) FROM folder_failures WHERE folder_id = " + std::to_string(id)),
              "0");

    // The cascade itself is live too, for rows removed by other statements.
    exec(m(), "DELETE FROM folders WHERE id = " + std::to_string(keep));
    EXPECT_EQ(scalar(m(), "SELECT count(*) FROM folder_failures"), "0");

    // The table is empty again at this point, so the count after clear_failures concerns this
    // folder alone.
    const auto third = add("/a/Three");
    ASSERT_TRUE(replace_failures(m(), third, {THREE[0]}, std::chrono::system_clock::now()));
    ASSERT_TRUE(clear_failures(m(), third));
    EXPECT_EQ(scalar(m(), "SELECT count(*) FROM folder_failures"), "0");
}

TEST(RecordedAt, FractionHasTheShortestExactLength) {
    using namespace std::chrono;
    // 2024-03-05 07:08:09 UTC, with single-digit fields to check that they are padded with zeros.
    const sys_time<nanoseconds> base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing. So 100ms gives
    // ".100" and not ".1", 1us needs six digits and 1ns all nine.
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {0ns, "2024-03-05T07:08:09+00:00"},           {123ms, "2024-03-05T07:08:09.123+00:00"},
        {100ms, "2024-03-05T07:08:09.100+00:00"},     {123456us, "2024-03-05T07:08:09.123456+00:00"},
        {1us, "2024-03-05T07:08:09.000001+00:00"},    {123456789ns, "2024-03-05T07:08:09.123456789+00:00"},
        {1ns, "2024-03-05T07:08:09.000000001+00:00"},
    };
    for (const auto& [extra, text] : cases)
        EXPECT_EQ(format_recorded_at(base + extra), text);
    // The last second of a year, where any shift by a time zone would alter the date.
    EXPECT_EQ(format_recorded_at(sys_days{1999y / December / 31} + 23h + 59min + 59s),
              "1999-12-31T23:59:59+00:00");
}

// ---- statement texts
// ----------------------------------------------------------------------------------------

// Records the text of every statement the connection runs, once per run when it finishes (the trigger
// programs of the foreign-key cascade are part of their statement).
class StatementTrace {
  public:
    // Registers its own address with SQLite, so the object must stay where it is while tracing and
    // must end before the connection does. A connection has room for one trace callback, so this
    // replaces any that was set earlier.
    explicit StatementTrace(Manifest& m) : m_db(m.connection().handle()) {
        sqlite3_trace_v2(m_db, SQLITE_TRACE_PROFILE, &StatementTrace::on_trace, this);
    }
    // An empty mask switches tracing off, so SQLite cannot call back into a destroyed object.
    ~StatementTrace() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    // Hands over the recorded texts and leaves the list empty, so each call returns only what ran
    // since the last one.
    std::vector<std::string> take() { return std::exchange(m_sql, {}); }

  private:
    static int on_trace(unsigned, void* self, void* stmt, void*) {
        // sqlite3_sql gives the text as it was prepared, with ?1 and the like still in place of
        // the bound values. The expected texts therefore do not depend on the arguments.
        static_cast<StatementTrace*>(self)->m_sql.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }
    // Borrowed from the manifest, which keeps ownership and closes it.
    sqlite3* m_db;
    std::vector<std::string> m_sql;
};

// Compares every statement character by character, line breaks and indentation included.
// Reformatting a query in the store is enough to fail this test.
TEST_F(FoldersTest, StatementTextsAreExact) {
    const std::string cols =
        "SELECT id, original_path, display_name, status, phase, session_expires_at, locked_conceal_bytes, "
        "failure_count, inode, locked_file_count, locked_dir_count, locked_total_bytes\n";
    // The indentation of continuation lines in most of the statements. The failure INSERT below
    // uses 17 spaces instead.
    const std::string i13(13, ' ');
    const std::string del_failures = "DELETE FROM folder_failures WHERE folder_id = ?1";
    const std::string ins_failure =
        "INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at)\n" +
        std::string(17, ' ') + "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    // Starts after SetUp has opened the manifest, so the statements that opening runs are not
    // recorded.
    StatementTrace trace(m());
    // The cases share one database and their order matters. The first insert makes folder 1, which
    // the later calls use: replace_failures would break the foreign key without it, and would then
    // show no COMMIT. Deleting folder 1 therefore comes last. Results are discarded, because only
    // the executed texts are compared.
    const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> cases = {
        {[&] { (void)insert_folder(m(), "/t/A"); },
         {"INSERT INTO folders (original_path, display_name, status)\n" + i13 +
          "VALUES (?1, ?2, 'unlocked')"}},
        {[&] { (void)list_folders(m()); }, {cols + i13 + "FROM folders"}},
        {[&] { (void)get_folder(m(), 1); }, {cols + i13 + "FROM folders WHERE id = ?1"}},
        {[&] {
             (void)insert_adopted_folder(m(), AdoptedFolder{"/t/C", 8, 7, 1, 1, 1});
         },
         {"INSERT INTO folders (original_path, display_name, status, locked_conceal_bytes, inode,\n" + i13 +
          "locked_file_count, locked_dir_count, locked_total_bytes)\n" + i13 +
          "VALUES (?1, ?2, 'locked', ?3, ?4, ?5, ?6, ?7)"}},
        {[&] { (void)set_session_expiry(m(), 1, 60); },
         {"UPDATE folders SET session_expires_at = ?1 WHERE id = ?2"}},
        {[&] { (void)list_expired_sessions(m(), std::chrono::system_clock::now()); },
         {cols + i13 + "FROM folders\n" + i13 + "WHERE status IN ('unlocked', 'partial_failure')\n" + i13 +
          "AND session_expires_at IS NOT NULL\n" + i13 + "AND session_expires_at < ?1"}},
        {[&] { (void)list_unlocked_folders(m()); },
         {cols + i13 + "FROM folders WHERE status IN ('unlocked', 'partial_failure')"}},
        {[&] { (void)list_in_progress_folders(m()); },
         {cols + i13 + "FROM folders WHERE status IN ('locking', 'unlocking')"}},
        {[&] { (void)set_locked_counts(m(), 1, 1, 1, 1); },
         {"UPDATE folders SET locked_file_count = ?1, locked_dir_count = ?2, locked_total_bytes = ?3 WHERE "
          "id = ?4"}},
        {[&] { (void)set_failure_count(m(), 1, 0); },
         {"UPDATE folders SET failure_count = ?1 WHERE id = ?2"}},
        {[&] { (void)set_status(m(), 1, "locked"); }, {"UPDATE folders SET status = ?1 WHERE id = ?2"}},
        {[&] { (void)set_status(m(), 1, "nope"); }, {}},
        {[&] { (void)mark_locked(m(), 1); },
         {"UPDATE folders SET status = 'locked', phase = NULL, session_expires_at = NULL,\n" + i13 +
          "hidden_at = datetime('now') WHERE id = ?1"}},
        {[&] { (void)mark_unlocked(m(), 1); },
         {"UPDATE folders SET status = 'unlocked', phase = NULL,\n" + i13 +
          "restored_at = datetime('now') WHERE id = ?1"}},
        {[&] { (void)update_folder_path(m(), 1, "/t/B"); },
         {"UPDATE folders SET original_path = ?1, display_name = ?2 WHERE id = ?3"}},
        {[&] { (void)set_locked_conceal_bytes(m(), 1, 8); },
         {"UPDATE folders SET locked_conceal_bytes = ?1 WHERE id = ?2"}},
        {[&] { (void)set_inode(m(), 1, 7); }, {"UPDATE folders SET inode = ?1 WHERE id = ?2"}},
        {[&] { (void)set_phase(m(), 1, "x"); }, {"UPDATE folders SET phase = ?1 WHERE id = ?2"}},
        {[&] { (void)list_failures(m(), 1); },
         {"SELECT path, operation, phase, reason FROM folder_failures\n" + i13 +
          "WHERE folder_id = ?1 ORDER BY id ASC"}},
        {[&] { (void)clear_failures(m(), 1); }, {del_failures}},
        {[&] {
             (void)replace_failures(m(), 1, {THREE[0], THREE[1]}, std::chrono::system_clock::now());
         },
         {"BEGIN IMMEDIATE", del_failures, ins_failure, ins_failure, "COMMIT"}},
        {[&] { (void)delete_folder(m(), 1); },
         {"BEGIN IMMEDIATE", del_failures, "DELETE FROM folders WHERE id = ?1", "COMMIT"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].first();
        // A call that runs nothing, such as set_status with "nope", must leave an empty list. In
        // the replace_failures case the INSERT appears twice, once for each record.
        EXPECT_EQ(trace.take(), cases[i].second) << "case " << i;
    }
}

}  // namespace
}  // namespace zul::core::manifest::test
