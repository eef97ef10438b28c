#pragma once
// The time a run or one of its phases takes, on the steady clock, for its timing lines and the speed it
// learns from.

#include <chrono>
#include <cstdint>

namespace zul::core::encode {

// Started when made.
class Stopwatch {
  public:
    Stopwatch() : m_start(std::chrono::steady_clock::now()) {}

    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    }
    double elapsed_seconds() const { return std::chrono::duration<double>(elapsed()).count(); }

  private:
    std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - m_start; }

    std::chrono::steady_clock::time_point m_start;
};

}  // namespace zul::core::encode
