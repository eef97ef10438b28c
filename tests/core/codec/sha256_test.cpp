#include "core/codec/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zul::core::codec {
namespace {

std::string hex(const Sha256Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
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
    auto input = [](int t, int i) {
        return std::string(static_cast<std::size_t>(i % 97), 'x') + std::to_string(t * PER_THREAD + i);
    };
    std::vector<std::vector<Sha256Digest>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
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

}  // namespace
}  // namespace zul::core::codec
