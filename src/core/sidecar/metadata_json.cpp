/*
 * Turns a recovery record into JSON text and back. Writing builds an ordered JSON object and dumps
 * it on one line. Reading uses a hand-written parser that walks the text once with a single
 * cursor, accepts the record as an object or as an array of its members in order, and stops at the
 * first error with its line and column. Both forms end in the same member reader, so a value obeys
 * the same type and range rules in either. The helpers share the cursor: each starts at the first
 * byte of its value and, on success, leaves the cursor just behind it, except that maps and
 * sequences are only named, not consumed, when described for an error.
 */
#include "core/sidecar/metadata_json.hpp"
#include "core/codec/utf8.hpp"
#include "platform/json_optional.hpp"
#include "platform/try.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace zul::core::sidecar {

namespace {

using nlohmann::ordered_json;

// The members in the order of the record, which is also the order of the array form.
enum Member : int {
    // The values index the two tables below and the `seen` flags, and serve as positions in the
    // array form, so reordering them changes which arrays can be read.
    VERSION,
    CANARY,
    ORIGINAL_PATH,
    DISPLAY_NAME,
    INODE,
    LOCKED_CONCEAL_BYTES,
    LOCKED_AT,
    LOCKED_FILE_COUNT,
    LOCKED_DIR_COUNT,
    LOCKED_TOTAL_BYTES,
    // Must stay last: its value, 10, sizes the tables. The array errors spell out "10 elements" as
    // text, so a new member means changing those as well.
    MEMBER_COUNT,
};

// Must follow the order of Member, since the position of a name is its member number.
constexpr std::array<std::string_view, MEMBER_COUNT> MEMBER_NAMES = {
    "version",
    "canary",
    "original_path",
    "display_name",
    "inode",
    "locked_conceal_bytes",
    "locked_at",
    "locked_file_count",
    "locked_dir_count",
    "locked_total_bytes",
};

// Only the object form consults this table; the array form needs all ten positions filled. A
// missing optional member is no error and leaves the record's field as it was.
constexpr std::array<bool, MEMBER_COUNT> MEMBER_REQUIRED = {true, false, true,  true,  false,
                                                            true, true,  false, false, false};

// Nested values of unknown members are skipped recursively; this bounds the recursion on hostile input.
constexpr int MAX_DEPTH = 128;

using Fail = std::unexpected<std::string>;

// A strict reader of exactly one RecoveryMetadata value.  The recovery file may have been decoded with a
// wrong key, so every byte is suspect: nothing is trusted before it has been checked.
class MetadataReader {
  public:
    // Keeps a view, not a copy, so the text must outlive the reader.
    explicit MetadataReader(std::string_view text) : m_text(text) {}

    // Good for one call per reader, because the cursor is not set back to the start.
    std::expected<RecoveryMetadata, std::string> parse() {
        skip_ws();
        if (eof())
            return Fail(located("EOF while parsing a value"));
        RecoveryMetadata record;
        // Both numbers belong to required members, so a successful parse has overwritten these
        // zeros.
        record.version = 0;
        record.locked_conceal_bytes = 0;
        if (peek() == '{') {
            ZUL_TRY(parse_object(record));
        } else if (peek() == '[') {
            ZUL_TRY(parse_array(record));
        } else {
            // Describing a scalar moves the cursor behind it, so the text `true` is reported at
            // column 5, not 1.
            const std::string what = ZUL_TRY(describe_value());
            return Fail(located(fmt::format("invalid type: {}, expected struct RecoveryMetadata", what)));
        }
        skip_ws();
        // Only whitespace may follow the record; a second value or stray bytes make the whole text
        // invalid.
        if (!eof())
            return Fail(located("trailing characters"));
        return record;
    }

  private:
    bool eof() const { return m_pos >= m_text.size(); }
    // Does no bounds check, so callers must test eof() first.
    char peek() const { return m_text[m_pos]; }

    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_pos;
    }

    // `message` followed by the line and column (both from 1) of the current position.
    std::string located(std::string_view message) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        const std::size_t end = std::min(m_pos, m_text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return fmt::format("{} at line {} column {}", message, line, end - line_start + 1);
    }

    std::expected<void, std::string> parse_object(RecoveryMetadata& record) {
        ++m_pos;  // '{'
        std::array<bool, MEMBER_COUNT> seen{};
        skip_ws();
        if (!eof() && peek() == '}') {
            ++m_pos;
        } else {
            for (;;) {
                skip_ws();
                if (eof())
                    return Fail(located("EOF while parsing an object"));
                if (peek() != '"')
                    return Fail(located("key must be a string"));
                const std::string key = ZUL_TRY(parse_string());
                skip_ws();
                if (eof())
                    return Fail(located("EOF while parsing an object"));
                if (peek() != ':')
                    return Fail(located("expected `:`"));
                ++m_pos;
                skip_ws();
                int member = -1;
                for (int i = 0; i < MEMBER_COUNT; ++i) {
                    if (MEMBER_NAMES[i] == key)
                        member = i;
                }
                // An unknown member is tolerated, but its value must still be well-formed JSON.
                // Its name is not remembered, so unknown names may repeat.
                if (member < 0) {
                    ZUL_TRY(skip_value(0));
                } else {
                    // Refused before the second value is read, so a repeated member can never
                    // replace the first one.
                    if (seen[member])
                        return Fail(located(fmt::format("duplicate field `{}`", key)));
                    seen[member] = true;
                    ZUL_TRY(parse_member(member, record));
                }
                skip_ws();
                if (eof())
                    return Fail(located("EOF while parsing an object"));
                if (peek() == ',') {
                    ++m_pos;
                    skip_ws();
                    // Without this check the next round would refuse the brace as well, but with
                    // the less helpful "key must be a string".
                    if (!eof() && peek() == '}')
                        return Fail(located("trailing comma"));
                    continue;
                }
                if (peek() == '}') {
                    ++m_pos;
                    break;
                }
                return Fail(located("expected `,` or `}`"));
            }
        }
        for (int i = 0; i < MEMBER_COUNT; ++i) {
            if (MEMBER_REQUIRED[i] && !seen[i]) {
                return Fail(located(fmt::format("missing field `{}`", MEMBER_NAMES[i])));
            }
        }
        return {};
    }

    std::expected<void, std::string> parse_array(RecoveryMetadata& record) {
        ++m_pos;  // '['
        for (int i = 0; i < MEMBER_COUNT; ++i) {
            skip_ws();
            if (eof())
                return Fail(located("EOF while parsing a list"));
            // At i = 0 the array is empty and has length 0. At a later i this point is reached
            // only after a comma, so the bracket means a trailing comma.
            if (peek() == ']') {
                if (i > 0)
                    return Fail(located("trailing comma"));
                ++m_pos;
                return Fail(located(
                    fmt::format("invalid length {}, expected struct RecoveryMetadata with 10 elements", i)));
            }
            ZUL_TRY(parse_member(i, record));
            skip_ws();
            if (eof())
                return Fail(located("EOF while parsing a list"));
            if (peek() == ']') {
                ++m_pos;
                // i counts from 0 and its member has just been read, hence i + 1: `[1,"x"]` is
                // reported as length 2.
                if (i + 1 < MEMBER_COUNT) {
                    return Fail(located(fmt::format(
                        "invalid length {}, expected struct RecoveryMetadata with 10 elements", i + 1)));
                }
                return {};
            }
            if (peek() != ',')
                return Fail(located("expected `,` or `]`"));
            ++m_pos;
        }
        // Reached when a comma follows the tenth member, whatever comes after that comma.
        return Fail(located("trailing elements: expected struct RecoveryMetadata with 10 elements"));
    }

    // Expects the cursor on the first byte of the value, with whitespace already skipped by the
    // caller.
    std::expected<void, std::string> parse_member(int member, RecoveryMetadata& record) {
        switch (member) {
            case VERSION:
                record.version = ZUL_TRY(parse_integer<std::uint32_t>("u32"));
                return {};
            case CANARY:
                return read_text(record.canary);
            case ORIGINAL_PATH:
                return read_text(record.original_path);
            case DISPLAY_NAME:
                return read_text(record.display_name);
            case INODE:
                return read_optional(record.inode);
            case LOCKED_CONCEAL_BYTES:
                record.locked_conceal_bytes = ZUL_TRY(parse_integer<std::int64_t>("i64"));
                return {};
            case LOCKED_AT:
                return read_text(record.locked_at);
            case LOCKED_FILE_COUNT:
                return read_optional(record.locked_file_count);
            case LOCKED_DIR_COUNT:
                return read_optional(record.locked_dir_count);
            case LOCKED_TOTAL_BYTES:
                return read_optional(record.locked_total_bytes);
            // Both callers pass numbers from 0 to MEMBER_COUNT - 1, so this is met only if a
            // Member value is added without a case.
            default:
                return Fail(located("unknown member"));
        }
    }

    std::expected<void, std::string> read_text(std::string& out) {
        if (eof())
            return Fail(located("EOF while parsing a value"));
        if (peek() != '"')
            return type_error("a string");
        out = ZUL_TRY(parse_string());
        return {};
    }

    std::expected<void, std::string> read_optional(std::optional<std::int64_t>& out) {
        if (eof())
            return Fail(located("EOF while parsing a value"));
        // The first letter decides: anything starting with n must be exactly null, and every other
        // value must be an integer.
        if (peek() == 'n') {
            ZUL_TRY(parse_literal("null"));
            out.reset();
            return {};
        }
        out = ZUL_TRY(parse_integer<std::int64_t>("i64"));
        return {};
    }

    // The value at the current position must be a JSON integer within T's range.
    template <typename T>
    std::expected<T, std::string> parse_integer(std::string_view expected_name) {
        if (eof())
            return Fail(located("EOF while parsing a value"));
        if (peek() != '-' && (peek() < '0' || peek() > '9')) {
            // type_error returns an error on every path, so reading err.error() needs no check. It
            // is wrapped again because its return type has no value while this one carries a T.
            auto err = type_error(expected_name);
            return Fail(err.error());
        }
        const std::size_t start = m_pos;
        const Number number = ZUL_TRY(lex_number());
        // Decided by the notation, not the value: `1.0` and `1e3` are refused although they are
        // whole numbers. The cursor goes back so that the error points at the start of the number.
        if (!number.integer) {
            m_pos = start;
            return Fail(located(
                fmt::format("invalid type: floating point `{}`, expected {}", number.text, expected_name)));
        }
        std::string_view digits = number.text;
        // from_chars takes no minus sign for unsigned types, so it is removed here and judged
        // afterwards: `-0` reads as 0, `-5` is refused. The value is parsed in 64 bits and then
        // compared with T's limit, so for u32 4294967295 passes and 4294967296 does not.
        if constexpr (std::is_unsigned_v<T>) {
            bool negative = false;
            if (!digits.empty() && digits.front() == '-') {
                negative = true;
                digits.remove_prefix(1);
            }
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            const bool parsed = ec == std::errc() && ptr == digits.data() + digits.size();
            if (!parsed || (negative && value != 0) || value > std::numeric_limits<T>::max()) {
                m_pos = start;
                return Fail(located(
                    fmt::format("invalid value: integer `{}`, expected {}", number.text, expected_name)));
            }
            return static_cast<T>(value);
        } else {
            // Here from_chars handles the minus sign and the range itself: 9223372036854775808,
            // one above the i64 maximum, gives an error code.
            T value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc() || ptr != digits.data() + digits.size()) {
                m_pos = start;
                return Fail(located(
                    fmt::format("invalid value: integer `{}`, expected {}", number.text, expected_name)));
            }
            return value;
        }
    }

    // "invalid type: <what was found>, expected <expected_name>", or the syntax error that stopped the
    // description of the value found.
    std::expected<void, std::string> type_error(std::string_view expected_name) {
        const std::size_t start = m_pos;
        const std::string what = ZUL_TRY(describe_value());
        // Describing a scalar consumes it, so the cursor is set back to point the error at where
        // the value begins.
        m_pos = start;
        return Fail(located(fmt::format("invalid type: {}, expected {}", what, expected_name)));
    }

    // Describes the value at the current position as an error message names it.
    std::expected<std::string, std::string> describe_value() {
        if (eof())
            return Fail(located("EOF while parsing a value"));
        const char c = peek();
        // Maps and sequences are named by their first byte and not consumed, so a caller that
        // wants to get past one must walk it itself.
        if (c == '{')
            return std::string("map");
        if (c == '[')
            return std::string("sequence");
        if (c == '"') {
            const std::string text = ZUL_TRY(parse_string());
            return fmt::format("string \"{}\"", text);
        }
        if (c == 't') {
            ZUL_TRY(parse_literal("true"));
            return std::string("boolean `true`");
        }
        if (c == 'f') {
            ZUL_TRY(parse_literal("false"));
            return std::string("boolean `false`");
        }
        if (c == 'n') {
            ZUL_TRY(parse_literal("null"));
            return std::string("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const Number number = ZUL_TRY(lex_number());
            return fmt::format("{} `{}`", number.integer ? "integer" : "floating point", number.text);
        }
        return Fail(located("expected value"));
    }

    std::expected<void, std::string> parse_literal(std::string_view word) {
        // substr shortens itself at the end of the text, so a cut-off word simply compares
        // unequal. What follows the word is left to the caller: in `nullx` the x fails where a
        // comma or closing bracket is due.
        if (m_text.substr(m_pos, word.size()) != word)
            return Fail(located("expected value"));
        m_pos += word.size();
        return {};
    }

    struct Number {
        // Points into the input text, so it is valid only as long as that text.
        std::string_view text;
        bool integer = true;
    };

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::expected<Number, std::string> lex_number() {
        const std::size_t start = m_pos;
        auto digit = [this] { return !eof() && peek() >= '0' && peek() <= '9'; };
        bool integer = true;
        if (!eof() && peek() == '-')
            ++m_pos;
        if (!digit())
            return Fail(located("invalid number"));
        // A leading zero must stand alone: `0`, `-0` and `0.5` pass, `012` does not.
        if (peek() == '0') {
            ++m_pos;
            if (digit())
                return Fail(located("invalid number"));
        } else {
            while (digit())
                ++m_pos;
        }
        if (!eof() && peek() == '.') {
            ++m_pos;
            // At least one digit is needed after the point, so `1.` is refused.
            if (!digit())
                return Fail(located("invalid number"));
            while (digit())
                ++m_pos;
            integer = false;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            ++m_pos;
            if (!eof() && (peek() == '+' || peek() == '-'))
                ++m_pos;
            if (!digit())
                return Fail(located("invalid number"));
            while (digit())
                ++m_pos;
            integer = false;
        }
        return Number{m_text.substr(start, m_pos - start), integer};
    }

    std::expected<unsigned, std::string> parse_hex4() {
        // The cursor never passes the end, so the subtraction cannot wrap. With too few bytes left
        // it is moved to the end, where the error then points.
        if (m_text.size() - m_pos < 4) {
            m_pos = m_text.size();
            return Fail(located("EOF while parsing a string"));
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos];
            // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9. On a bad
            // digit the cursor stays on it.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return Fail(located("invalid escape"));
            }
            ++m_pos;
        }
        return value;
    }

    // The caller has already joined or refused surrogates, so only real code points arrive. For
    // example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::expected<std::string, std::string> parse_string() {
        // Kept for the UTF-8 check at the end, which reports the opening quote instead of the end
        // of the string.
        const std::size_t start = m_pos;
        ++m_pos;  // '"'
        std::string out;
        for (;;) {
            if (eof())
                return Fail(located("EOF while parsing a string"));
            const char c = peek();
            if (c == '"') {
                ++m_pos;
                break;
            }
            // Plain char may be signed; without the cast the bytes of non-ASCII text would be
            // negative and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail(located("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (c != '\\') {
                // Raw bytes are copied unchecked; whether they form valid UTF-8 is tested once, on
                // the finished string.
                out += c;
                ++m_pos;
                continue;
            }
            ++m_pos;
            if (eof())
                return Fail(located("EOF while parsing a string"));
            const char e = peek();
            ++m_pos;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = ZUL_TRY(parse_hex4());
                    // A pair must begin with its leading half, so a trailing half found first has
                    // nothing to join.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return Fail(located("lone trailing surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (m_text.substr(m_pos, 2) != "\\u") {
                            return Fail(located("lone leading surrogate in hex escape"));
                        }
                        m_pos += 2;
                        const unsigned low = ZUL_TRY(parse_hex4());
                        if (low < 0xDC00 || low > 0xDFFF) {
                            return Fail(located("lone leading surrogate in hex escape"));
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return Fail(located("invalid escape"));
            }
        }
        if (!codec::check_utf8(out)) {
            m_pos = start;
            return Fail(located("invalid unicode in string"));
        }
        return out;
    }

    std::expected<void, std::string> skip_value(int depth) {
        // The outermost value has depth 0, so 128 nested arrays pass when the innermost is empty.
        // A number inside that one would be at depth 128 and is refused, as the limit applies to
        // scalars too.
        if (depth >= MAX_DEPTH)
            return Fail(located("recursion limit exceeded"));
        if (eof())
            return Fail(located("EOF while parsing a value"));
        const char open = peek();
        if (open != '{' && open != '[') {
            // Called only to check and consume the scalar; the description itself is dropped.
            ZUL_TRY(describe_value());
            return {};
        }
        const char close = open == '{' ? '}' : ']';
        ++m_pos;
        skip_ws();
        if (!eof() && peek() == close) {
            ++m_pos;
            return {};
        }
        for (;;) {
            skip_ws();
            if (eof())
                return Fail(
                    located(open == '{' ? "EOF while parsing an object" : "EOF while parsing a list"));
            if (open == '{') {
                if (peek() != '"')
                    return Fail(located("key must be a string"));
                // Nested keys must be valid strings but are compared with nothing, so repeated
                // names, or names of real members, have no effect here.
                ZUL_TRY(parse_string());
                skip_ws();
                if (eof() || peek() != ':')
                    return Fail(located("expected `:`"));
                ++m_pos;
                skip_ws();
            }
            ZUL_TRY(skip_value(depth + 1));
            skip_ws();
            if (eof())
                return Fail(
                    located(open == '{' ? "EOF while parsing an object" : "EOF while parsing a list"));
            if (peek() == ',') {
                ++m_pos;
                skip_ws();
                // The comma has been consumed, so a closing bracket here would end the list after
                // an empty place.
                if (!eof() && peek() == close)
                    return Fail(located("trailing comma"));
                continue;
            }
            if (peek() == close) {
                ++m_pos;
                return {};
            }
            return Fail(located(open == '{' ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
    }

    std::string_view m_text;
    // Moves past a byte only after that byte is known to exist, so it is at most the length of the
    // text.
    std::size_t m_pos = 0;
};

}  // namespace

nlohmann::ordered_json metadata_to_json(const RecoveryMetadata& metadata) {
    // ordered_json keeps insertion order, so the assignments below fix the order of members in the
    // file. The names must match MEMBER_NAMES: the reader would skip a differing one as unknown
    // and, if it is required, report the member missing.
    ordered_json json = ordered_json::object();
    json["version"] = metadata.version;
    json["canary"] = metadata.canary;
    json["original_path"] = metadata.original_path;
    json["display_name"] = metadata.display_name;
    json["inode"] = optional_to_json<ordered_json>(metadata.inode);
    json["locked_conceal_bytes"] = metadata.locked_conceal_bytes;
    json["locked_at"] = metadata.locked_at;
    json["locked_file_count"] = optional_to_json<ordered_json>(metadata.locked_file_count);
    json["locked_dir_count"] = optional_to_json<ordered_json>(metadata.locked_dir_count);
    json["locked_total_bytes"] = optional_to_json<ordered_json>(metadata.locked_total_bytes);
    return json;
}

platform::IoResult<std::string> serialize_metadata(const RecoveryMetadata& metadata) {
    // An indent of -1 puts everything on one line without spaces. In strict mode dump throws on
    // invalid UTF-8, and the catch turns that into an InvalidData error so that callers deal with
    // a result, not an exception.
    try {
        // Strict UTF-8 handling: a text that is not UTF-8 would make a file the reader refuses.
        return metadata_to_json(metadata).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(platform::IoError::custom(platform::IoKind::InvalidData, e.what()));
    }
}

// The record's texts are copies, so json_text may be dropped once this returns.
std::expected<RecoveryMetadata, std::string> parse_metadata(std::string_view json_text) {
    return MetadataReader(json_text).parse();
}

}  // namespace zul::core::sidecar
