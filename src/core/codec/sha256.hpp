#pragma once
// SHA-256 for the many small digests the program makes on every thread of the engines' pool (the PIN's
// key of every name, the check of every journal record): the implementation is fetched once and each
// thread keeps one context, so no digest takes a lock or allocates.

#include <array>
#include <cstdint>
#include <string_view>

struct evp_md_st;

namespace zul::core::codec {

using Sha256Digest = std::array<std::uint8_t, 32>;

// OpenSSL's SHA-256 implementation, fetched on first use; for contexts of a caller's own (a digest fed
// piece by piece).
const evp_md_st* sha256_md();

// The SHA-256 digest of `bytes`.
Sha256Digest sha256(std::string_view bytes);

}  // namespace zul::core::codec
