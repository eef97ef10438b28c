/*
 * Reads and writes settings as text, with strict decimal parsing on top for the numeric ones.
 * Reads turn a failure into "nothing", which the typed readers replace with their default, while
 * writes hand the database's error to the caller.
 */
#include "core/manifest/settings.hpp"

#include <limits>

#include "core/codec/utf8.hpp"
#include "platform/try.hpp"

namespace zul::core::manifest {
namespace {

constexpr std::string_view GET_SETTING_SQL = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view SET_SETTING_SQL = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";
constexpr std::string_view DELETE_SETTING_SQL = "DELETE FROM settings WHERE key = ?1";

// The magnitude of an all-digit text, or nothing when it is empty, has another character or passes `max`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t max) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Asks whether value * 10 + d would pass `max` without computing it, as the product could
        // wrap. With max 4294967295 and value 429496729, the digit 5 gives a limit of 429496729
        // and is taken; the digit 6 gives 429496728 and is refused. `max` must be at least 9, or
        // max - d would wrap.
        if (value > (max - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // One sign is removed at most: "+-5" leaves "-5", which parse_digits refuses, and a lone
        // "-" leaves an empty text, refused as well.
        text.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted after "-" but not
    // without it.
    auto magnitude = parse_digits(text, negative ? max + 1 : max);
    if (!magnitude)
        return std::nullopt;
    if (negative)
        return static_cast<std::int64_t>(0 - *magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    auto value = parse_digits(text, std::numeric_limits<std::uint32_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> get_setting(Manifest& manifest, std::string_view key) {
    auto stmt = manifest.connection().prepare(GET_SETTING_SQL);
    if (!stmt || !stmt->bind(1, key))
        return std::nullopt;
    auto row = stmt->step();
    // Three cases end here: the step failed, no row has the key, or the value is not stored as
    // text.
    if (!row || !*row || stmt->column_type(0) != ColumnType::Text)
        return std::nullopt;
    std::string value = stmt->column_text(0);
    if (!codec::check_utf8(value))
        return std::nullopt;
    return value;
}

ManifestResult<void> set_setting(Manifest& manifest, std::string_view key, std::string_view value) {
    ZUL_TRY(manifest.connection().execute(SET_SETTING_SQL, {key, value}));
    return {};
}

ManifestResult<void> delete_setting(Manifest& manifest, std::string_view key) {
    ZUL_TRY(manifest.connection().execute(DELETE_SETTING_SQL, {key}));
    return {};
}

std::int64_t read_conceal_bytes(Manifest& manifest) {
    auto value = get_setting(manifest, SETTING_CONCEAL_BYTES);
    if (!value)
        return DEFAULT_CONCEAL_BYTES;
    // Only the form is checked, so a stored "0" or "-5" is returned as that number, not as the
    // default.
    return parse_i64(*value).value_or(DEFAULT_CONCEAL_BYTES);
}

ManifestResult<void> write_conceal_bytes(Manifest& manifest, std::int64_t conceal_bytes) {
    return set_setting(manifest, SETTING_CONCEAL_BYTES, std::to_string(conceal_bytes));
}

std::uint32_t read_default_unlock_minutes(Manifest& manifest) {
    auto value = get_setting(manifest, SETTING_DEFAULT_UNLOCK_MINUTES);
    if (!value)
        return DEFAULT_UNLOCK_MINUTES;
    return parse_u32(*value).value_or(DEFAULT_UNLOCK_MINUTES);
}

}  // namespace zul::core::manifest
