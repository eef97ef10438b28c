// The headless start check, run as the real program in a child process.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "run_program.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;

// Each test has its own temporary folder, which serves as home, data and configuration root for
// the child, so runs in one test share a manifest and different tests do not.
class HeadlessTest : public ::testing::Test {
  protected:
    TempDir m_tmp;
    fs::path home() const { return m_tmp / "home"; }
    fs::path data_dir() const { return m_tmp / "data" / "ZUL"; }

    // Starts the built program with a small environment of its own. No display variable is among
    // the defaults, which the test of near-miss switches depends on when it expects the window to
    // fail.
    ProgramRun run_zul(const std::vector<std::string>& args,
                       std::map<std::string, std::string> extra_env = {}) {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (m_tmp / "data").string()},
            {"XDG_CONFIG_HOME", (m_tmp / "config").string()},
            {"ZUL_LOG_STYLE", "never"},
        };
        // Assigns instead of inserting, so a value given by a test replaces the default under the
        // same name.
        for (auto& [k, v] : extra_env)
            env[k] = v;
        return run_program(bin_dir() / "zul", args, env);
    }
};

// Rows of one query as text, for checking what the check left in the manifest.
std::vector<std::vector<std::string>> query(const fs::path& db, const char* sql) {
    sqlite3* conn = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Read-only mode does not create a missing file, so an absent manifest shows up as a failure
    // and not as an empty database. SQLite usually hands out a connection even when opening fails,
    // hence the close on that path.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        ADD_FAILURE() << "cannot open " << db;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQL NULL comes back as a null pointer and is written as a marker, which keeps it
                // apart from empty text. The text belongs to the statement and lasts only until
                // the next step, so it is copied into the row.
                auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            rows.push_back(std::move(row));
        }
    }
    // The statement goes before its connection, since sqlite3_close refuses while one is open.
    // After a failed prepare the pointer is still null, which finalize accepts.
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

TEST_F(HeadlessTest, FreshAccountGetsADataFolderAndANewManifest) {
    auto run = run_zul({"--headless"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("ZUL headless smoke test"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ZUL starts cleanly — manifest opens, 0 folder(s) known"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Headless check complete"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("zul_lib"), std::string::npos) << run.err;
    // The whole report goes to standard error; standard output stays empty.
    EXPECT_TRUE(run.out.empty()) << run.out;

    const auto db = data_dir() / "manifest.db";
    ASSERT_TRUE(fs::is_regular_file(db));
    // The mask keeps the nine permission bits and drops special ones such as setgid. What remains
    // must be 0700: full access for the owner and none for others.
    EXPECT_EQ((fs::status(data_dir()).permissions() & fs::perms::all), fs::perms::owner_all);

    // A set makes the order of creation irrelevant. The query leaves out names starting with
    // sqlite_, which SQLite reserves for its own tables and automatic indexes.
    std::set<std::string> objects;
    for (auto& row :
         query(db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
        objects.insert(row[0]);
    }
    EXPECT_EQ(objects, (std::set<std::string>{"table settings", "table folders", "table folder_failures",
                                              "index idx_folder_failures_folder_id"}));
    std::set<std::string> columns;
    for (auto& row : query(db, "SELECT name FROM pragma_table_info('folders')"))
        columns.insert(row[0]);
    // These columns must be present; others are allowed and not checked.
    for (const char* c :
         {"locked_file_count", "locked_dir_count", "locked_total_bytes", "inode", "hidden_at"}) {
        EXPECT_TRUE(columns.count(c)) << c;
    }
    // A new manifest already holds these two settings. The numbers are compared as text, because
    // the helper reads each column that way.
    EXPECT_EQ(query(db, "SELECT key, value FROM settings ORDER BY key"),
              (std::vector<std::vector<std::string>>{{"conceal_bytes", "4096"},
                                                     {"default_unlock_minutes", "120"}}));
}

TEST_F(HeadlessTest, FoldersAlreadyKnownAreCounted) {
    // The first run creates the manifest and its tables, which the insert below needs.
    ASSERT_EQ(run_zul({"--headless"}).exit_code, 0);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "manifest.db").c_str(), &conn), SQLITE_OK);
    // Gives only the path, so every other column must accept its default. The two rows become the
    // count of 2 in the second run's line.
    ASSERT_EQ(sqlite3_exec(conn, "INSERT INTO folders (original_path) VALUES ('/a'), ('/b')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Closed before the child starts, so this connection cannot hold the database while the
    // program opens it.
    sqlite3_close(conn);
    auto run = run_zul({"--headless"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("manifest opens, 2 folder(s) known"), std::string::npos) << run.err;
}

TEST_F(HeadlessTest, FailuresEndWithExitCodeOneAfterTheirErrorLine) {
    struct Case {
        const char* name;
        std::function<void(TempDir&)> arrange;
        const char* line;
    };
    const Case cases[] = {
        {"data folder is a file", [](TempDir& t) { t.write_file("data/ZUL", "in the way"); },
         "Failed to create data dir "},
        {"parent of the data folder is a file", [](TempDir& t) { t.write_file("data", "in the way"); },
         "Failed to create data dir "},
        {"manifest is not a database",
         [](TempDir& t) { t.write_file("data/ZUL/manifest.db", std::string(4096, 'x')); },
         "Manifest open failed: SQLite error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. The first case leaves a file at data/ZUL, which
        // would otherwise block the cases after it.
        fs::remove_all(m_tmp / "data");
        c.arrange(m_tmp);
        auto run = run_zul({"--headless"});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("ERROR"), std::string::npos) << run.err;
        // The closing line must be missing too, so a failed check cannot be read as a finished
        // one.
        EXPECT_EQ(run.err.find("Headless check complete"), std::string::npos) << run.err;
    }
}

TEST_F(HeadlessTest, FilterVariableHidesInfoLinesButNotTheResult) {
    auto ok = run_zul({"--headless"}, {{"ZUL_LOG", "error"}});
    EXPECT_EQ(ok.exit_code, 0);
    // At this level a successful run is silent, and the exit code is the only sign of the result.
    EXPECT_EQ(ok.err, "");

    // Overwrites the manifest that the first run created with bytes that are no database. The
    // failure is logged as an error, so it passes the filter that hides the opening line.
    m_tmp.write_file("data/ZUL/manifest.db", std::string(4096, 'x'));
    auto failed = run_zul({"--headless"}, {{"ZUL_LOG", "error"}});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("Manifest open failed: "), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("ZUL headless smoke test"), std::string::npos) << failed.err;
}

TEST_F(HeadlessTest, OnlyTheExactSwitchRunsTheCheck) {
    // The switch counts in any position, here after an unrelated argument.
    auto after_others = run_zul({"x", "--headless"});
    EXPECT_EQ(after_others.exit_code, 0) << after_others.err;
    EXPECT_NE(after_others.err.find("Headless check complete"), std::string::npos);

    // Near misses that are options are unknown options: an error, and nothing starts.
    for (const char* arg : {"--HEADLESS", "--headless=1", "--headless=", "--headless ", "---headless",
                            "--headles", "--headless\n"}) {
        auto run = run_zul({arg});
        // Code 2 marks a refused command line, apart from 1 for a failed check and 101 for a
        // window that could not be built.
        EXPECT_EQ(run.exit_code, 2) << arg << ": " << run.err;
        EXPECT_EQ(run.err.find("error while building ZUL"), std::string::npos) << arg << ": " << run.err;
        EXPECT_EQ(run.err.find("Headless check complete"), std::string::npos) << arg << ": " << run.err;
    }
    // One dash begins short options, of which -h asks for the help.
    auto dash = run_zul({"-headless"});
    EXPECT_EQ(dash.exit_code, 0) << dash.err;
    // The help goes to standard output and lists the switch, which shows that the help ran and not
    // the check.
    EXPECT_NE(dash.out.find("--headless"), std::string::npos) << dash.out;
    EXPECT_EQ(dash.err.find("Headless check complete"), std::string::npos) << dash.err;
    // Those that are no option are arguments: the desktop application starts, and without a display it
    // cannot build its window.
    for (const char* arg : {" --headless", "headless"}) {
        auto run = run_zul({arg});
        EXPECT_EQ(run.exit_code, 101) << arg;
        EXPECT_NE(run.err.find("error while building ZUL"), std::string::npos) << arg << ": " << run.err;
    }
    // A byte sequence that is not valid text neither matches nor hides the switch after it.
    auto invalid = run_zul({"\xff\xfe", "--headless"});
    EXPECT_EQ(invalid.exit_code, 0) << invalid.err;
}

}  // namespace
}  // namespace zul::testing
