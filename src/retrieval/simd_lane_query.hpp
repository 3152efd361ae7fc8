// A coded per-token query laid out for the fused cell-scoring kernel: the query's tokens side by
// side in blocks of kLanes, one vector lane each, so that one stored token is scored against a
// whole block at once by broadcasting its codes. Plain data only: the vector translation units
// include it (see simd_distance_kernels.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl::simd {

inline constexpr std::size_t kLanes = 16;
// The largest top-k mean the fused kernel keeps in registers; larger ones take the pairs path.
inline constexpr std::size_t kLaneTopKMax = 8;

struct LaneQuery {
    // [block][chunk][lane]: the 4 codes of chunk `chunk` of query token block * kLanes + lane
    // (zero past the last token); chunks = groups * kDotGroup / 4. A block of at most
    // kLanes / 2 tokens is paired: lane + kLanes / 2 repeats lane, in all three arrays.
    const std::int32_t* chunks = nullptr;
    const float* scales = nullptr;       // [block][group][lane]: the token's group scale
    const std::int32_t* bias = nullptr;  // [block][group][lane]: -128 * the sum of the group's codes
    std::size_t n_q = 0;
    std::size_t groups = 0;
};

}  // namespace kvl::simd
