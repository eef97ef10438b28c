#pragma once
// A result that cannot be dropped: std::expected with [[nodiscard]] on the type itself, so that every
// function returning one warns, and under -Werror fails to build, where a caller ignores it.  A call whose
// result is ignored on purpose says so: `(void)remove_file(path);`.

#include <expected>
#include <utility>

namespace zul {

template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
  public:
    using std::expected<T, E>::expected;
    // From the plain std::expected that the monadic operations (and_then, transform, …) give back.
    Result(std::expected<T, E> other)  // NOLINT(google-explicit-constructor): the same value, kept
        : std::expected<T, E>(std::move(other)) {}
};

}  // namespace zul
