/*
 * Checks the two settings kept for a PIN: the PIN itself, protected by the platform, and a check
 * value, a known text encoded with the PIN. read_pin uses the first and check_pin_canary the
 * second, so either can work while the other is missing or unreadable. Opening a manifest also
 * repairs these rows, protecting a plain PIN and filling in a missing check value, so many tests
 * write rows by hand, close the manifest and open it again.
 */
#include <gtest/gtest.h>

#include "core/codec/base64.hpp"
#include "core/codec/name_codec.hpp"
#include "core/manifest/pin.hpp"
#include "core/manifest/settings.hpp"
#include "manifest_fixture.hpp"

namespace zul::core::manifest::test {
namespace {

// Data protection that can be switched off, as when the per-user key cannot be written.
class ProtectionPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    bool protect_fails = false;
    // Only protecting can fail; values protected earlier can still be read while the switch is on.
    platform::IoResult<std::string> protect_data(const std::string& plain) override {
        if (protect_fails)
            return std::unexpected(platform::IoError::from_errno(EIO));
        return FaultPlatform::protect_data(plain);
    }
};

class PinTest : public ManifestTest {
  protected:
    // Uses the same private home as the fixture's own platform. Base members are built first, so
    // that home is in place before this one.
    ProtectionPlatform m_protection{platform::linux_platform()};
    Manifest open_p() { return open_with(m_protection); }
};

TEST_F(PinTest, StoredPinReadsBackAndIsNotKeptInClear) {
    Manifest m = open_p();
    EXPECT_EQ(read_pin(m), std::nullopt);
    EXPECT_EQ(check_pin_canary(m, "1234"), PinCheckResult::NoCheckValue);

    ASSERT_TRUE(store_pin(m, "482913"));
    EXPECT_EQ(read_pin(m), "482913");

    const auto stored = get_setting(m, SETTING_PIN).value();
    EXPECT_NE(stored, "482913");
    EXPECT_EQ(stored.find("482913"), std::string::npos);
    EXPECT_GT(stored.size(), 6u);
    EXPECT_TRUE(codec::base64_standard_decode(stored)) << stored;

    const auto canary = get_setting(m, SETTING_PIN_CANARY).value();
    EXPECT_EQ(canary.size(), 8u);
    // The right PIN turns the check value back into the known text, so a typed PIN can be checked
    // without unprotecting the stored one.
    EXPECT_EQ(codec::decode_name(canary, "482913").value(), PIN_CHECK_PLAINTEXT);

    EXPECT_EQ(check_pin_canary(m, "482913"), PinCheckResult::Match);
    EXPECT_EQ(check_pin_canary(m, "482914"), PinCheckResult::Mismatch);
    EXPECT_EQ(check_pin_canary(m, ""), PinCheckResult::Mismatch);

    // A reopen keeps both values as they are.
    Manifest again = open_p();
    EXPECT_EQ(get_setting(again, SETTING_PIN), stored);
    EXPECT_EQ(get_setting(again, SETTING_PIN_CANARY), canary);
    EXPECT_EQ(read_pin(again), "482913");

    // With no check value even a wrong PIN gives NoCheckValue, so callers can tell "cannot say"
    // from "wrong".
    ASSERT_TRUE(delete_setting(again, SETTING_PIN_CANARY));
    EXPECT_EQ(check_pin_canary(again, "000000"), PinCheckResult::NoCheckValue);
}

TEST_F(PinTest, CheckValueThatIsNotAnEncodedNameIsAMismatch) {
    Manifest m = open_p();
    // A damaged check value is answered as a mismatch, not as an error or as NoCheckValue, even if
    // the PIN typed is the right one.
    for (std::string_view bad : {"not.base64", "abcdefghi", "QQ=="}) {
        ASSERT_TRUE(set_setting(m, SETTING_PIN_CANARY, bad));
        EXPECT_EQ(check_pin_canary(m, "1234"), PinCheckResult::Mismatch) << bad;
    }
    // Decodes to valid text that is not the check text.
    ASSERT_TRUE(set_setting(m, SETTING_PIN_CANARY, codec::encode_name("OTHER!", "1234")));
    EXPECT_EQ(check_pin_canary(m, "1234"), PinCheckResult::Mismatch);
}

TEST_F(PinTest, LegacyPlainPinIsProtectedAndGainsItsCheckValueAtTheNextOpen) {
    {
        Manifest m = open_p();
        // Written straight into the settings, past store_pin, so it is neither protected nor given
        // a check value. Both happen only at an open, hence the scope that closes this manifest
        // first.
        ASSERT_TRUE(set_setting(m, SETTING_PIN, "1234"));
        EXPECT_EQ(read_pin(m), "1234");
    }
    Manifest m = open_p();
    const auto stored = get_setting(m, SETTING_PIN).value();
    EXPECT_NE(stored, "1234");
    // The plain form is what marks a PIN as still unprotected, so a protected value must not match
    // it or it would be taken for a plain PIN.
    EXPECT_FALSE(PIN_PLAIN_FORM.matches(stored));
    EXPECT_EQ(read_pin(m), "1234");
    EXPECT_EQ(check_pin_canary(m, "1234"), PinCheckResult::Match);
}

TEST_F(PinTest, PlainPinStaysReadableWhenProtectionFails) {
    {
        Manifest m = open_p();
        ASSERT_TRUE(set_setting(m, SETTING_PIN, "987654"));
    }
    m_protection.protect_fails = true;
    Manifest m = open_p();
    EXPECT_EQ(get_setting(m, SETTING_PIN), "987654");
    EXPECT_EQ(read_pin(m), "987654");
    // Making the check value needs the PIN but no data protection, so it is filled in even though
    // the PIN stays plain.
    EXPECT_EQ(check_pin_canary(m, "987654"), PinCheckResult::Match);

    // store_pin stops at the failed protection and writes nothing.
    auto r = store_pin(m, "1111");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(r.error().to_string(), "IO error: Input/output error (os error 5)");
    // Both rows must stay a pair. Had the check value been written before the failure, "1111"
    // would match while read_pin still gave 987654.
    EXPECT_EQ(get_setting(m, SETTING_PIN), "987654");
    EXPECT_EQ(check_pin_canary(m, "987654"), PinCheckResult::Match);
    EXPECT_FALSE(protect_pin(m_protection, "1111"));
}

TEST_F(PinTest, FailedCheckValueBackFillDoesNotFailTheOpen) {
    {
        Manifest m = open_p();
        ASSERT_TRUE(store_pin(m, "2468"));
        ASSERT_TRUE(delete_setting(m, SETTING_PIN_CANARY));
        // The trigger is part of the database, so it is still there at the next open. It refuses
        // only the check value's key and lets other settings through.
        exec(m,
             "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'pin_canary' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    Manifest m = open_p();
    EXPECT_EQ(get_setting(m, SETTING_PIN_CANARY), std::nullopt);
    EXPECT_EQ(read_pin(m), "2468");

    // The back-fill is tried again at each open that finds the value missing, so it succeeds once
    // the obstacle is gone.
    exec(m, "DROP TRIGGER refuse");
    Manifest again = open_p();
    EXPECT_EQ(check_pin_canary(again, "2468"), PinCheckResult::Match);
}

TEST_F(PinTest, PinProtectedForAnotherUserReadsAsNoPin) {
    {
        Manifest m = open_p();
        ASSERT_TRUE(store_pin(m, "1357"));
    }
    // Another account has another key: point the per-user configuration somewhere else.
    testing::ScopedEnv other_user("XDG_CONFIG_HOME", (m_tmp / "other-config").string());
    Manifest m = open_p();
    // A blob that cannot be unprotected counts as no PIN, not as an error, and the open leaves the
    // check value alone.
    EXPECT_EQ(read_pin(m), std::nullopt);
    // The check value survives, so the old PIN can still be recognised.
    EXPECT_EQ(check_pin_canary(m, "1357"), PinCheckResult::Match);
}

TEST_F(PinTest, MalformedStoredValuesReadAsNoPin) {
    Manifest m = open_p();
    // A genuine blob, so that the two cases built from it differ from a readable value only by
    // their ending. Cutting four characters removes one whole base64 group: the rest still
    // decodes, but the blob is incomplete.
    const auto blob = protect_pin(m_protection, "1234").value();
    const std::vector<std::string> cases = {
        "not base64!",
        "12345678",  // digits but too long for the plain form; decodes, but is no blob
        "123",       // too short for the plain form
        blob + "=",  // padding that is not canonical
        blob.substr(0, blob.size() - 4),
        "",
    };
    for (const auto& value : cases) {
        ASSERT_TRUE(set_setting(m, SETTING_PIN, value));
        EXPECT_EQ(read_pin(m), std::nullopt) << value;
    }
    // A blob whose content is not UTF-8 text.
    ASSERT_TRUE(set_setting(m, SETTING_PIN, protect_pin(m_protection, "\xff\xfe").value()));
    // Unprotecting works here; it is the result that is refused, as the bytes ff and fe never
    // occur in UTF-8.
    EXPECT_EQ(read_pin(m), std::nullopt);
}

// The whole value has to match, so "1234567" fails although it contains six digits in a row. The
// last case is four digits to Unicode but eight bytes in UTF-8, none of them an ASCII digit.
TEST(PinPlainForm, IsFourToSixAsciiDigits) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1234", true},
        {"123456", true},
        {"00000", true},
        {"123", false},
        {"1234567", false},
        {"12a4", false},
        {"", false},
        {" 1234", false},
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", false},  // Arabic-Indic digits
    };
    for (const auto& [value, plain] : cases)
        EXPECT_EQ(PIN_PLAIN_FORM.matches(value), plain) << value;
}

}  // namespace
}  // namespace zul::core::manifest::test
