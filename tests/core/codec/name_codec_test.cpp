/*
 * Pins down how a name is encoded with a PIN and read back. SHA-256 turns the PIN into a 32-byte
 * key, the name's bytes are XORed with that key, repeated as needed, and the result is written as
 * unpadded URL-safe base64. Decoding goes the other way and then checks for UTF-8, so an error is
 * either a base64 one or a UTF-8 one. The tests climb from the digest through the key and the
 * codec to the hidden root's name, which wraps an encoded name.
 */
#include "core/codec/name_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/codec/base64.hpp"
#include "core/codec/name_checks.hpp"
#include "core/codec/sha256.hpp"

namespace zul::core::codec {
namespace {

// Writes two digits a byte, high half first, so leading zeros stay: 0x03 gives "03". Digests from
// sha256 are passed here as well as PIN keys.
std::string hex(const PinKey& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A name of exactly `bytes` bytes that mixes one-, two- and three-byte characters.
std::string name_of_length(std::size_t bytes) {
    std::string out;
    const std::string parts[] = {"a", "\xc3\xa9", "Z", "\xe2\x82\xac", " ", "."};
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        const std::string& p = parts[i % 6];
        // A part that would overshoot gives way to one 'x', so no character is cut and the length
        // is met exactly: for 2 bytes, "a" is followed by "x", since the two-byte character would
        // make 3.
        out += out.size() + p.size() <= bytes ? p : std::string("x");
    }
    return out;
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(hex(sha256(c.input)), c.digest);
        // The thread's context is made ready again: a second digest is not fed by the first.
        EXPECT_EQ(hex(sha256(c.input)), c.digest);
    }
}

// Each thread keeps a context of its own: digests made on many threads at once are those made on one.
TEST(Sha256, ManyThreadsAtOnceGiveTheDigestsOfOne) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 2000;
    // The number differs for each pair of t and i, so no two inputs are alike: thread 1 at i = 98
    // hashes one 'x' and "2098". The longest runs of 'x' take the input past one 64-byte block of
    // SHA-256.
    auto input = [](int t, int i) {
        return std::string(static_cast<std::size_t>(i % 97), 'x') + std::to_string(t * PER_THREAD + i);
    };
    std::vector<std::vector<Sha256Digest>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing it. A thread appends to
        // its own inner vector and the outer one is not resized meanwhile, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                got[t].push_back(sha256(input(t, i)));
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i)
            ASSERT_EQ(got[t][i], sha256(input(t, i))) << t << " " << i;
    }
}

TEST(PinKey, IsTheSha256OfThePin) {
    EXPECT_EQ(hex(pin_key("1234")), "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4");
    EXPECT_EQ(hex(pin_key("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NameCodec, RoundTripsEveryLengthWithTheExpectedEncodedLength) {
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string name = name_of_length(n);
        ASSERT_EQ(name.size(), n);
        const std::string encoded = encode_name(name, "482913");
        // Three bytes take four symbols, and a rest of one or two bytes takes two or three, with
        // no "=" after it: 40 bytes give 4 * 13 + 2 = 54.
        EXPECT_EQ(encoded.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        auto back = decode_name(encoded, "482913");
        ASSERT_TRUE(back) << n << ": " << back.error().to_string();
        EXPECT_EQ(*back, name);
    }
    EXPECT_EQ(encode_name("a", "1").size(), 2u);
    EXPECT_EQ(encode_name("ab", "1").size(), 3u);
    EXPECT_EQ(encode_name("abc", "1").size(), 4u);
    EXPECT_EQ(encode_name("", "1"), "");
    EXPECT_EQ(decode_name("", "1").value(), "");
}

TEST(NameCodec, KeyRepeatsEvery32BytesAndDependsOnThePin) {
    // 'a' (0x61) XOR the first key byte of "1234" (0x03) is 'b' (0x62), "Yg" in base64.
    EXPECT_EQ(encode_name("a", "1234"), "Yg");
    // The 33rd byte is scrambled with the first key byte again.
    const std::string long_name = std::string(32, 'q') + "a";
    const auto raw = base64_url_decode(encode_name(long_name, "1234")).value();
    EXPECT_EQ(raw[32], 'b');

    EXPECT_EQ(encode_name("report.pdf", "1234"), encode_name("report.pdf", "1234"));
    EXPECT_NE(encode_name("report.pdf", "1234"), encode_name("report.pdf", "1235"));
}

TEST(NameCodec, DecodingWithAnotherPinFailsOrGivesAnotherName) {
    // Starts at 1, since an empty name has no bytes for the key to change.
    for (std::size_t n = 1; n <= 40; ++n) {
        const std::string name = name_of_length(n);
        auto other = decode_name(encode_name(name, "1111"), "2222");
        if (other) {
            EXPECT_NE(*other, name);
        }
    }
}

TEST(NameCodec, DecodeErrorTexts) {
    const std::string pin = "1234";
    // The PIN plays no part in these errors, for the base64 is read before anything is
    // unscrambled. A last symbol is refused when its left-over bits are not zero: "QR" holds one
    // byte in 12 bits, and R is 17, binary 010001, whose low four bits would have to be 0000.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab.c", "Base64 decode failed: Invalid symbol 46, offset 2."},
        {"abc~", "Base64 decode failed: Invalid symbol 126, offset 3."},
        {"file.txt", "Base64 decode failed: Invalid symbol 46, offset 4."},
        {"abcd~efg", "Base64 decode failed: Invalid symbol 126, offset 4."},
        {"abcdefghi", "Base64 decode failed: Invalid input length: 9"},
        {"a", "Base64 decode failed: Invalid input length: 1"},
        {"QQ==", "Base64 decode failed: Invalid padding"},
        {"QUI=", "Base64 decode failed: Invalid padding"},
        {"Q===", "Base64 decode failed: Invalid symbol 61, offset 1."},
        {"QQ==QQ", "Base64 decode failed: Invalid symbol 61, offset 2."},
        {"QR", "Base64 decode failed: Invalid last symbol 82, offset 1."},
        {"QUJ", "Base64 decode failed: Invalid last symbol 74, offset 2."},
        {"QUJDRB", "Base64 decode failed: Invalid last symbol 66, offset 5."},
        {"ab+c", "Base64 decode failed: Invalid symbol 43, offset 2."},
        {"ab/c", "Base64 decode failed: Invalid symbol 47, offset 2."},
        {"abc d", "Base64 decode failed: Invalid symbol 32, offset 3."},
    };
    for (const auto& [text, error] : cases) {
        auto r = decode_name(text, pin);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().is_base64());
        EXPECT_EQ(r.error().to_string(), error) << text;
    }

    // Bytes that unscramble to something that is not UTF-8.
    const std::vector<std::pair<std::string, std::string>> utf8_cases = {
        {"\xff", "Decoded bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xc3", "Decoded bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
        {"ab\xe2\x82z", "Decoded bytes are not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2"},
    };
    for (const auto& [bytes, error] : utf8_cases) {
        // encode_name takes bytes that are not UTF-8 as they are, so the same PIN hands exactly
        // these bytes to the check in decode_name.
        auto r = decode_name(encode_name(bytes, pin), pin);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_utf8());
        EXPECT_EQ(r.error().to_string(), error);
    }
}

TEST(HiddenRootName, IsDotEncodedNameNoindexAndReadsAsOne) {
    EXPECT_EQ(hidden_root_name("a", "1234"), ".Yg.noindex");
    const std::string name = hidden_root_name("Photos 2024", "482913");
    EXPECT_EQ(name, "." + encode_name("Photos 2024", "482913") + ".noindex");
    EXPECT_TRUE(is_noindex_name(name));
    // Cuts off the leading dot and the suffix: of the 11 characters in ".Yg.noindex", 11 - 1 - 8 =
    // 2 are left, "Yg".
    EXPECT_EQ(decode_name(name.substr(1, name.size() - 1 - NOINDEX_SUFFIX.size()), "482913").value(),
              "Photos 2024");
}

}  // namespace
}  // namespace zul::core::codec
