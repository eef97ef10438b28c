#pragma once
// A value held apart from its owner, for a member that is seldom set: a pass holds tens of thousands of
// plans at once, and a record carried inline in each would cost its whole size in every one.

#include <memory>
#include <optional>
#include <utility>

namespace zul::core::encode {

// Nothing, or one T on the heap; copied deeply, read like a std::optional.
template <typename T>
class Boxed {
  public:
    Boxed() = default;
    Boxed(T value) : m_value(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
    // What `value` holds, or nothing.
    Boxed(const std::optional<T>& value)  // NOLINT(google-explicit-constructor)
        : m_value(value ? std::make_unique<T>(*value) : nullptr) {}
    Boxed(const Boxed& other) : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other)
            m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    explicit operator bool() const { return m_value != nullptr; }
    bool has_value() const { return m_value != nullptr; }
    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return m_value.get(); }
    const T* operator->() const { return m_value.get(); }
    void reset() { m_value.reset(); }
    // A copy of what it holds, for a caller that takes a std::optional.
    std::optional<T> as_optional() const { return m_value ? std::optional<T>(*m_value) : std::nullopt; }

  private:
    std::unique_ptr<T> m_value;
};

}  // namespace zul::core::encode
