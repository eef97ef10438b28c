#pragma once
// Passing an error up in one line.
//
//   auto text = ZUL_TRY(read_text(path));   // the value, or return its error from this function
//   ZUL_TRY(write_text(path, text));        // the same for std::expected<void, E>
//
// The error goes up as `std::unexpected(error)`, so the calling function's error type must be constructible
// from it without a cast: each layer's error type converts from the errors of the layers below it.  The
// macro is a statement expression (GNU C++, which g++ and clang both speak); it returns from the function,
// or lambda, that it is written in, and yields the value moved out of the result.

#include <expected>
#include <type_traits>
#include <utility>

namespace zul::detail {

template <typename T, typename E>
std::true_type is_expected(const std::expected<T, E>*);
std::false_type is_expected(const void*);
// A std::expected, or a type derived from one (the [[nodiscard]] zul::Result).
template <typename R>
inline constexpr bool IS_EXPECTED = decltype(is_expected(static_cast<R*>(nullptr)))::value;

}  // namespace zul::detail

#define ZUL_TRY(...)                                                                              \
    ({                                                                                            \
        auto&& zul_try_result_ = (__VA_ARGS__);                                                   \
        static_assert(::zul::detail::IS_EXPECTED<std::remove_cvref_t<decltype(zul_try_result_)>>, \
                      "ZUL_TRY takes a std::expected");                                           \
        if (!zul_try_result_)                                                                     \
            return std::unexpected(std::move(zul_try_result_).error());                           \
        std::move(zul_try_result_).value();                                                       \
    })
