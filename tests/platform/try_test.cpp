#include "platform/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zul::testing {
namespace {

struct LowError {
    int code;
};
// The layer above's error, which a low error converts into.
struct HighError {
    HighError(LowError low) : text("low " + std::to_string(low.code)) {}
    std::string text;
};

std::expected<std::unique_ptr<int>, LowError> make(bool ok) {
    if (!ok)
        return std::unexpected(LowError{7});
    return std::make_unique<int>(42);
}
std::expected<void, LowError> check(bool ok) {
    if (!ok)
        return std::unexpected(LowError{3});
    return {};
}

// Counts how far it got, so that a test sees where the error left the function.
std::expected<int, HighError> both(bool make_ok, bool check_ok, int& steps) {
    auto value = ZUL_TRY(make(make_ok));  // a move-only value comes out
    ++steps;
    ZUL_TRY(check(check_ok));
    ++steps;
    return *value;
}

TEST(Try, YieldsTheValueOrPassesTheConvertedErrorUp) {
    struct Case {
        bool make_ok, check_ok;
        int steps;
        std::string error;  // empty: the value 42
    };
    for (const auto& c :
         {Case{true, true, 2, ""}, Case{false, true, 0, "low 7"}, Case{true, false, 1, "low 3"}}) {
        int steps = 0;
        const auto got = both(c.make_ok, c.check_ok, steps);
        EXPECT_EQ(steps, c.steps);
        if (c.error.empty())
            EXPECT_EQ(got.value(), 42);
        else
            EXPECT_EQ(got.error().text, c.error);
    }
}

}  // namespace
}  // namespace zul::testing
