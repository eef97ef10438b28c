#pragma once
// The `settings` key-value table (every value is text) and the typed readers of its numeric settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/error.hpp"
#include "core/manifest/manifest.hpp"

namespace zul::core::manifest {

inline constexpr std::string_view SETTING_PIN = "pin";
inline constexpr std::string_view SETTING_PIN_CANARY = "pin_canary";
inline constexpr std::string_view SETTING_CONCEAL_BYTES = "conceal_bytes";
inline constexpr std::string_view SETTING_DEFAULT_UNLOCK_MINUTES = "default_unlock_minutes";
inline constexpr std::string_view SETTING_TOUCHID_ENABLED = "touchid_enabled";
inline constexpr std::string_view SETTING_PENDING_BATCH_OP = "pending_batch_op";
inline constexpr std::string_view SETTING_WATCHDOG_CLEANUP_DONE = "watchdog_cleanup_done";

inline constexpr std::int64_t DEFAULT_CONCEAL_BYTES = 4096;
inline constexpr std::int64_t THOROUGH_CONCEAL_BYTES = 65536;

// A concealment level the user can choose: the bytes inverted at the start of each file, and the name the
// settings show for it.
struct ConcealLevel {
    std::string_view name;
    std::int64_t bytes;
};
// Every level, from the least concealed to the most; the default is the middle one.
inline constexpr ConcealLevel CONCEAL_LEVELS[] = {
    {"Fast", 8}, {"Standard", DEFAULT_CONCEAL_BYTES}, {"Thorough", THOROUGH_CONCEAL_BYTES}};
inline constexpr std::uint32_t DEFAULT_UNLOCK_MINUTES = 120;

// The setting's value, or nothing when it is missing or cannot be read; never fails.
std::optional<std::string> get_setting(Manifest& manifest, std::string_view key);
// Writes (inserting or replacing) a setting.
ManifestResult<void> set_setting(Manifest& manifest, std::string_view key, std::string_view value);
// Removes a setting; a missing key is no error.
ManifestResult<void> delete_setting(Manifest& manifest, std::string_view key);

// A whole signed 64-bit decimal ("+" or "-" allowed before the digits), as the numeric settings are stored;
// nothing for any other text (blanks, other characters, out of range).
std::optional<std::int64_t> parse_i64(std::string_view text);
// A whole unsigned 32-bit decimal ("+" allowed before the digits); nothing for any other text.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The stored header-flip length, DEFAULT_CONCEAL_BYTES when missing or not a whole signed 64-bit decimal.
std::int64_t read_conceal_bytes(Manifest& manifest);
// Writes the header-flip length as decimal text.
ManifestResult<void> write_conceal_bytes(Manifest& manifest, std::int64_t conceal_bytes);
// The default unlock minutes, DEFAULT_UNLOCK_MINUTES when missing or not a whole unsigned 32-bit decimal.
std::uint32_t read_default_unlock_minutes(Manifest& manifest);

}  // namespace zul::core::manifest
