/*
 * Runs the PIN, settings, biometric and concealment commands by name through the fixture's `call`
 * and checks both the answer and what the manifest then holds. The tests prepare awkward states
 * directly in the manifest, such as folders of a given status, an unreadable PIN or odd setting
 * texts, and then let the command meet them. Folder status is read from manifest rows, so many
 * folders here have no files on disk; the estimate tests build real trees because they count
 * files. Loops over several cases delete the data directory between rounds, which gives each round
 * a new manifest with default settings.
 */
#include "commands/pin_settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "command_fixture.hpp"
#include "core/encode/lock_speed.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"

namespace zul::testing {
namespace {

namespace fs = std::filesystem;
namespace mf = core::manifest;
using commands::Answer;
using nlohmann::json;

class PinSettingsTest : public CommandFixture {
  protected:
    // Adds a managed folder at `path` with `status`.
    std::int64_t add_folder(const fs::path& path, std::string_view status = "unlocked") {
        auto m = manifest();
        auto id = mf::insert_folder(m, path.string());
        // This helper returns a value, and the ASSERT macros work only in functions that return
        // void, so a failure is thrown and gtest reports it as a failed test. The path need not
        // exist on disk.
        if (!id)
            throw std::runtime_error(id.error().to_string());
        if (auto s = mf::set_status(m, *id, status); !s)
            throw std::runtime_error(s.error().to_string());
        return *id;
    }

    // Leaves `pin_canary` in place but makes the stored PIN unreadable, as after a move to another account.
    void make_stored_pin_unreadable() {
        // The two checks after the write prove the state the tests depend on: no readable PIN, but
        // a check value still there. A failed ASSERT returns from this helper only, so the calling
        // test would run on.
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, mf::SETTING_PIN, "bm90IGEgcHJvdGVjdGVkIGJsb2I="));
        ASSERT_FALSE(mf::read_pin(m));
        ASSERT_TRUE(mf::get_setting(m, mf::SETTING_PIN_CANARY));
    }

    // Opens the manifest again for each call, so the text compared is what the command really
    // stored.
    std::optional<std::string> setting(std::string_view key) {
        auto m = manifest();
        return mf::get_setting(m, key);
    }
};

TEST_F(PinSettingsTest, SetupPinChecksTheFormFirst) {
    // Covers too short, too long, a letter, blanks at either end, nothing at all, non-ASCII bytes
    // and punctuation. "12.4" and "-123" have four characters, so a check of the length alone
    // would let them through.
    for (const char* bad : {"123", "1234567", "12a4", " 1234", "1234 ", "",
                            "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "12.4", "-123"}) {
        EXPECT_EQ(error_of(call("setup_pin", {{"pin", bad}})), "PIN must be 4-6 digits") << '"' << bad << '"';
    }
    // A malformed PIN never opens (and so never creates) the manifest.
    EXPECT_FALSE(fs::exists(data_dir()));

    ASSERT_TRUE(call("setup_pin", {{"pin", "123456"}}));
    // With a PIN stored, a malformed one still gets the answer about its form, so that check comes
    // before the look at the manifest. Repeating the very same PIN is refused too, as long as the
    // stored one can be read.
    EXPECT_EQ(error_of(call("setup_pin", {{"pin", "12"}})), "PIN must be 4-6 digits");
    EXPECT_EQ(error_of(call("setup_pin", {{"pin", "123456"}})), "PIN already set");
    EXPECT_EQ(error_of(call("setup_pin", {{"pin", "0000"}})), "PIN already set");
}

TEST_F(PinSettingsTest, SetupPinStoresTheProtectedPinAndItsCheckValue) {
    // The leading zeros matter: a PIN handled as a number would come back as "42".
    auto r = call("setup_pin", {{"pin", "0042"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto m = manifest();
    EXPECT_EQ(mf::read_pin(m), "0042");
    auto stored = mf::get_setting(m, mf::SETTING_PIN);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("0042"), std::string::npos);
    // Longer than the longest PIN allowed, so the stored text cannot be just the digits in another
    // order or spelling.
    EXPECT_GT(stored->size(), 6u);
    EXPECT_EQ(mf::check_pin_canary(m, "0042"), mf::PinCheckResult::Match);
}

TEST_F(PinSettingsTest, VerifyPinComparesWithTheStoredPin) {
    EXPECT_EQ(error_of(call("verify_pin", {{"pin", "1234"}})), "No PIN set");
    ASSERT_TRUE(call("setup_pin", {{"pin", "1234"}}));
    // The typed text is compared as it stands. Blanks are not trimmed, and a malformed entry such
    // as "" answers false instead of the form error that `setup_pin` gives.
    const std::pair<const char*, bool> cases[] = {
        {"1234", true}, {"1234 ", false}, {" 1234", false}, {"4321", false}, {"", false}, {"12345", false},
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(call("verify_pin", {{"pin", typed}}).value(), Answer(expected)) << '"' << typed << '"';
    }
    // A mismatch changes nothing: the right PIN still answers true.
    EXPECT_EQ(call("verify_pin", {{"pin", "1234"}}).value(), Answer(true));
}

TEST_F(PinSettingsTest, VerifyPinTreatsAnUnreadablePinAsNone) {
    ASSERT_TRUE(call("setup_pin", {{"pin", "1234"}}));
    // The check value is still stored and would match "1234", but the command does not fall back
    // on it: without a readable PIN it answers as if none were set.
    make_stored_pin_unreadable();
    EXPECT_EQ(error_of(call("verify_pin", {{"pin", "1234"}})), "No PIN set");
}

TEST_F(PinSettingsTest, StoredPinIsShownOnlyAfterTheShellsOwnCheck) {
    EXPECT_TRUE(call("get_stored_pin").value().is_null());  // nothing stored, nothing to protect
    ASSERT_TRUE(call("setup_pin", {{"pin", "8642"}}));

    EXPECT_EQ(error_of(call("get_stored_pin")), "Device verification required to show the PIN");
    m_shell.set_verified(true);
    EXPECT_EQ(call("get_stored_pin").value(), Answer("8642"));
    // Taking the verification away closes the answer again, so the command asks the shell on each
    // call and does not remember an earlier success.
    m_shell.set_verified(false);
    EXPECT_EQ(error_of(call("get_stored_pin")), "Device verification required to show the PIN");
}

// A PIN that can no longer be read while its check value is still stored may only be replaced by the same
// PIN while any folder is not plainly unlocked, or folders locked with the old PIN would stay scrambled.
TEST_F(PinSettingsTest, UnreadablePinIsReplacedOnlySafely) {
    struct Case {
        const char* name;
        std::vector<const char*> statuses;
        bool keep_canary;
        const char* new_pin;
        bool accepted;
    };
    // With a locked folder and the check value of "1234" in place, "9999" is refused and "1234"
    // accepted. "9999" passes once all folders are unlocked or there are none. It also passes in
    // the last case despite the locked folder, since without a check value there is nothing to
    // compare it with.
    const Case cases[] = {
        {"locked folder, other PIN", {"unlocked", "locked"}, true, "9999", false},
        {"locked folder, same PIN", {"unlocked", "locked"}, true, "1234", true},
        {"partial folder, other PIN", {"partial_failure"}, true, "9999", false},
        {"recovery folder, other PIN", {"recovery_required"}, true, "9999", false},
        {"all unlocked, other PIN", {"unlocked", "unlocked"}, true, "9999", true},
        {"no folders, other PIN", {}, true, "9999", true},
        {"no check value, other PIN", {"locked"}, false, "9999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second round would start with the PIN and folders of the first, and its
        // `setup_pin` would be judged against them.
        fs::remove_all(data_dir());
        ASSERT_TRUE(call("setup_pin", {{"pin", "1234"}}));
        int n = 0;
        for (const char* status : c.statuses)
            add_folder(m_tmp / ("folder" + std::to_string(n++)), status);
        // Has to follow `setup_pin`, which writes the PIN and check value it works on, and has to
        // come before the check value is deleted below, because the helper asserts that it is
        // still there.
        make_stored_pin_unreadable();
        if (!c.keep_canary) {
            auto m = manifest();
            ASSERT_TRUE(mf::delete_setting(m, mf::SETTING_PIN_CANARY));
        }

        auto r = call("setup_pin", {{"pin", c.new_pin}});
        auto m = manifest();
        if (c.accepted) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(mf::read_pin(m), c.new_pin);
            EXPECT_EQ(mf::check_pin_canary(m, c.new_pin), mf::PinCheckResult::Match);
        } else {
            EXPECT_EQ(error_of(r), "PIN already set");
            // A refusal leaves things as they were: the stored PIN is still unreadable and the
            // check value still belongs to "1234", so a later try with the right PIN can succeed.
            EXPECT_FALSE(mf::read_pin(m));
            EXPECT_EQ(mf::check_pin_canary(m, "1234"), mf::PinCheckResult::Match);
        }
    }
}

TEST_F(PinSettingsTest, SaveSettingsStoresMinutesUpToTheUnlockCapAsDecimal) {
    // The cap itself is accepted: 10080 minutes is 7 × 24 × 60, seven days. Zero is a valid value
    // as well.
    for (std::uint32_t minutes : {0u, 15u, 10080u}) {
        auto r = call("save_settings", {{"defaultUnlockMinutes", minutes}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(setting("default_unlock_minutes"), std::to_string(minutes));
    }
    // A default that every unlock would then refuse is refused here, and the stored one stays.
    for (std::uint32_t minutes : {10081u, 4294967295u}) {
        // 10081 is the first value over the cap. 4294967295 is the largest unsigned 32-bit number;
        // read as a signed one it would be -1 and slip under the cap.
        auto r = call("save_settings", {{"defaultUnlockMinutes", minutes}});
        ASSERT_FALSE(r) << minutes;
        EXPECT_EQ(r.error(), "Unlock duration exceeds 10080-minute cap");
        // 10080 is what the last round of the loop above stored, so the order of the two loops
        // matters.
        EXPECT_EQ(setting("default_unlock_minutes"), "10080");
    }
}

TEST_F(PinSettingsTest, BiometricSwitch) {
    // Nothing is stored yet, and a missing setting reads as off.
    EXPECT_EQ(call("is_touchid_enabled").value(), Answer(false));
    ASSERT_TRUE(call("enable_touchid").value().is_null());
    EXPECT_EQ(setting("touchid_enabled"), "true");
    EXPECT_EQ(call("is_touchid_enabled").value(), Answer(true));
    ASSERT_TRUE(call("disable_touchid").value().is_null());
    EXPECT_EQ(setting("touchid_enabled"), "false");
    EXPECT_EQ(call("is_touchid_enabled").value(), Answer(false));
    // Only the exact text "true" switches it on. Other spellings, a trailing blank, "1" and the
    // empty text read as off, so a damaged value cannot enable the switch.
    for (const char* stored : {"TRUE", "True", "true ", "1", ""}) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, mf::SETTING_TOUCHID_ENABLED, stored));
        EXPECT_EQ(call("is_touchid_enabled").value(), Answer(false)) << '"' << stored << '"';
    }
}

TEST_F(PinSettingsTest, ConcealBytesReadsTheSetting) {
    EXPECT_EQ(call("get_conceal_bytes").value(), Answer(4096));
    // Neither value is a level that `set_conceal_bytes` takes or both are not: -1 is refused there
    // and 65536 accepted, yet reading returns either as stored. The dump also shows that the
    // answer is a number, since a string would carry quotes.
    for (const char* stored : {"-1", "65536"}) {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, mf::SETTING_CONCEAL_BYTES, stored));
        EXPECT_EQ(call("get_conceal_bytes").value().dump(), stored);
    }
    auto m = manifest();
    // A text that is not a whole number is not read as 8 up to the point; the default of 4096
    // takes its place.
    ASSERT_TRUE(mf::set_setting(m, mf::SETTING_CONCEAL_BYTES, "8.0"));
    EXPECT_EQ(call("get_conceal_bytes").value(), Answer(4096));
}

TEST_F(PinSettingsTest, SetConceaBytesChecksFoldersBeforeTheLevel) {
    struct Case {
        std::vector<const char*> statuses;
        std::int64_t bytes;
        const char* error;  // null: accepted
    };
    // The first case is wrong in both ways, a locked folder and the level 123, and must get the
    // folder error. The list also fixes which statuses block a change: "locked", "locking" and
    // "partial_failure" do, "unlocking" and "recovery_required" do not.
    const Case cases[] = {
        {{"locked"}, 123, "Unlock all folders before changing concealment level"},
        {{"unlocked", "locking"}, 8, "Unlock all folders before changing concealment level"},
        {{"partial_failure"}, 8, "Unlock all folders before changing concealment level"},
        {{"unlocking"}, 4096, nullptr},
        {{"recovery_required", "unlocked"}, 8, nullptr},
        {{}, 65536, nullptr},
        {{}, -1, "Invalid concealment level: -1. Use 8, 4096, or 65536."},
        {{"unlocked"}, 4097, "Invalid concealment level: 4097. Use 8, 4096, or 65536."},
        {{}, 0, "Invalid concealment level: 0. Use 8, 4096, or 65536."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A new manifest starts at 4096, which is the value a refused change is compared with at
        // the end of the round.
        fs::remove_all(data_dir());
        int n = 0;
        for (const char* status : c.statuses)
            add_folder(m_tmp / ("f" + std::to_string(n++)), status);
        auto r = call("set_conceal_bytes", {{"bytes", c.bytes}});
        auto m = manifest();
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(mf::read_conceal_bytes(m), c.bytes);
        } else {
            EXPECT_EQ(error_of(r), c.error);
            EXPECT_EQ(mf::read_conceal_bytes(m), 4096);
        }
    }
}

TEST_F(PinSettingsTest, ConcealEstimateWithoutFoldersIsZeroInMemberOrder) {
    // Comparing the dumped text fixes the order of the members, which is not alphabetical, so the
    // answer type must keep the order of insertion. It also fixes the seconds as a floating-point
    // 0.0.
    EXPECT_EQ(call("get_conceal_estimate", {{"bytes", 4096}}).value().dump(),
              R"({"total_files":0,"total_bytes":0,"io_bytes":0,"estimated_seconds":0.0})");
}

TEST_F(PinSettingsTest, ConcealEstimateCountsFilesButNotLinksOrWhatTheyReach) {
    // Ten files at several depths, plus things that must not count.
    const auto root = m_tmp.make_dir("photos");
    // The loops make 4 + 3 + 3 = 10 files. The last three are empty and still count, as the
    // estimate goes by files and not by their size.
    for (int i = 0; i < 4; ++i)
        m_tmp.write_file("photos/top" + std::to_string(i), "x");
    for (int i = 0; i < 3; ++i)
        m_tmp.write_file("photos/a/b/deep" + std::to_string(i), "yy");
    for (int i = 0; i < 3; ++i)
        m_tmp.write_file("photos/c/mid" + std::to_string(i), "");
    m_tmp.make_dir("photos/empty");
    m_tmp.write_file("elsewhere/outside1", "o");
    m_tmp.write_file("elsewhere/outside2", "o");
    // Following this link would add the two outside files and give 12. The link to a file and the
    // dangling one below must not count as files either.
    fs::create_directory_symlink(m_tmp / "elsewhere", root / "link_to_dir");
    fs::create_symlink(m_tmp / "elsewhere/outside1", root / "link_to_file");
    fs::create_symlink(m_tmp / "missing", root / "a/dangling");
    add_folder(root, "unlocked");
    add_folder(m_tmp / "gone", "unlocked");  // path does not exist: skipped

    struct Case {
        std::int64_t bytes;
        const char* expected;
    };
    // `io_bytes` is the file count times the level: 10 × 4096 = 40960. A negative level counts as
    // 0, and 123 is estimated although it could not be set. `total_bytes` stays 0 even though some
    // files have content.
    const Case cases[] = {
        {4096, R"({"total_files":10,"total_bytes":0,"io_bytes":40960})"},
        {-5, R"({"total_files":10,"total_bytes":0,"io_bytes":0})"},
        {0, R"({"total_files":10,"total_bytes":0,"io_bytes":0})"},
        {123, R"({"total_files":10,"total_bytes":0,"io_bytes":1230})"},
    };
    for (const auto& c : cases) {
        auto r = call("get_conceal_estimate", {{"bytes", c.bytes}}).value();
        ASSERT_TRUE(r.contains("estimated_seconds")) << c.bytes;
        // The seconds depend on the lock speed, which the next test covers, so only the remaining
        // members are compared as text.
        r.erase("estimated_seconds");
        EXPECT_EQ(r.dump(), c.expected) << c.bytes;
    }
}

TEST_F(PinSettingsTest, ConcealEstimateTakesTheMachinesLockSpeedAndTheLevelsBytes) {
    for (int i = 0; i < 20; ++i)
        m_tmp.write_file("docs/f" + std::to_string(i), "x");
    add_folder(m_tmp / "docs");
    auto seconds = [&](std::int64_t bytes) {
        return call("get_conceal_estimate", {{"bytes", bytes}}).value()["estimated_seconds"].get<double>();
    };
    // Before any lock was timed: the default speed.
    const auto& d = core::encode::DEFAULT_LOCK_SPEED;
    // The estimate adds a cost per file to a cost per header byte: 20 files over the file rate,
    // plus 20 × level bytes over the byte rate.
    EXPECT_DOUBLE_EQ(seconds(8), 20 / d.files_per_second + 20.0 * 8 / d.bytes_per_second);
    EXPECT_DOUBLE_EQ(seconds(65536), 20 / d.files_per_second + 20.0 * 65536 / d.bytes_per_second);

    // A speed the locks stored: 10 files and 1,000 header bytes a second.
    {
        auto m = manifest();
        ASSERT_TRUE(mf::set_setting(m, core::encode::SETTING_LOCK_FILES_PER_SECOND, "10"));
        ASSERT_TRUE(mf::set_setting(m, core::encode::SETTING_LOCK_BYTES_PER_SECOND, "1000"));
    }
    // 20 files at 10 a second take 2 s. The headers add 20 × 8 / 1000 = 0.16 s, or 20 × 4096 /
    // 1000 = 81.92 s at the larger level; at level 0 only the time per file is left.
    EXPECT_DOUBLE_EQ(seconds(8), 2.0 + 0.16);
    EXPECT_DOUBLE_EQ(seconds(4096), 2.0 + 81.92);
    EXPECT_DOUBLE_EQ(seconds(0), 2.0);
}

TEST_F(PinSettingsTest, ConcealEstimateFollowsAStoredPathThatIsALinkAndCountsEveryFolder) {
    m_tmp.write_file("real/one", "1");
    m_tmp.write_file("real/sub/two", "2");
    // A link stored as the folder's own path is followed, unlike the links found inside a tree.
    // That gives two files here and one in the other folder, so 3 files and 3 × 8 = 24 bytes.
    fs::create_directory_symlink(m_tmp / "real", m_tmp / "alias");
    m_tmp.write_file("second/three", "3");
    add_folder(m_tmp / "alias", "unlocked");
    add_folder(m_tmp / "second", "locked");  // counted whatever its status
    auto r = call("get_conceal_estimate", {{"bytes", 8}}).value();
    EXPECT_EQ(r["total_files"], 3);
    EXPECT_EQ(r["io_bytes"], 24);
}

TEST_F(PinSettingsTest, ConcealEstimateIoBytesSaturatesInsteadOfWrapping) {
    // It takes three files to overflow: twice the largest signed 64-bit value is 2^64 - 2 and
    // still fits an unsigned one, three times does not.
    for (int i = 0; i < 3; ++i)
        m_tmp.write_file("big/f" + std::to_string(i), "");
    add_folder(m_tmp / "big");
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    auto r = call("get_conceal_estimate", {{"bytes", huge}}).value();
    EXPECT_EQ(r["io_bytes"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    // Just below the limit the product is exact.
    const std::int64_t third = static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 3 / 2);
    // Three times `third` is 2^63 - 2, which must come out to the last digit; going through a
    // double would round it.
    r = call("get_conceal_estimate", {{"bytes", third}}).value();
    EXPECT_EQ(r["io_bytes"].get<std::uint64_t>(), static_cast<std::uint64_t>(third) * 3u);
}

TEST_F(PinSettingsTest, EveryCommandAnswersTheManifestErrorWhenItCannotOpen) {
    // A regular file where the data directory belongs.
    fs::create_directories(data_dir().parent_path());
    // Creating or opening anything below this path now fails in the operating system, whatever the
    // user's rights. The parent folders have to be there first for the file to be written.
    m_tmp.write_file(data_dir(), "not a folder");
    // The arguments are valid ones, so that no command stops at its own checks, such as the PIN's
    // form, before it reaches the manifest.
    const std::pair<const char*, json> cases[] = {
        {"setup_pin", {{"pin", "1234"}}},       {"verify_pin", {{"pin", "1234"}}},
        {"get_stored_pin", json::object()},     {"save_settings", {{"defaultUnlockMinutes", 15}}},
        {"enable_touchid", json::object()},     {"disable_touchid", json::object()},
        {"is_touchid_enabled", json::object()}, {"get_conceal_bytes", json::object()},
        {"set_conceal_bytes", {{"bytes", 8}}},  {"get_conceal_estimate", {{"bytes", 8}}},
    };
    for (const auto& [name, args] : cases) {
        auto r = call(name, args);
        ASSERT_FALSE(r) << name;
        // Just the prefix and the presence of an error number are compared, so the test does not
        // depend on which step failed or with which number.
        EXPECT_TRUE(r.error().starts_with("IO error: ")) << name << ": " << r.error();
        EXPECT_NE(r.error().find("(os error "), std::string::npos) << name << ": " << r.error();
    }
}

}  // namespace
}  // namespace zul::testing
