/*
 * Creates one task arena on the first call and shares it afterwards.
 */
#include "core/encode/engine_pool.hpp"

#include <algorithm>
#include <thread>

namespace zul::core::encode {

tbb::task_arena& engine_arena() {
    // hardware_concurrency() may answer 0, which becomes one slot.
    static tbb::task_arena arena(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return arena;
}

}  // namespace zul::core::encode
