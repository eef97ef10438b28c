#pragma once
// How much of each file a header flip inverts: the folder's conceal_bytes setting as its files are flipped
// with it.  A run flips every file of a folder with one length, which the manifest records beside the
// folder, so the unlock inverts exactly what the lock did.

#include <algorithm>
#include <cstdint>

#include "core/fileops/flip.hpp"

namespace zul::core::encode {

class FlipLength {
  public:
    // The length a conceal_bytes value stands for: that many leading bytes, any negative value meaning
    // the whole file.
    constexpr FlipLength(std::int64_t conceal_bytes)  // NOLINT(google-explicit-constructor): a stored value
        : m_conceal_bytes(conceal_bytes) {}

    // The conceal_bytes value it stands for, as the manifest and the recovery file record it.
    constexpr std::int64_t conceal_bytes() const { return m_conceal_bytes; }

    // The length as the header flip takes it: a count of bytes, or FULL_FILE_CONCEAL.
    constexpr std::int64_t bytes() const {
        return whole_file() ? fileops::FULL_FILE_CONCEAL : m_conceal_bytes;
    }

    // True for the whole file.
    constexpr bool whole_file() const { return m_conceal_bytes < 0; }

    // True when the flip inverts nothing (a length of 0).
    constexpr bool inverts_nothing() const { return m_conceal_bytes == 0; }

    // The bytes it inverts of a file of `size` bytes.
    constexpr std::uint64_t span_of(std::uint64_t size) const {
        return whole_file() ? size
                            : std::min<std::uint64_t>(size, static_cast<std::uint64_t>(m_conceal_bytes));
    }

    constexpr bool operator==(const FlipLength&) const = default;

  private:
    std::int64_t m_conceal_bytes;
};

}  // namespace zul::core::encode
