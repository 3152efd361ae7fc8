// Numeric kernels of the retrieval subsystem: the float dot product, the per-vector int8
// quantizer and the int8 dot product. Each exists as a plain scalar reference and as AVX2 and
// AVX-512 variants (the int8 dot product also with AVX-512 VNNI), compiled in their own
// translation units; the variant is the one for the process's cpu::level() (core/cpu_features),
// chosen once, on first use. The whole project is built for baseline x86-64, never -march=native.
//
// Most callers want the free functions at the bottom (dot_f32, dot_i8, quantize_i8), which go
// through the chosen variant. Tests and benchmarks reach every variant through simd::kernels().
//
// Definitions every variant honours:
// - dot_f32: sum of a[i]*b[i] in f32, starting from -0.0; variants may accumulate in parallel
//   lanes and use fused multiply-add, so results differ from the scalar order by rounding only.
// - quantize_i8: m = max |x[i]| ignoring NaN (0 for an empty vector); scale = 1 if m is 0, else
//   m / 127; code = x[i] * (1/scale) rounded to nearest, halves away from zero, clamped to
//   [-127, 127]; a NaN product gives code 0. Codes and scale are identical in every variant.
// - dot_i8: exact integer sum of code products, identical in every variant.
// - dot_i8_groups: exact integer sums of code products per group of kDotGroup codes, identical
//   in every variant (the per-token stage scores group-quantized tokens with it).
// - dot_i8_rows: dot_i8 of one query against many stored rows, identical in every variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu_features.hpp"
#include "retrieval/simd_lane_query.hpp"

namespace kvl {

// A vector quantized per vector: x[i] ~= scale * codes[i].
struct QuantizedVector {
    std::vector<std::int8_t> codes;
    float scale = 1.0f;
};

namespace simd {

// The dispatcher's levels; each has one kernel table here.
using Level = cpu::KernelLevel;
inline constexpr int kLevelCount = cpu::kKernelLevelCount;

// The int8 kernel accumulates in 32 bits; this many products of int8 values always fit, so the
// public dot_i8 splits longer vectors into chunks of this length and adds them in 64 bits.
inline constexpr std::size_t kDotI8ChunkMax = 65536;

// The group width of dot_i8_groups: the int8 token tier quantizes 32 elements under one scale.
inline constexpr std::size_t kDotGroup = 32;

// One variant's kernels. Pointers are never null; call them only when available(level).
struct Kernels {
    Level level;
    const char* name;
    // Sum of a[i]*b[i] over n elements (n may be 0: the result is -0.0).
    float (*dot_f32)(const float* a, const float* b, std::size_t n);
    // Exact sum of a[i]*b[i] over n <= kDotI8ChunkMax codes.
    std::int32_t (*dot_i8)(const std::int8_t* a, const std::int8_t* b, std::size_t n);
    // Writes n codes to `codes` and returns the scale.
    float (*quantize_i8)(const float* x, std::size_t n, std::int8_t* codes);
    // out[r] = dot_f32(q, rows + r*n, n) for r < n_rows (rows row-major, n floats each), bit
    // for bit the same as calling dot_f32 per row; several rows share each load of q, which is
    // what makes scoring many stored tokens against one query token faster than single dots.
    void (*dot_f32_rows)(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out);
    // Block of group dot products between n_q query rows and n_t stored rows, each row `groups`
    // groups of kDotGroup codes back to back (row-major, groups * kDotGroup bytes per row):
    // out[(i * n_t + j) * groups + g] = sum over c < kDotGroup of
    // q[i][g * kDotGroup + c] * t[j][g * kDotGroup + c], exact for any int8 codes. The stored
    // rows are read once per query row, in order, so a cell's tokens are one streaming read.
    void (*dot_i8_groups)(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                          std::size_t groups, std::int32_t* out);
    // One cell's score against a lane query, fused: the pair scores
    // pairs[i][j] = s * (sum over groups g, ascending, from 0.0f, of
    //                    float(group dot) * (query scale[i][g] * stored scale[j][g])),
    // then the mean of the best top_k of them summed best first (max_sim false), or the mean
    // over query tokens of each one's best pair, summed in query order (max_sim true): bit for bit
    // what the pairs computed one by one and scored give. Returns false, with *score untouched,
    // where it does not apply: no fused kernel at this level, no stored tokens, a NaN pair,
    // top_k above kLaneTopKMax or fewer pairs than top_k. t holds n_t rows of groups * kDotGroup
    // codes, t_scales n_t rows of `groups` scales.
    bool (*coded_cell_score)(const LaneQuery& q, const std::int8_t* t, const float* t_scales, std::size_t n_t,
                             float s, bool max_sim, std::size_t top_k, float* score);
    // out[r] = dot_i8(q, rows + r * n, n) for r < n_rows (rows row-major, n <= kDotI8ChunkMax
    // codes each): exact, the same in every variant. Several rows share each query load and
    // each horizontal sum, which is what makes a scan of many stored vectors against one query
    // faster than a dot_i8 per row.
    void (*dot_i8_rows)(const std::int8_t* q, const std::int8_t* rows, std::size_t n_rows, std::size_t n,
                        std::int32_t* out);
};

// A coded query laid out in lanes, owning its arrays; view() is what the kernel reads.
struct LaneQueryBuffer {
    std::vector<std::int32_t> chunks;
    std::vector<float> scales;
    std::vector<std::int32_t> bias;
    std::size_t n_q = 0;
    std::size_t groups = 0;

    LaneQuery view() const { return {chunks.data(), scales.data(), bias.data(), n_q, groups}; }
};
// `codes`: n_q rows of groups * kDotGroup codes; `scales`: n_q rows of `groups` scales.
LaneQueryBuffer lay_out_lanes(const std::int8_t* codes, const float* scales, std::size_t n_q, std::size_t groups);

// Whether this process may run the variant: cpu::supports(level).
bool available(Level level);
// The variant's kernel table, whether or not it is available.
const Kernels& kernels(Level level);
// The table of cpu::level(), chosen once on first call.
const Kernels& active();

}  // namespace simd

// Float dot product over the common length of a and b, with the chosen variant.
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[r] = dot_f32(q, row r) for n_rows rows of q.size() floats stored back to back in rows
// (rows.size() must be at least n_rows * q.size()).
void dot_f32_rows(std::span<const float> q, std::span<const float> rows, std::size_t n_rows, float* out);

// Int8 dot product over the common length: exact integer sum, converted to f32 at the end.
float dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b);

// Per-vector int8 quantization of x (see the definition above).
QuantizedVector quantize_i8(std::span<const float> x);

// x[i] = scale * codes[i].
std::vector<float> dequantize_i8(const QuantizedVector& q);

}  // namespace kvl
