/*
 * Opens manifests inside a throwaway home and checks what reaches the disk: schema text, file
 * modes, migrated columns, error wording and, at the end, the backup copy. Tests that need a
 * working manifest use the fixture's open(), which throws on failure; those that expect an error
 * call open_manifest or open_manifest_at and look at the result. Raw sqlite3 handles stand in for
 * an older manifest, for a competing writer and for a reader of the backup that does not depend on
 * the manifest code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "core/manifest/folders.hpp"
#include "core/manifest/schema.hpp"
#include "core/manifest/settings.hpp"
#include "manifest_fixture.hpp"
#include "tools/tree_files.hpp"

namespace zul::core::manifest::test {
namespace {

// SQLite keeps the CREATE text in sqlite_master with its line breaks and indentation, so these
// literals have to match the schema byte for byte. Re-indenting the schema is enough to fail the
// first test.
const std::string SETTINGS_SQL =
    "CREATE TABLE settings (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL\n"
    "            )";
// The count columns are appended by migration 4, which SQLite records at the end of the stored text.
const std::string FOLDERS_SQL =
    "CREATE TABLE folders (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                original_path TEXT NOT NULL UNIQUE,\n"
    "                display_name TEXT NOT NULL DEFAULT '',\n"
    "                status TEXT NOT NULL DEFAULT 'unlocked',\n"
    "                phase TEXT,\n"
    "                session_expires_at INTEGER,\n"
    "                locked_conceal_bytes INTEGER,\n"
    "                failure_count INTEGER NOT NULL DEFAULT 0,\n"
    "                inode INTEGER,\n"
    "                hidden_at TEXT,\n"
    "                restored_at TEXT\n"
    "            , locked_file_count INTEGER, locked_dir_count INTEGER, locked_total_bytes INTEGER)";
// ON DELETE CASCADE acts only on connections where foreign_keys is on, which
// ConnectionSettingsApplyToEveryOpen checks.
const std::string FAILURES_SQL =
    "CREATE TABLE folder_failures (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                folder_id INTEGER NOT NULL,\n"
    "                path TEXT NOT NULL,\n"
    "                operation TEXT NOT NULL,\n"
    "                phase TEXT NOT NULL,\n"
    "                reason TEXT NOT NULL,\n"
    "                recorded_at TEXT NOT NULL,\n"
    "                FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE\n"
    "            )";
// SQLite does not index the child side of a foreign key by itself; without this index each folder
// delete would scan all of folder_failures for rows to cascade to.
const std::string INDEX_SQL =
    "CREATE INDEX idx_folder_failures_folder_id\n"
    "                ON folder_failures(folder_id)";

// Order matters here: the query sorts by cid, the column's position in the table. The three count
// columns come last because ALTER TABLE can only append.
const std::vector<std::string> FOLDER_COLUMNS = {"id",
                                                 "original_path",
                                                 "display_name",
                                                 "status",
                                                 "phase",
                                                 "session_expires_at",
                                                 "locked_conceal_bytes",
                                                 "failure_count",
                                                 "inode",
                                                 "hidden_at",
                                                 "restored_at",
                                                 "locked_file_count",
                                                 "locked_dir_count",
                                                 "locked_total_bytes"};

class ManifestOpenTest : public ManifestTest {
  protected:
    // Gives one line per schema object, for comparing two whole schemas. The indexes SQLite makes
    // for UNIQUE and TEXT PRIMARY KEY have no SQL, and joining NULL with || would turn the whole
    // line into NULL, hiding the name; ifnull keeps it, as in "index sqlite_autoindex_settings_1:
    // ".
    static std::vector<std::string> schema_rows(Manifest& m) {
        return column(m,
                      "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master "
                      "ORDER BY type, name");
    }
};

TEST_F(ManifestOpenTest, FirstOpenCreatesDirectoryTablesIndexCountColumnsAndDefaults) {
    ASSERT_FALSE(std::filesystem::exists(data_dir()));
    Manifest m = open();

    EXPECT_EQ(m.path(), manifest_path());
    EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    // Pins the length of the schema text, so an edit shows here even if it does not change what
    // SQLite stores.
    EXPECT_EQ(SCHEMA_SQL.size(), 1230u);

    EXPECT_EQ(scalar(m, "SELECT sql FROM sqlite_master WHERE name = 'settings'"), SETTINGS_SQL);
    EXPECT_EQ(scalar(m, "SELECT sql FROM sqlite_master WHERE name = 'folders'"), FOLDERS_SQL);
    EXPECT_EQ(scalar(m, "SELECT sql FROM sqlite_master WHERE name = 'folder_failures'"), FAILURES_SQL);
    EXPECT_EQ(scalar(m, "SELECT sql FROM sqlite_master WHERE name = 'idx_folder_failures_folder_id'"),
              INDEX_SQL);
    // Migrations 1 to 3 would have failed on the columns the table already has; only 4 ran.
    EXPECT_EQ(column(m, "SELECT name FROM pragma_table_info('folders') ORDER BY cid"), FOLDER_COLUMNS);

    EXPECT_EQ(column(m, "SELECT key || '=' || value FROM settings ORDER BY key"),
              (std::vector<std::string>{"conceal_bytes=4096", "default_unlock_minutes=120"}));
}

TEST_F(ManifestOpenTest, ConnectionSettingsApplyToEveryOpen) {
    Manifest m = open();
    // WAL mode is recorded in the database file and outlives the connection. The other three
    // belong to the connection and fall back to SQLite's defaults unless each open sets them.
    EXPECT_EQ(scalar(m, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(m, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(scalar(m, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(m, "PRAGMA recursive_triggers"), "0");

    // The manifest and its write-ahead-log companions are private whatever the umask.
    ASSERT_TRUE(insert_folder(m, "/x/A"));
    // The insert above makes sure there is a log to look at. The loop must run while m is open,
    // since SQLite normally removes the -wal and -shm files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The suffix is joined with += because / would start a new path component: the name wanted
        // is "manifest.db-wal", not "manifest.db/-wal".
        auto p = manifest_path();
        p += suffix;
        EXPECT_EQ(mode_of(p), 0600u) << p;
    }
}

TEST_F(ManifestOpenTest, FilesArePrivateEvenUnderAPermissiveUmask) {
    // With a umask of 0 no bits are taken from a creation mode, so 0600 and 0700 below can only
    // come from modes the manifest code asks for or sets. The umask belongs to the whole process,
    // so the old one is put back once the files exist.
    const mode_t old = ::umask(0);
    Manifest m = open();
    ASSERT_TRUE(insert_folder(m, "/x/A"));
    ASSERT_TRUE(backup_manifest(m));
    ::umask(old);
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    for (const char* name : {"manifest.db", "manifest.db-wal", "manifest.db-shm", "manifest.db.bak"}) {
        EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
    }
}

TEST_F(ManifestOpenTest, ReopenChangesNothing) {
    {
        Manifest m = open();
        // Both values differ from the defaults of 4096 and 120, so a reopen that wrote the
        // defaults again would be noticed.
        ASSERT_TRUE(set_setting(m, SETTING_CONCEAL_BYTES, "65536"));
        ASSERT_TRUE(set_setting(m, SETTING_DEFAULT_UNLOCK_MINUTES, "15"));
    }
    Manifest first = open();
    const auto schema = schema_rows(first);
    const auto settings = column(first, "SELECT key || '=' || value FROM settings ORDER BY key");
    // The first connection is still open here, so this also covers an open beside a live one, with
    // the schema and defaults already in place.
    Manifest again = open();
    EXPECT_EQ(schema_rows(again), schema);
    EXPECT_EQ(column(again, "SELECT key || '=' || value FROM settings ORDER BY key"), settings);
    EXPECT_EQ(read_conceal_bytes(again), 65536);
    EXPECT_EQ(read_default_unlock_minutes(again), 15u);
}

TEST_F(ManifestOpenTest, OldManifestGainsMissingColumnsInMigrationOrder) {
    // sqlite3_open creates a missing file but not missing folders, so the data folder has to be
    // there first.
    std::filesystem::create_directories(data_dir());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(manifest_path().c_str(), &db), SQLITE_OK);
        // This folders table has 8 of the 14 current columns, and folder_failures is absent. The
        // settings table holds one of the two defaults, so the open has one value to keep and one
        // to add.
        const char* old_schema =
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE folders (id INTEGER PRIMARY KEY, original_path TEXT NOT NULL UNIQUE,"
            " display_name TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'unlocked', phase TEXT,"
            " session_expires_at INTEGER, hidden_at TEXT, restored_at TEXT);"
            "INSERT INTO folders (original_path, display_name, status) VALUES ('/old/Docs', 'Docs', "
            "'locked');"
            "INSERT INTO settings VALUES ('conceal_bytes', '8');";
        ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the manifest is opened, so that the migrations meet no other connection.
        sqlite3_close(db);
    }
    Manifest m = open();
    // The six new columns land after restored_at, whereas a fresh manifest has three of them
    // before hidden_at. Column positions therefore depend on a manifest's age, and queries on
    // folders must name their columns.
    EXPECT_EQ(column(m, "SELECT name FROM pragma_table_info('folders') ORDER BY cid"),
              (std::vector<std::string>{"id", "original_path", "display_name", "status", "phase",
                                        "session_expires_at", "hidden_at", "restored_at",
                                        "locked_conceal_bytes", "failure_count", "inode", "locked_file_count",
                                        "locked_dir_count", "locked_total_bytes"}));
    EXPECT_TRUE(column(m, "SELECT name FROM sqlite_master WHERE name = 'folder_failures'").size() == 1);
    auto folders = list_folders(m);
    ASSERT_TRUE(folders) << folders.error().to_string();
    ASSERT_EQ(folders->size(), 1u);
    const FolderRecord& f = folders->front();
    EXPECT_EQ(f.original_path, "/old/Docs");
    EXPECT_EQ(f.locked_conceal_bytes, std::nullopt);
    // Rows that were there before take the added column's default. SQLite accepts a NOT NULL
    // column on an existing table only with a default that is not null, hence 0 here and no value
    // in the nullable columns.
    EXPECT_EQ(f.failure_count, 0);
    EXPECT_EQ(f.inode, std::nullopt);
    EXPECT_EQ(f.locked_file_count, std::nullopt);
    // A stored value is never replaced by the default.
    EXPECT_EQ(read_conceal_bytes(m), 8);
    EXPECT_EQ(read_default_unlock_minutes(m), 120u);
}

TEST_F(ManifestOpenTest, DataDirectoryBlockedByAFileIsAnIoError) {
    // Only the parent is made, which leaves the name of the data folder free for the plain file
    // written next.
    std::filesystem::create_directories(data_dir().parent_path());
    std::ofstream(data_dir()) << "not a folder";
    auto m = open_manifest(m_platform);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is_io());
    EXPECT_EQ(m.error().to_string(), "IO error: Not a directory (os error 20)");
    EXPECT_EQ(manifest_error_to_string(m.error()), m.error().to_string());
}

TEST_F(ManifestOpenTest, FailedFolderCreationIsReportedWithTheSystemText) {
    // The error is injected instead of being provoked with folder permissions, which would not
    // stop a test run as root.
    m_platform.fail(platform::FsOp::CreateDir, 1, EACCES);
    auto m = open_manifest(m_platform);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "IO error: Permission denied (os error 13)");
}

class NoDataDirPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    // Only this lookup changes; all other calls still reach the wrapped platform. No system call
    // fails in this case, so the expected text ends without an "os error" number.
    std::optional<platform::Path> local_app_data_dir() override { return std::nullopt; }
};

TEST_F(ManifestOpenTest, UnknownDataDirectoryIsAnErrorNotACrash) {
    NoDataDirPlatform p(platform::linux_platform());
    auto m = open_manifest(p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "IO error: Could not determine local app data directory");
}

TEST_F(ManifestOpenTest, DatabaseErrorsAreSqliteErrors) {
    // A folder where the database file should be: SQLite cannot open it.
    std::filesystem::create_directories(manifest_path());
    // SQLite reports this failure itself, so it arrives as an SQLite error, unlike the blocked
    // data folder, which fails earlier as an IO error.
    auto dir = open_manifest(m_platform);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is_sqlite());
    EXPECT_EQ(dir.error().to_string(), "SQLite error: unable to open database file");

    // A file that is not a database fails at the pragmas.
    auto garbage = m_tmp.write_file("garbage.db", std::string(4096, 'x'));
    auto bad = open_manifest_at(m_platform, garbage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "SQLite error: file is not a database");
}

TEST_F(ManifestOpenTest, OpenAtCreatesMissingParentFolders) {
    const auto path = m_tmp / "a/b/c/manifest.db";
    auto m = open_manifest_at(m_platform, path);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(m->path(), path);
}

TEST_F(ManifestOpenTest, ABusyDatabaseReportsTheLockAsAnSqliteError) {
    Manifest m = open();
    ASSERT_TRUE(insert_folder(m, "/x/A"));
    // The busy timeout is exercised without waiting: another connection holds the write lock and this
    // one gives up at once.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(manifest_path().c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
    // write, and set_status would then succeed.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Replaces the 5000 ms set by the open, which would otherwise hold the test up for five
    // seconds.
    sqlite3_busy_timeout(m.connection().handle(), 0);
    auto r = set_status(m, 1, "locked");
    // The lock and the second handle are released before the assertions, because a failed ASSERT
    // returns from the test at once.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "SQLite error: database is locked");
}

// At the program's first start several threads open the manifest before it exists (the start-up pass,
// the relock loop, the page's first commands); each open waits for the others instead of failing.
TEST_F(ManifestOpenTest, OpensAtOnceOfAManifestNotYetMadeAllSucceed) {
    constexpr int THREADS = 8;
    // A race may not show in a single try, so it is run ten times, each in a folder of its own
    // that does not exist yet.
    for (int round = 0; round < 10; ++round) {
        const auto dir = m_tmp.path() / ("round" + std::to_string(round));
        // Sized before the threads start and never resized; each thread writes only its own slot,
        // so no lock is needed. The joins below make the slots ready to read.
        std::vector<std::string> errors(THREADS);
        // Holds the threads until all eight have arrived. Without it the first could finish
        // creating the manifest before the last one started.
        std::latch start(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            // The index is captured by value because the loop goes on changing i while the threads
            // run.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto m = open_manifest_at(m_platform, dir / "manifest.db");
                if (!m)
                    errors[i] = m.error().to_string();
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < THREADS; ++i)
            ASSERT_EQ(errors[i], "") << "round " << round << ", thread " << i;
    }
}

// ---- backup
// -------------------------------------------------------------------------------------------------

class BackupTest : public ManifestTest {
  protected:
    // Reads the copy through a plain read-only connection, which does not create a missing file. A
    // failed open or query gives an empty list, so the caller's comparison fails instead of the
    // test crashing.
    static std::vector<std::string> backup_paths(const std::filesystem::path& bak) {
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        if (sqlite3_open_v2(bak.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT original_path FROM folders ORDER BY id", -1, &st, nullptr);
            while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
            sqlite3_finalize(st);
        }
        // Also needed after a failed open, since SQLite usually hands out a handle even then.
        sqlite3_close(db);
        return out;
    }
};

TEST_F(BackupTest, SecondBackupReplacesTheFirstWhole) {
    Manifest m = open();
    auto a = insert_folder(m, "/x/A");
    ASSERT_TRUE(a);
    ASSERT_TRUE(backup_manifest(m));
    const auto bak = data_dir() / "manifest.db.bak";
    EXPECT_EQ(backup_paths(bak), std::vector<std::string>{"/x/A"});
    EXPECT_EQ(mode_of(bak), 0600u);

    // A is swapped for B so that a backup merged into the old file would show both paths.
    ASSERT_TRUE(delete_folder(m, *a));
    ASSERT_TRUE(insert_folder(m, "/x/B"));
    ASSERT_TRUE(backup_manifest(m));
    EXPECT_EQ(backup_paths(bak), std::vector<std::string>{"/x/B"});
}

TEST_F(BackupTest, CopiesFivePagesPerStepWithAPauseBetweenSteps) {
    Manifest m = open();
    for (int i = 0; i < 40; ++i) {
        // Each path of about 1000 characters is stored twice, in the table and in the index behind
        // UNIQUE, so 40 rows come to some 80 KB. The number at the end keeps paths apart once the
        // letters repeat after 26.
        ASSERT_TRUE(
            insert_folder(m, "/x/" + std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i)));
    }
    const int pages = std::stoi(scalar(m, "PRAGMA page_count"));
    ASSERT_GT(pages, 15);
    m_platform.reset();
    ASSERT_TRUE(backup_manifest(m));
    const auto sleeps = m_platform.sleeps();
    // Pauses fall between steps, not after the last. With 5 pages per step, 21 pages take 5 steps
    // and 4 pauses (20 / 5), while 20 pages take 4 steps and 3 pauses (19 / 5 rounded down).
    EXPECT_EQ(static_cast<int>(sleeps.size()), (pages - 1) / BACKUP_PAGES_PER_STEP);
    for (auto s : sleeps)
        EXPECT_EQ(s, std::chrono::milliseconds(100));
    EXPECT_EQ(backup_paths(data_dir() / "manifest.db.bak").size(), 40u);
}

// A backup that cannot be opened as a database never stops the copy: it is kept aside, whole, under the
// first free name, and the copy is made afresh.  Only when it cannot be moved is the error answered.
TEST_F(BackupTest, ABackupThatCannotBeOpenedIsSetAsideAndMadeAfresh) {
    Manifest m = open();
    ASSERT_TRUE(insert_folder(m, "/x/A"));
    const auto bak = data_dir() / "manifest.db.bak";
    const std::string garbage = zul::testing::bytes_of(8192, 42);
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string aside;
    };
    // The order counts: what one case sets aside stays in the folder, so the next case finds that
    // name taken and moves on to .damaged.1, then .damaged.2.
    const std::vector<Case> cases{
        {"random bytes", [&] { zul::testing::write_all(bak, garbage); }, "manifest.db.bak.damaged"},
        {"random bytes again", [&] { zul::testing::write_all(bak, garbage); }, "manifest.db.bak.damaged.1"},
        {"a folder", [&] { std::filesystem::create_directories(bak / "inner"); },
         "manifest.db.bak.damaged.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the sound copy left by the previous case, as the folder case needs the name free.
        // On the first pass there is nothing to remove, which is not an error.
        std::filesystem::remove(bak);
        c.damage();
        auto r = backup_manifest(m);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->set_aside);
        EXPECT_EQ(*r->set_aside, data_dir() / c.aside);
        EXPECT_FALSE(r->damage.empty());
        EXPECT_EQ(backup_paths(bak), std::vector<std::string>{"/x/A"});
    }
    // Checked after all the cases, to show that later ones did not overwrite the first file and
    // that a folder is moved with its contents.
    EXPECT_EQ(zul::testing::read_all(data_dir() / "manifest.db.bak.damaged"), garbage);
    EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "manifest.db.bak.damaged.2" / "inner"));
    // A sound backup is simply replaced.
    auto again = backup_manifest(m);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->set_aside);

    std::filesystem::remove(bak);
    zul::testing::write_all(bak, garbage);
    m_platform.fail(platform::FsOp::Rename, 1, EACCES, 1000);
    auto r = backup_manifest(m);
    ASSERT_FALSE(r);
    // The answer is the reason the backup could not be opened, not the "Permission denied" of the
    // failed rename, and the damaged file stays where it was.
    EXPECT_EQ(r.error().to_string(), "SQLite error: file is not a database");
    EXPECT_EQ(zul::testing::read_all(bak), garbage);
}

}  // namespace
}  // namespace zul::core::manifest::test
