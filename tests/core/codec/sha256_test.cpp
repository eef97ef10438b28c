#include "core/codec/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zul::core::codec {
namespace {

std::string hex(const Sha256Digest& d) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const auto b : d) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xf]);
    }
    return out;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The digest fed piece by piece, in any cut, is the digest of the whole, and both are SHA-256.
TEST(Sha256, AStreamInAnyPiecesGivesTheOneShotDigest) {
    const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(hex(sha256("abc")), abc_digest);
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    std::string text;
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>(i * 7);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        Sha256Stream stream;
        ASSERT_TRUE(stream.ok());
        for (std::size_t at = 0; at < text.size(); at += piece)
            stream.update(bytes_of(std::string_view(text).substr(at, piece)));
        EXPECT_EQ(stream.finish(), sha256(text));
    }
    Sha256Stream empty;
    EXPECT_EQ(hex(empty.finish()), hex(sha256("")));
    Sha256Stream abc;
    abc.update(bytes_of("ab"));
    abc.update(bytes_of("c"));
    EXPECT_EQ(hex(abc.finish()), abc_digest);
}

// A digest asked for part-way is the digest of the bytes given until then, and the stream's own digest
// still covers everything.
TEST(Sha256, ADigestSoFarCoversTheBytesGivenUntilThenAndTheStreamGoesOn) {
    Sha256Stream stream;
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.digest_so_far(), sha256(""));
    stream.update(bytes_of("ab"));
    EXPECT_EQ(stream.digest_so_far(), sha256("ab"));
    EXPECT_EQ(stream.digest_so_far(), sha256("ab"));
    stream.update(bytes_of("c"));
    EXPECT_EQ(stream.finish(), sha256("abc"));
}

}  // namespace
}  // namespace zul::core::codec
