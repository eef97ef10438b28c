#include "core/codec/sha256.hpp"

#include <openssl/evp.h>

#include <memory>

namespace zul::core::codec {

namespace {

const EVP_MD* sha256_md() {
    // Looked up again for every digest, the implementation costs as much as the digest of a short text
    // and takes a lock that every thread shares.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    // Made ready again for each digest: a context made and freed each time costs more than the digest.
    thread_local const std::unique_ptr<EVP_MD_CTX, Sha256Stream::ContextFree> ctx(EVP_MD_CTX_new());
    Sha256Digest out{};
    unsigned len = 0;
    // SHA-256 over a memory buffer cannot fail short of an out-of-memory abort inside OpenSSL; the
    // one-shot call is the fallback should the context be missing.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
        EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
    }
    return out;
}

void Sha256Stream::ContextFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256Stream::Sha256Stream() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx && EVP_DigestInit_ex(m_ctx.get(), sha256_md(), nullptr) != 1)
        m_ctx.reset();
}

void Sha256Stream::update(std::span<const unsigned char> bytes) {
    if (m_ctx)
        EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::digest_so_far() const {
    Sha256Digest out{};
    if (!m_ctx)
        return out;
    const std::unique_ptr<EVP_MD_CTX, ContextFree> copy(EVP_MD_CTX_new());
    unsigned len = 0;
    if (copy && EVP_MD_CTX_copy_ex(copy.get(), m_ctx.get()) == 1)
        EVP_DigestFinal_ex(copy.get(), out.data(), &len);
    return out;
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned len = 0;
    if (m_ctx)
        EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len);
    return out;
}

}  // namespace zul::core::codec
