// The command runner as scripted tests use it: one command per process, the program's data directory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "tools/temp_dir.hpp"

namespace zul::testing {
namespace {

// Each call to bridge() starts a new process on the test's one temporary directory, so a value
// that a later step reads back must have been stored by an earlier process. The tests compare exit
// codes and, for most commands, the exact text of standard output and standard error. That pins
// down the newline, the spelling of errors and the order of JSON members, which scripts may depend
// on.
class BridgeScriptTest : public ::testing::Test {
  protected:
    TempDir m_tmp;

    ProgramRun bridge(const std::string& command, const std::string& args = "{}") {
        return run_bridge(m_tmp.path(), command, args);
    }
};

// The steps build on each other and must keep their order: the first needs an empty directory, and
// the second setup_pin is refused only because the one before it succeeded. A wrong PIN is an
// answer, `false` with exit code 0, while a command that cannot be carried out exits with 1 and
// leaves standard output empty.
TEST_F(BridgeScriptTest, PinLifecycle) {
    struct Step {
        const char* command;
        const char* args;
        int exit_code;
        const char* out;  // exact standard output
        const char* err;  // exact standard error
    };
    const Step steps[] = {
        {"verify_pin", R"({"pin":"2468"})", 1, "", "No PIN set\n"},
        {"get_stored_pin", "{}", 0, "null\n", ""},
        {"setup_pin", R"({"pin":"24a8"})", 1, "", "PIN must be 4-6 digits\n"},
        {"setup_pin", R"({"pin":"2468"})", 0, "null\n", ""},
        {"setup_pin", R"({"pin":"2468"})", 1, "", "PIN already set\n"},
        {"verify_pin", R"({"pin":"2468"})", 0, "true\n", ""},
        {"verify_pin", R"({"pin":"2469"})", 0, "false\n", ""},
        {"get_stored_pin", "{}", 1, "", "Device verification required to show the PIN\n"},
        {"verify_pin", R"({"pin":null})", 1, "",
         "invalid args `pin` for command `verify_pin`: invalid type: null, expected a string\n"},
        {"no_such_command", "{}", 1, "", "Command no_such_command not found\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " " + s.args);
        auto run = bridge(s.command, s.args);
        EXPECT_EQ(run.exit_code, s.exit_code);
        EXPECT_EQ(run.out, s.out);
        EXPECT_EQ(run.err, s.err);
    }
    // The PIN lies in the program's own data directory, not in clear.
    for (const char* file : {"data/ZUL/manifest.db", "data/ZUL/manifest.db-wal"}) {
        // SQLite usually removes the write-ahead log when the last connection closes, so that file
        // may not be there.
        if (!m_tmp.exists(file))
            continue;
        EXPECT_EQ(m_tmp.read_file(file).find("2468"), std::string::npos) << file;
    }
}

TEST_F(BridgeScriptTest, SettingsAnswersKeepTheirMemberOrder) {
    auto estimate = bridge("get_conceal_estimate", R"({"bytes":8})");
    EXPECT_EQ(estimate.exit_code, 0) << estimate.err;
    // Compared as text, since parsed JSON objects are equal whatever the order of their members.
    EXPECT_EQ(estimate.out,
              "{\"total_files\":0,\"total_bytes\":0,\"io_bytes\":0,\"estimated_seconds\":0.0}\n");

    EXPECT_EQ(bridge("set_conceal_bytes", R"({"bytes":65536})").out, "null\n");
    EXPECT_EQ(bridge("get_conceal_bytes").out, "65536\n");
    EXPECT_EQ(bridge("save_settings", R"({"defaultUnlockMinutes":15})").out, "null\n");
    EXPECT_EQ(bridge("enable_touchid").out, "null\n");
    EXPECT_EQ(bridge("is_touchid_enabled").out, "true\n");
    // 5.0 has a whole value but is written as a floating point number, and the argument is not
    // rounded or converted.
    auto bad = bridge("set_conceal_bytes", R"({"bytes":5.0})");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(
        bad.err,
        "invalid args `bytes` for command `set_conceal_bytes`: invalid type: floating point `5.0`, expected "
        "i64\n");
}

TEST_F(BridgeScriptTest, MalformedInvocations) {
    auto not_json = bridge("get_conceal_bytes", "{not json");
    EXPECT_EQ(not_json.exit_code, 1);
    EXPECT_NE(not_json.err.find("invalid JSON arguments"), std::string::npos);
    // Run directly, because bridge() always passes arguments along with the command. Wrong usage
    // exits with 2, apart from the 1 of a failed command.
    auto usage = run_program(bin_dir() / "zul-bridge", {"run", "x"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace zul::testing
