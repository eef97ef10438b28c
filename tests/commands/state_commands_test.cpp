/*
 * Checks the commands that report the program's state (the app state view, the unlocked folder
 * count, the data folder path), along with removing a folder and changing the conceal level while
 * a drive is away. Tests write records straight into a manifest, shape the disk or the platform
 * separately, then dispatch a command by name and compare its answer, often as dumped JSON text.
 * Requests go through the base fixture's `call` where the ordinary platform will do, and through a
 * context on a substitute platform where a volume must be missing or silent. The last test runs
 * commands through the bridge and compares output, error text and exit code.
 */
#include "commands/state_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "app/run_program.hpp"
#include "command_fixture.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "core/recovery/location.hpp"
#include "core/volume/volume.hpp"
#include "tools/fault_platform.hpp"
#include "tools/mount_table_platform.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using commands::CommandContext;
using commands::CommandResult;
using nlohmann::json;

constexpr std::string_view PIN = "2468";

// Everything under `share` lies on a network volume that does not answer; the data folder can be made
// unknown.
class StatePlatform : public FaultPlatform {
  public:
    StatePlatform() : FaultPlatform(platform::linux_platform()) {}
    std::optional<fs::path> dead_share;
    bool no_data_dir = false;

    // Works as a pair with `probe_path`: this one places the path on a network mount rooted at
    // `dead_share`, the other says that nothing answers there. The test is a prefix match on the
    // path's text, so with `dead_share` at /t/share, /t/share/Team is caught and /t/Local goes on
    // to the base class. While `dead_share` is unset, both leave the answer to the base class.
    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return platform::MountInfo{*dead_share, "cifs", true, false};
        return FaultPlatform::mount_of(path);
    }
    bool probe_path(const Path& path) override {
        if (dead_share && path.native().rfind(dead_share->native(), 0) == 0)
            return false;
        return FaultPlatform::probe_path(path);
    }
    std::optional<Path> local_app_data_dir() override {
        return no_data_dir ? std::nullopt : FaultPlatform::local_app_data_dir();
    }
};

class StateCommandsTest : public CommandFixture {
  protected:
    StatePlatform m_fault;
    // Members are built in the order they are declared, so `m_fault` has to stay above the context
    // that is built from it.
    CommandContext m_fault_ctx{m_fault, m_shell, &m_runtime, m_tasks};

    // The volume cache is cleared through a free function, not through a member of the fixture, so
    // what one test learned about a volume would otherwise still be there for the next one.
    ~StateCommandsTest() override { core::volume::clear_volume_cache(); }

    // Dispatches with empty arguments on the faulty platform and folds both reply callbacks into
    // one result: a value from the first, an error text from the second. The callbacks write to a
    // local by reference, so this suits only commands that reply before `dispatch_command`
    // returns. If neither callback has run by then, the caller gets the error "<no reply>" instead
    // of an empty optional.
    CommandResult call_fault(std::string_view name) {
        std::optional<CommandResult> got;
        commands::Reply reply(
            [&](const commands::Answer& v) { got = v; },
            [&](const commands::Answer& v) { got = std::unexpected(v.get<std::string>()); });
        EXPECT_TRUE(commands::dispatch_command(m_fault_ctx, name, json::object(), reply));
        return got.value_or(std::unexpected(std::string("<no reply>")));
    }

    // A managed folder at `rel` under the temporary folder with `status`; the folder itself is not made.
    std::int64_t add_folder(const fs::path& rel, std::string_view status = "unlocked") {
        auto m = manifest();
        auto id = mf::insert_folder(m, (m_tmp / rel).string());
        // Setup failures throw because GoogleTest's ASSERT macros need a function that returns
        // void, and this one returns the new id.
        if (!id)
            throw std::runtime_error(id.error().to_string());
        if (auto s = mf::set_status(m, *id, status); !s)
            throw std::runtime_error(s.error().to_string());
        return *id;
    }

    // Derives the hidden name from the constant `PIN`, so the path matches what a command looks
    // for only if the test has stored that same PIN. `value()` throws if no path can be worked
    // out.
    fs::path hidden_root(const fs::path& rel) {
        return core::recovery::hidden_root_path(m_tmp / rel, PIN).value();
    }
};

TEST_F(StateCommandsTest, FreshManifestAnswersTheDefaults) {
    auto state = call("get_app_state");
    ASSERT_TRUE(state) << state.error();
    // Comparing the dumped text fixes the order of the members as well as their values, which
    // comparing parsed objects by key would not do.
    EXPECT_EQ(state->dump(), R"({"is_setup_complete":false,"folders":[],"settings":{"conceal_bytes":4096,)"
                             R"("default_unlock_minutes":120,"touchid_enabled":false}})");
}

TEST_F(StateCommandsTest, FolderViewsCopyTheRecordInManifestOrder) {
    {
        // The braces end this manifest handle before `add_folder` opens one of its own.
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }
    const auto fresh = add_folder("Fresh");
    const auto counted = add_folder("Counted", "locked");
    {
        auto m = manifest();
        // The three numbers come back in the view as 12 files, 3 folders and 4096 bytes. They
        // differ from one another, so swapped columns would show.
        ASSERT_TRUE(mf::set_locked_counts(m, counted, 12, 3, 4096));
        ASSERT_TRUE(mf::set_failure_count(m, counted, 2));
        // An expiry on a folder that is locked is an odd pair, which makes it a good probe: the
        // view has to hand back 1700000000 as stored and not drop it because of the status.
        ASSERT_TRUE(m.connection().execute(
            fmt::format("UPDATE folders SET session_expires_at = 1700000000 WHERE id = {}", counted)));
    }
    auto state = call("get_app_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["is_setup_complete"], true);
    ASSERT_EQ((*state)["folders"].size(), 2u);
    // Every member is present, nulls included, in this order.
    EXPECT_EQ((*state)["folders"][0].dump(),
              fmt::format(R"({{"id":{},"display_name":"Fresh","path":{},"status":"unlocked",)"
                          R"("session_expires_at":null,"failure_count":0,"locked_file_count":null,)"
                          R"("locked_dir_count":null,"locked_total_bytes":null,"partial_target":null,)"
                          R"("volume_offline":false}})",
                          fresh, json((m_tmp / "Fresh").string()).dump()));
    // The path is dumped through `json` so that it is quoted and escaped just as it is in the
    // answer.
    EXPECT_EQ((*state)["folders"][1].dump(),
              fmt::format(R"({{"id":{},"display_name":"Counted","path":{},"status":"locked",)"
                          R"("session_expires_at":1700000000,"failure_count":2,"locked_file_count":12,)"
                          R"("locked_dir_count":3,"locked_total_bytes":4096,"partial_target":null,)"
                          R"("volume_offline":false}})",
                          counted, json((m_tmp / "Counted").string()).dump()));
}

// All cases live in one manifest and are asked about twice, first without a PIN and then with one.
// The disk is the same both times, so the stored PIN alone makes the difference.
TEST_F(StateCommandsTest, PartialTargetFollowsTheDiskOnlyForPartialFailureWithAPin) {
    struct Case {
        const char* name;
        const char* status;
        bool hidden;  // make the hidden root
        bool plain;   // make the plain folder
        json expected;
    };
    // "Both" shows which form wins: with the hidden root and the plain folder side by side, the
    // target is "locked". The last two rows have something on disk but another status, and a null
    // target is expected for them even once the PIN is stored.
    const Case cases[] = {
        {"HiddenOnly", "partial_failure", true, false, "locked"},
        {"Both", "partial_failure", true, true, "locked"},
        {"PlainOnly", "partial_failure", false, true, "unlocked"},
        // Neither form on disk points anywhere: the folder is not found.
        {"Neither", "partial_failure", false, false, "not_found"},
        {"Recovery", "recovery_required", true, false, nullptr},
        {"Locked", "locked", false, true, nullptr},
    };
    for (const auto& c : cases) {
        add_folder(c.name, c.status);
        if (c.hidden)
            fs::create_directories(hidden_root(c.name));
        if (c.plain)
            fs::create_directories(m_tmp / c.name);
    }
    // Asks for the state afresh at each call and returns the targets in list order. The results
    // are matched to `cases` by index, so this relies on the folders being listed in the order
    // they were added.
    auto targets = [&] {
        auto state = call("get_app_state");
        EXPECT_TRUE(state) << error_of(state);
        std::vector<json> out;
        for (const auto& f : (*state)["folders"])
            out.push_back(f["partial_target"]);
        return out;
    };
    // Without a stored PIN the hidden name cannot be known, so nothing is looked at.
    EXPECT_EQ(targets(), std::vector<json>(std::size(cases), nullptr));
    {
        // Must come after the first `targets()` call, which checks the answer while no PIN is
        // stored.
        auto m = manifest();
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }
    const auto got = targets();
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
}

TEST_F(StateCommandsTest, VolumeOfflineForEveryFolderOnAShareThatDoesNotAnswer) {
    m_fault.dead_share = m_tmp / "share";
    add_folder("share/Team", "locked");
    add_folder("share/Other", "unlocked");
    // None of the three folders is made on disk. Local is missing too and still has to read as
    // online, so the flag speaks of the volume and not of the folder.
    add_folder("Local", "locked");
    auto state = call_fault("get_app_state");
    ASSERT_TRUE(state) << state.error();
    std::vector<bool> offline;
    for (const auto& f : (*state)["folders"])
        offline.push_back(f["volume_offline"].get<bool>());
    EXPECT_EQ(offline, (std::vector<bool>{true, true, false}));
}

// A folder on a drive that is gone cannot be unlocked first: it may still leave the list (its copy on the
// drive keeps its recovery file), and a locked one keeps its own level, so the level can change.
TEST_F(StateCommandsTest, AnOfflineFolderCanBeRemovedAndDoesNotHoldTheLevel) {
    m_fault.dead_share = m_tmp / "share";
    const auto away = add_folder("share/Team", "locked");
    const auto local = add_folder("Local", "locked");
    // Does the work of `call_fault` for commands that take arguments, with the same need for a
    // reply before the dispatch returns.
    auto call_with = [&](std::string_view name, json args) {
        std::optional<CommandResult> got;
        commands::Reply reply(
            [&](const commands::Answer& v) { got = v; },
            [&](const commands::Answer& v) { got = std::unexpected(v.get<std::string>()); });
        EXPECT_TRUE(commands::dispatch_command(m_fault_ctx, name, args, reply));
        return got.value_or(std::unexpected(std::string("<no reply>")));
    };
    {
        auto m = manifest();
        // The two recorded levels differ from each other and from the 8 requested below, so a
        // level written to the wrong place would be seen.
        ASSERT_TRUE(mf::set_locked_conceal_bytes(m, away, 65536));
        ASSERT_TRUE(mf::set_locked_conceal_bytes(m, local, 4096));
    }
    // The local locked folder still holds the level back, and cannot be removed while locked.
    EXPECT_EQ(call_with("set_conceal_bytes", {{"bytes", 8}}).error(),
              "Unlock all folders before changing concealment level");
    EXPECT_EQ(call_with("remove_folder", {{"folderId", local}}).error(),
              "Unlock and resolve this folder before removing it from ZUL.");
    {
        auto m = manifest();
        // Only the record changes here; no unlock runs. From now on the offline folder is the only
        // locked one.
        ASSERT_TRUE(mf::set_status(m, local, "unlocked"));
    }
    // Has to come before the offline folder is removed: with that folder gone, nothing would be
    // locked and success would prove nothing.
    EXPECT_TRUE(call_with("set_conceal_bytes", {{"bytes", 8}}));
    {
        auto m = manifest();
        EXPECT_EQ(mf::read_conceal_bytes(m), 8);
        const auto folders = mf::list_folders(m).value();
        // The general level is now 8, while the folder that is away keeps the 65536 recorded for
        // it.
        EXPECT_EQ(mf::find_folder(folders, away)->locked_conceal_bytes, 65536);
    }
    EXPECT_TRUE(call_with("remove_folder", {{"folderId", away}}));
    auto m = manifest();
    EXPECT_EQ(mf::list_folders(m).value().size(), 1u);
}

TEST_F(StateCommandsTest, VolumeOfflineForAFolderWhoseDriveWasUnplugged) {
    testing::MountTablePlatform drives(platform::linux_platform());
    // `call_fault` is tied to `m_fault_ctx`, so this test needs a context of its own over the
    // mount table.
    CommandContext ctx{drives, m_shell, &m_runtime, m_tasks};
    const auto mount = m_tmp.make_dir("mnt/usb");
    drives.plug({mount, "vfat", false, false, "uuid:C0FF-EE00"});
    m_tmp.make_dir("mnt/usb/Photos");
    add_folder("mnt/usb/Photos", "unlocked");
    auto offline = [&] {
        std::optional<CommandResult> got;
        commands::Reply reply(
            [&](const commands::Answer& v) { got = v; },
            [&](const commands::Answer& v) { got = std::unexpected(v.get<std::string>()); });
        EXPECT_TRUE(commands::dispatch_command(ctx, "get_app_state", json::object(), reply));
        // The first `value()` unwraps the optional and throws if no reply came; the second unwraps
        // the result and throws if the command answered with an error.
        return got.value().value()["folders"][0]["volume_offline"].get<bool>();
    };
    EXPECT_FALSE(offline());  // seen on the drive
    drives.unplug(mount);
    // Taking the drive out of the mount table leaves its files where they are, so the directory is
    // moved aside as well, and Photos goes with it.
    fs::rename(mount, m_tmp / "mnt/gone");
    EXPECT_TRUE(offline());
    fs::rename(m_tmp / "mnt/gone", mount);
    drives.plug({mount, "vfat", false, false, "uuid:C0FF-EE00"});
    // The volume cache is not cleared between the three calls, so an "offline" answer that stuck
    // after the drive came back would fail here.
    EXPECT_FALSE(offline());
}

TEST_F(StateCommandsTest, SettingsViewReadsStoredValuesAndFallsBackOnBadOnes) {
    struct Case {
        const char* conceal;
        const char* minutes;
        const char* touchid;
        const char* expected;
    };
    // The second row has text that is no number, a negative number and a "TRUE" in capitals; each
    // falls back to its default by itself. In the third row 4294967296 is 2^32, one more than an
    // unsigned 32-bit integer holds: it has to give 120 and not wrap round to 0, while the 8
    // beside it is still taken.
    const Case cases[] = {
        {"65536", "15", "true",
         R"({"conceal_bytes":65536,"default_unlock_minutes":15,"touchid_enabled":true})"},
        {"lots", "-1", "TRUE",
         R"({"conceal_bytes":4096,"default_unlock_minutes":120,"touchid_enabled":false})"},
        {"8", "4294967296", "false",
         R"({"conceal_bytes":8,"default_unlock_minutes":120,"touchid_enabled":false})"},
    };
    for (const auto& c : cases) {
        {
            auto m = manifest();
            // Each round overwrites all three settings, so no value from the row before is left to
            // influence the next.
            ASSERT_TRUE(mf::set_setting(m, mf::SETTING_CONCEAL_BYTES, c.conceal));
            ASSERT_TRUE(mf::set_setting(m, mf::SETTING_DEFAULT_UNLOCK_MINUTES, c.minutes));
            ASSERT_TRUE(mf::set_setting(m, mf::SETTING_TOUCHID_ENABLED, c.touchid));
        }
        auto state = call("get_app_state");
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ((*state)["settings"].dump(), c.expected)
            << c.conceal << " " << c.minutes << " " << c.touchid;
    }
}

TEST_F(StateCommandsTest, ManifestFailuresAnswerTheirText) {
    m_fault.no_data_dir = true;
    for (const char* command : {"get_app_state", "get_unlocked_folder_count", "get_data_dir"}) {
        // `get_data_dir` answers with the bare text, while the other two put "IO error: " in front
        // of the same words.
        const std::string expected = std::string_view(command) == "get_data_dir"
                                         ? "Could not determine local app data directory"
                                         : "IO error: Could not determine local app data directory";
        EXPECT_EQ(error_of(call_fault(command)), expected) << command;
    }
    m_fault.no_data_dir = false;
    add_folder("Docs");
    {
        auto m = manifest();
        // A table of that name that the folder queries cannot read.
        ASSERT_TRUE(m.connection().execute("DROP TABLE folder_failures"));
        ASSERT_TRUE(m.connection().execute("DROP TABLE folders"));
        ASSERT_TRUE(m.connection().execute("CREATE TABLE folders (x INTEGER)"));
    }
    for (const char* command : {"get_app_state", "get_unlocked_folder_count"}) {
        // Only the start is compared, as the rest of the message is SQLite's own wording.
        EXPECT_EQ(error_of(call(command)).rfind("SQLite error: ", 0), 0u) << command;
    }
}

// The quit question, the close warning and the page's status bar count the same folders: each one the
// relock loop locks again.  A partial failure counts only while it reads as unlocked and has a session;
// one that reads as not found, or as locked, is no unlocked folder.
struct CountCase {
    const char* name;
    const char* status;
    bool plain;   // make the plain folder
    bool hidden;  // make the hidden root
    // Empty means that no expiry is written at all, which is a separate case from a stored 0.
    std::optional<std::int64_t> session;
    bool counted;
};

// Above 2,147,483,647, the most a signed 32-bit integer holds, so the value also has to pass
// through the manifest at full width.
constexpr std::int64_t SESSION_END = 4'000'000'000;

// Three of these rows count. A plain "unlocked" counts with or without a session, but a partial
// failure needs one, and a stored 0 is as good as none. "Unlocking" has both its plain folder and
// a session and still does not count, because its status is neither of those two.
const CountCase COUNT_CASES[] = {
    {"Unlocked", "unlocked", true, false, SESSION_END, true},
    {"UnlockedNoSession", "unlocked", true, false, std::nullopt, true},
    {"PartialReadsUnlocked", "partial_failure", true, false, SESSION_END, true},
    {"PartialUnlockedNoSession", "partial_failure", true, false, std::nullopt, false},
    {"PartialZeroSession", "partial_failure", true, false, 0, false},
    {"PartialNotFound", "partial_failure", false, false, SESSION_END, false},
    {"PartialReadsLocked", "partial_failure", false, true, SESSION_END, false},
    {"Locked", "locked", false, true, std::nullopt, false},
    {"Locking", "locking", true, false, std::nullopt, false},
    {"Unlocking", "unlocking", true, false, SESSION_END, false},
    {"Recovery", "recovery_required", true, false, std::nullopt, false},
};

// Checks the rule twice: `counts_as_unlocked` row by row, so that a failure names its case, and
// then the command's total over all the rows together.
TEST_F(StateCommandsTest, UnlockedCountCountsTheFoldersTheRelockLoopLocksAgain) {
    {
        auto m = manifest();
        // Needed for the partial failure rows: without a PIN their target stays null, whatever is
        // on disk.
        ASSERT_TRUE(mf::store_pin(m, PIN));
    }
    std::size_t expected = 0;
    for (const auto& c : COUNT_CASES) {
        const auto id = add_folder(c.name, c.status);
        if (c.plain)
            fs::create_directories(m_tmp / c.name);
        if (c.hidden)
            fs::create_directories(hidden_root(c.name));
        if (c.session) {
            auto m = manifest();
            ASSERT_TRUE(mf::set_session_expiry(m, id, *c.session));
        }
        expected += c.counted ? 1 : 0;
        auto m = manifest();
        const auto record = mf::get_folder(m, id).value().value();
        const auto pin = mf::read_pin(m);
        EXPECT_EQ(
            commands::counts_as_unlocked(
                record.status.text(), commands::partial_target_of(platform::linux_platform(), m, record, pin),
                record.session_expires_at),
            c.counted)
            << c.name;
    }
    // With the table as it stands this is 3. A result that holds an error never equals a value, so
    // a failed command fails here too.
    EXPECT_EQ(call("get_unlocked_folder_count"), json(expected));
}

TEST_F(StateCommandsTest, DataDirIsOnlyComputed) {
    EXPECT_EQ(call("get_data_dir"), json(data_dir().string()));
    // Nothing in this test opens a manifest beforehand, so a data folder found here would have
    // been made by the command.
    EXPECT_FALSE(fs::exists(data_dir()));
    ScopedEnv odd("XDG_DATA_HOME", (m_tmp / "bad\xff").string());
    // The byte 0xFF cannot occur in UTF-8, and JSON text has to be valid UTF-8. The answer
    // therefore carries U+FFFD, the bytes EF BF BD, in its place and does not fail.
    EXPECT_EQ(call("get_data_dir"), json((m_tmp / "bad\xEF\xBF\xBD/ZUL").string()));
}

// The same commands as the scripted front-end tests reach them: one process per call.
TEST(StateCommandsBridge, ScriptedCallsAnswerOnStandardOutput) {
    // One folder serves all the steps, so anything a command leaves on disk is there for the
    // commands after it.
    TempDir tmp;
    auto bridge = [&](const std::string& command, const std::string& args = "{}") {
        return run_bridge(tmp.path(), command, args);
    };
    struct Step {
        const char* command;
        const char* args;
        int exit_code;
        const char* out;  // null: the data folder as a JSON string
        const char* err;
    };
    const std::string data = (tmp / "data" / "ZUL").string();
    // Answers go to standard output as one line of JSON, and what a command asks of the window
    // shell goes to standard error. A command that fails prints nothing on standard output, puts
    // its plain text on standard error and exits with 1, as `decode_filename` does without a PIN.
    const Step steps[] = {
        {"get_data_dir", "{}", 0, nullptr, ""},
        {"get_unlocked_folder_count", "{}", 0, "0\n", ""},
        {"is_startup_recovery_done", "{}", 0, "false\n", ""},
        {"get_app_state", "{}", 0,
         "{\"is_setup_complete\":false,\"folders\":[],\"settings\":{\"conceal_bytes\":4096,"
         "\"default_unlock_minutes\":120,\"touchid_enabled\":false}}\n",
         ""},
        {"hide_main_window", "{}", 0, "null\n", "{\"shell\":\"hide_main_window\"}\n"},
        {"proceed_exit", R"({"lockBeforeExit":false})", 0, "null\n",
         "{\"code\":0,\"shell\":\"request_exit\"}\n"},
        {"decode_filename", R"({"encoded":"abc"})", 1, "", "No PIN set\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        auto run = bridge(s.command, s.args);
        // `out` cannot hold the data folder as a literal because the path depends on the temporary
        // folder, so a null there selects the path computed above, quoted as JSON and ended with a
        // newline.
        EXPECT_EQ(run.out, s.out ? std::string(s.out) : json(data).dump() + "\n");
        EXPECT_EQ(run.err, s.err);
        EXPECT_EQ(run.exit_code, s.exit_code);
    }
}

}  // namespace
}  // namespace zul::testing
