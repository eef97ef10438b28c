#pragma once
// The stored PIN (setting `pin`, protected for this user) and its check value (setting `pin_canary`).
// `read_pin` is the only way to obtain the stored PIN.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/error.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/platform.hpp"

namespace zul::core::manifest {

// The text encoded with the PIN as the check value.  Existing manifests hold it encoded: never change it.
inline constexpr std::string_view PIN_CHECK_PLAINTEXT = "ZULPIN";

// The legacy plain form of a stored PIN: 4 to 6 characters, all ASCII digits.
struct PinPlainForm {
    std::size_t min_len;
    std::size_t max_len;
    constexpr bool matches(std::string_view value) const {
        if (value.size() < min_len || value.size() > max_len)
            return false;
        for (char c : value) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }
};
inline constexpr PinPlainForm PIN_PLAIN_FORM{4, 6};

enum class PinCheckResult { Mismatch = 0, Match = 1, NoCheckValue = 2 };

// The PIN protected for this user, as standard base64 text; an Io error when protection fails.
ManifestResult<std::string> protect_pin(platform::Platform& platform, std::string_view pin);
// Stores the protected PIN and then its check value; the first failing step's error, nothing after it.
ManifestResult<void> store_pin(Manifest& manifest, std::string_view pin);
// The stored PIN, or nothing when none is stored or it cannot be read (not base64, protected for another
// user or key, not UTF-8); a legacy plain value is returned as it is.
std::optional<std::string> read_pin(Manifest& manifest);
// Match or Mismatch of `pin` against the check value; NoCheckValue when none can be read.  Only Mismatch
// means a wrong PIN.
PinCheckResult check_pin_canary(Manifest& manifest, std::string_view pin);
// Back-fills a missing check value and protects a legacy plain PIN; every failure is ignored.
void upkeep_stored_pin(Manifest& manifest);

}  // namespace zul::core::manifest
