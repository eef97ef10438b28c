/*
 * Keeps the PIN as a protected blob in base64, beside a known text encoded with that PIN, so that
 * a PIN can be checked without unprotecting the stored one. Storing goes from protection to base64
 * to the settings table, and reading goes the same way back. The upkeep needs the settings table
 * to exist, so it runs after the schema is in place.
 */
#include "core/manifest/pin.hpp"

#include "core/codec/base64.hpp"
#include "core/codec/name_codec.hpp"
#include "core/codec/utf8.hpp"
#include "core/manifest/settings.hpp"
#include "platform/try.hpp"

namespace zul::core::manifest {

ManifestResult<std::string> protect_pin(platform::Platform& platform, std::string_view pin) {
    const std::string blob = ZUL_TRY(platform.protect_data(std::string(pin)));
    return codec::base64_standard_encode(blob);
}

ManifestResult<void> store_pin(Manifest& manifest, std::string_view pin) {
    const std::string protected_pin = ZUL_TRY(protect_pin(manifest.platform(), pin));
    ZUL_TRY(set_setting(manifest, SETTING_PIN, protected_pin));
    return set_setting(manifest, SETTING_PIN_CANARY, codec::encode_name(PIN_CHECK_PLAINTEXT, pin));
}

std::optional<std::string> read_pin(Manifest& manifest) {
    auto stored = get_setting(manifest, SETTING_PIN);
    if (!stored)
        return std::nullopt;
    // Tested before base64, because a plain PIN can be valid base64 too: "1234" would decode to
    // three bytes and be taken for a blob.
    if (PIN_PLAIN_FORM.matches(*stored))
        return stored;
    auto blob = codec::base64_standard_decode(*stored);
    if (!blob)
        return std::nullopt;
    // A blob protected for another user, or with a key that is gone, does not unprotect: no PIN.
    auto pin = manifest.platform().unprotect_data(*blob);
    if (!pin || !codec::check_utf8(*pin))
        return std::nullopt;
    return pin;
}

PinCheckResult check_pin_canary(Manifest& manifest, std::string_view pin) {
    auto canary = get_setting(manifest, SETTING_PIN_CANARY);
    if (!canary)
        return PinCheckResult::NoCheckValue;
    // A text that does not decode with this PIN counts as a wrong PIN, the same as one that
    // decodes to something else.
    auto decoded = codec::decode_name(*canary, pin);
    if (!decoded)
        return PinCheckResult::Mismatch;
    return *decoded == PIN_CHECK_PLAINTEXT ? PinCheckResult::Match : PinCheckResult::Mismatch;
}

void upkeep_stored_pin(Manifest& manifest) {
    // read_pin accepts both stored forms, so the check value can be filled in whether or not the
    // PIN is protected yet.
    if (auto pin = read_pin(manifest); pin && !get_setting(manifest, SETTING_PIN_CANARY)) {
        (void)set_setting(manifest, SETTING_PIN_CANARY, codec::encode_name(PIN_CHECK_PLAINTEXT, *pin));
    }
    if (auto stored = get_setting(manifest, SETTING_PIN); stored && PIN_PLAIN_FORM.matches(*stored)) {
        // When protecting or writing fails the plain value stays, and read_pin still reads it.
        if (auto protected_pin = protect_pin(manifest.platform(), *stored)) {
            (void)set_setting(manifest, SETTING_PIN, *protected_pin);
        }
    }
}

}  // namespace zul::core::manifest
