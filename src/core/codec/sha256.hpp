#pragma once
// SHA-256 for the many small digests the program makes on every thread of the engines' pool (the PIN's
// key of every name, the check of every journal record): the implementation is fetched once and each
// thread keeps one context, so no digest takes a lock or allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace zul::core::codec {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256Digest sha256(std::string_view bytes);

// A digest fed piece by piece (a file's header read in chunks).  A context OpenSSL could not make is
// reported by ok(); update and finish then do nothing and answer an all-zero digest.
class Sha256Stream {
  public:
    Sha256Stream();

    bool ok() const { return m_ctx != nullptr; }
    void update(std::span<const unsigned char> bytes);
    // The digest of everything given so far; the stream goes on taking more (a copy of its state is
    // finished, so nothing is fed twice).
    Sha256Digest digest_so_far() const;
    // The digest of everything given; the stream takes no more after it.
    Sha256Digest finish();

    struct ContextFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };

  private:
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_ctx;
};

}  // namespace zul::core::codec
