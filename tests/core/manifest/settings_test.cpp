/*
 * Checks the manifest's settings store at two levels: raw text kept by key, and the typed readers
 * for the conceal level and the default unlock time, with the conceal level's typed writer. Text
 * goes in through set_setting and comes back through a typed reader, so parsing is tested apart
 * from that writer. The rule being held is that a typed reader answers text that is absent,
 * malformed or out of range with its default, while writes and deletes report a failure.
 */
#include <gtest/gtest.h>

#include "core/manifest/settings.hpp"
#include "manifest_fixture.hpp"

namespace zul::core::manifest::test {
namespace {

class SettingsTest : public ManifestTest {
  protected:
    void SetUp() override { m_manifest.emplace(open()); }
    Manifest& m() { return *m_manifest; }
    // Filled by SetUp from open(). m() dereferences it unchecked, so it may be called only once
    // SetUp has run.
    std::optional<Manifest> m_manifest;
};

TEST_F(SettingsTest, GetSetDelete) {
    EXPECT_EQ(get_setting(m(), "touchid_enabled"), std::nullopt);
    ASSERT_TRUE(set_setting(m(), "touchid_enabled", "true"));
    EXPECT_EQ(get_setting(m(), "touchid_enabled"), "true");
    ASSERT_TRUE(set_setting(m(), "touchid_enabled", "false"));
    EXPECT_EQ(get_setting(m(), "touchid_enabled"), "false");
    ASSERT_TRUE(set_setting(m(), "empty", ""));
    EXPECT_EQ(get_setting(m(), "empty"), "");

    ASSERT_TRUE(delete_setting(m(), "touchid_enabled"));
    EXPECT_EQ(get_setting(m(), "touchid_enabled"), std::nullopt);
    // Deleting a key that was never stored succeeds, so a caller need not look for it first.
    EXPECT_TRUE(delete_setting(m(), "never_written"));
}

TEST_F(SettingsTest, UnreadableTableCountsAsAbsentAndWritesFail) {
    // With the table gone SQLite refuses each statement on it: reads turn that into "absent" or
    // the default, writes hand the error on.
    exec(m(), "DROP TABLE settings");
    EXPECT_EQ(get_setting(m(), "conceal_bytes"), std::nullopt);
    EXPECT_EQ(read_conceal_bytes(m()), DEFAULT_CONCEAL_BYTES);
    EXPECT_EQ(read_default_unlock_minutes(m()), DEFAULT_UNLOCK_MINUTES);

    auto w = set_setting(m(), "conceal_bytes", "8");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "SQLite error: no such table: settings");
    EXPECT_FALSE(delete_setting(m(), "conceal_bytes"));
    EXPECT_FALSE(write_conceal_bytes(m(), 8));
}

TEST_F(SettingsTest, ConcealBytesParsesWholeSigned64BitDecimals) {
    // The default, 4096, marks a refusal. 9223372036854775808 is one above INT64_MAX, so it gives
    // 4096 instead of wrapping or being clamped. One sign and leading zeros are accepted ("007"
    // gives 7); a space, a second sign or a fraction refuses the whole text.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"+4096", 4096},
        {"-1", -1},
        {"65536", 65536},
        {"8", 8},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 4096},
        {"-9223372036854775809", 4096},
        {"12345678901234567890", 4096},
        {" 8", 4096},
        {"8 ", 4096},
        {"8.0", 4096},
        {"", 4096},
        {"+", 4096},
        {"-", 4096},
        {"+-8", 4096},
        {"0x10", 4096},
    };
    for (const auto& [text, value] : cases) {
        ASSERT_TRUE(set_setting(m(), SETTING_CONCEAL_BYTES, text));
        EXPECT_EQ(read_conceal_bytes(m()), value) << "'" << text << "'";
    }
    ASSERT_TRUE(delete_setting(m(), SETTING_CONCEAL_BYTES));
    EXPECT_EQ(read_conceal_bytes(m()), 4096);

    // Negative levels are legal values: the writer stores -1 as it is.
    ASSERT_TRUE(write_conceal_bytes(m(), -1));
    EXPECT_EQ(get_setting(m(), SETTING_CONCEAL_BYTES), "-1");
    ASSERT_TRUE(write_conceal_bytes(m(), 65536));
    EXPECT_EQ(get_setting(m(), SETTING_CONCEAL_BYTES), "65536");
}

TEST_F(SettingsTest, DefaultUnlockMinutesParsesWholeUnsigned32BitDecimals) {
    // Unlike the signed reader, this one refuses a minus sign even before zero: "-0" gives 120
    // here but 0 there. Zero itself is kept, not replaced by the default, and 4294967295 is the
    // last value before overflow gives 120.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"-5", 120},         {"+15", 15},  {"0", 0},         {"4294967295", 4294967295u},
        {"4294967296", 120}, {"", 120},    {"+", 120},       {"-0", 120},
        {"60 ", 120},        {"1e3", 120}, {"10080", 10080},
    };
    for (const auto& [text, value] : cases) {
        ASSERT_TRUE(set_setting(m(), SETTING_DEFAULT_UNLOCK_MINUTES, text));
        EXPECT_EQ(read_default_unlock_minutes(m()), value) << "'" << text << "'";
    }
    ASSERT_TRUE(delete_setting(m(), SETTING_DEFAULT_UNLOCK_MINUTES));
    EXPECT_EQ(read_default_unlock_minutes(m()), 120u);
}

}  // namespace
}  // namespace zul::core::manifest::test
