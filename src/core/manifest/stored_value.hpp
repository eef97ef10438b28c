#pragma once
// A value as read back from the manifest: one this version knows, or the text of one it does not (a row
// written by hand or by another version), kept exactly so that it is shown, reported and stored back as
// it was.  Decisions compare with the known value, which an unknown text never equals.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zul::core::manifest {

// The value whose text is `text` (exactly, letter case included), `texts` holding one per value in the
// enum's order; or nothing.
template <typename E, std::size_t N>
constexpr std::optional<E> value_of_text(const std::array<std::string_view, N>& texts,
                                         std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// A stored E: `Parse` gives the E of an exact text (or nothing), and `to_text(E)`, declared beside E,
// its text.
template <typename E, std::optional<E> (*Parse)(std::string_view)>
class StoredValue {
  public:
    // The unknown empty text, as a record that was never read has.
    StoredValue() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a known value is a stored one, compared as such
    StoredValue(E value) : m_known(value) {}

    // The value of a stored text: its E when Parse knows it, else the text as it is.
    static StoredValue parse(std::string_view text) {
        if (auto known = Parse(text))
            return StoredValue(*known);
        StoredValue unknown;
        unknown.m_unknown = std::string(text);
        return unknown;
    }

    // The value, or nothing for a text this version does not know.
    std::optional<E> known() const { return m_known; }
    // The stored text: the value's own, or the unknown one exactly as read.
    std::string_view text() const { return m_known ? to_text(*m_known) : std::string_view(m_unknown); }

    bool operator==(E value) const { return m_known == value; }
    // Compares the stored text, for what shows or checks it as stored.
    bool operator==(std::string_view text) const { return this->text() == text; }
    bool operator==(const StoredValue&) const = default;

  private:
    std::optional<E> m_known;
    std::string m_unknown;  // only without m_known
};

// Writes the stored text (so that a failed test shows it).
template <typename E, std::optional<E> (*Parse)(std::string_view)>
std::ostream& operator<<(std::ostream& out, const StoredValue<E, Parse>& value) {
    return out << value.text();
}

}  // namespace zul::core::manifest
