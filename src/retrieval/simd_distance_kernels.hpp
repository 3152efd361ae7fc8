// Internal to simd_distance: the per-variant kernel functions, defined in simd_distance.cpp
// (scalar), simd_distance_avx2.cpp and simd_distance_avx512.cpp.
//
// The vector translation units include nothing but this header and <immintrin.h> and call no
// inline library function: an inline function emitted there would carry AVX code, and the linker
// could pick that copy for callers on a CPU without AVX.
#pragma once

#include <cstddef>
#include <cstdint>

#include "retrieval/simd_lane_query.hpp"

namespace kvl::simd::detail {

float dot_f32_scalar(const float* a, const float* b, std::size_t n);
std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n);
float quantize_i8_scalar(const float* x, std::size_t n, std::int8_t* codes);
void dot_f32_rows_scalar(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out);
void dot_i8_groups_scalar(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                          std::size_t groups, std::int32_t* out);
void dot_i8_groups_avx2(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                        std::size_t groups, std::int32_t* out);
void dot_i8_groups_avx512_vnni(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                               std::size_t groups, std::int32_t* out);

float dot_f32_avx2(const float* a, const float* b, std::size_t n);
std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n);
float quantize_i8_avx2(const float* x, std::size_t n, std::int8_t* codes);
void dot_f32_rows_avx2(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out);

float dot_f32_avx512(const float* a, const float* b, std::size_t n);
std::int32_t dot_i8_avx512(const std::int8_t* a, const std::int8_t* b, std::size_t n);
std::int32_t dot_i8_avx512_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n);
float quantize_i8_avx512(const float* x, std::size_t n, std::int8_t* codes);
void dot_f32_rows_avx512(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out);

// The fused cell score (see Kernels::coded_cell_score): AVX-512 VNNI only; the other levels
// answer false and their callers take the pairs path.
bool coded_cell_score_none(const LaneQuery& q, const std::int8_t* t, const float* t_scales, std::size_t n_t, float s,
                           bool max_sim, std::size_t top_k, float* score);
bool coded_cell_score_avx512_vnni(const LaneQuery& q, const std::int8_t* t, const float* t_scales, std::size_t n_t,
                                  float s, bool max_sim, std::size_t top_k, float* score);

// Kernels::dot_i8_rows: the scalar, AVX2 and AVX-512 levels take their dot_i8 row by row (in
// simd_distance.cpp); AVX-512 VNNI sums sixteen rows at a time.
void dot_i8_rows_avx512_vnni(const std::int8_t* q, const std::int8_t* rows, std::size_t n_rows, std::size_t n,
                             std::int32_t* out);

}  // namespace kvl::simd::detail
