// AVX2 + FMA variants of the retrieval kernels (built with -mavx2 -mfma -mf16c). Tails are
// handled with masked loads or a zero-padded block so no scalar helper is needed here (see
// simd_distance_kernels.hpp for why this file calls no inline library code).
#include <immintrin.h>

#include "retrieval/simd_distance_kernels.hpp"

namespace kvl::simd::detail {

namespace {

float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

std::int32_t hsum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

float hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Lanes below r are all ones, the rest zero (0 <= r <= 8).
__m256i lane_mask(std::size_t r) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(r)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

void copy_bytes(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

// 32 products of int8 codes summed pairwise into 8 int32 lanes; exact for every int8 input
// (a pair of products is at most 2 * 128 * 128, well inside int32).
__m256i madd_i8x32(__m256i acc, const std::int8_t* a, const std::int8_t* b) {
    const __m128i a_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i a_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
    const __m128i b_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i b_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(a_lo), _mm256_cvtepi8_epi16(b_lo)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(a_hi), _mm256_cvtepi8_epi16(b_hi)));
    return acc;
}

// Round to nearest, halves away from zero, exactly: truncate, then step one away from zero when
// the exact remainder is at least one half. (Adding 0.5 before truncating is wrong for values
// just below one half.)
__m256 round_half_away(__m256 t) {
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    const __m256 r = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign_bit, _mm256_sub_ps(t, r));
    const __m256 step = _mm256_or_ps(_mm256_and_ps(t, sign_bit), _mm256_set1_ps(1.0f));
    const __m256 ge_half = _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm256_add_ps(r, _mm256_and_ps(ge_half, step));
}

// Codes of 8 values: NaN products become 0, the rest are rounded and clamped to [-127, 127].
__m256i codes_i32(__m256 x, __m256 inv) {
    const __m256 t = _mm256_mul_ps(x, inv);
    const __m256 ordered = _mm256_cmp_ps(t, t, _CMP_ORD_Q);
    __m256 r = _mm256_and_ps(round_half_away(t), ordered);
    r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
    return _mm256_cvttps_epi32(r);
}

// 32 floats to 32 codes.
void codes_x32(const float* x, __m256 inv, std::int8_t* out) {
    const __m256i c0 = codes_i32(_mm256_loadu_ps(x), inv);
    const __m256i c1 = codes_i32(_mm256_loadu_ps(x + 8), inv);
    const __m256i c2 = codes_i32(_mm256_loadu_ps(x + 16), inv);
    const __m256i c3 = codes_i32(_mm256_loadu_ps(x + 24), inv);
    // The packs work per 128-bit lane; the permute puts the four-byte groups back in order.
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
    const __m256i ordered = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
}

}  // namespace

float dot_f32_avx2(const float* a, const float* b, std::size_t n) {
    // Accumulators start at -0.0 like the scalar sum, so an empty or all -0.0 sum stays -0.0.
    __m256 acc0 = _mm256_set1_ps(-0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    if (i < n) {
        // Masked-off lanes read nothing and load 0, so they add 0 * 0.
        const __m256i m = lane_mask(n - i);
        acc1 = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m), acc1);
    }
    return hsum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

void dot_f32_rows_avx2(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out) {
    // Two rows per pass share the loads of q. Each row keeps exactly the accumulators and order
    // of dot_f32_avx2, so results are identical to it.
    std::size_t r = 0;
    for (; r + 2 <= n_rows; r += 2) {
        const float* x = rows + r * n;
        const float* y = x + n;
        __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
        __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            const __m256 q0 = _mm256_loadu_ps(q + i), q1 = _mm256_loadu_ps(q + i + 8);
            const __m256 q2 = _mm256_loadu_ps(q + i + 16), q3 = _mm256_loadu_ps(q + i + 24);
            a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x + i), a0);
            a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(x + i + 8), a1);
            a2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(x + i + 16), a2);
            a3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(x + i + 24), a3);
            b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(y + i), b0);
            b1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(y + i + 8), b1);
            b2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(y + i + 16), b2);
            b3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(y + i + 24), b3);
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 q0 = _mm256_loadu_ps(q + i);
            a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x + i), a0);
            b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(y + i), b0);
        }
        if (i < n) {
            const __m256i m = lane_mask(n - i);
            const __m256 q0 = _mm256_maskload_ps(q + i, m);
            a1 = _mm256_fmadd_ps(q0, _mm256_maskload_ps(x + i, m), a1);
            b1 = _mm256_fmadd_ps(q0, _mm256_maskload_ps(y + i, m), b1);
        }
        out[r] = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        out[r + 1] = hsum(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
    }
    for (; r < n_rows; ++r) out[r] = dot_f32_avx2(q, rows + r * n, n);
}

std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) acc = madd_i8x32(acc, a + i, b + i);
    if (i < n) {
        alignas(32) std::int8_t ta[32] = {};
        alignas(32) std::int8_t tb[32] = {};
        copy_bytes(ta, a + i, n - i);
        copy_bytes(tb, b + i, n - i);
        acc = madd_i8x32(acc, ta, tb);
    }
    return hsum(acc);
}

float quantize_i8_avx2(const float* x, std::size_t n, std::int8_t* codes) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    std::size_t i = 0;
    // maxps returns its second operand when either is NaN, so NaN elements never enter m.
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), m);
    if (i < n) m = _mm256_max_ps(_mm256_and_ps(_mm256_maskload_ps(x + i, lane_mask(n - i)), abs_mask), m);
    const float mx = hmax(m);
    const float scale = mx == 0.0f ? 1.0f : mx / 127.0f;
    const __m256 inv = _mm256_set1_ps(1.0f / scale);
    for (i = 0; i + 32 <= n; i += 32) codes_x32(x + i, inv, codes + i);
    if (i < n) {
        alignas(32) float tx[32] = {};
        alignas(32) std::int8_t tc[32];
        copy_bytes(tx, x + i, (n - i) * sizeof(float));
        codes_x32(tx, inv, tc);
        copy_bytes(codes + i, tc, n - i);
    }
    return scale;
}

namespace {

// Lane u of the result is the sum of the eight lanes of v[u]: three rounds of pairwise adds,
// then the two 128-bit halves of each sum brought together.
__m256i reduce8(const __m256i* v) {
    const __m256i s01 = _mm256_hadd_epi32(v[0], v[1]);
    const __m256i s23 = _mm256_hadd_epi32(v[2], v[3]);
    const __m256i s45 = _mm256_hadd_epi32(v[4], v[5]);
    const __m256i s67 = _mm256_hadd_epi32(v[6], v[7]);
    const __m256i s0123 = _mm256_hadd_epi32(s01, s23);
    const __m256i s4567 = _mm256_hadd_epi32(s45, s67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                            _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

}  // namespace

// A stored row of `groups` groups is `groups` consecutive 32-byte blocks, so the stored side is
// one run of n_t * groups blocks, block c belonging to group c % groups. Eight blocks are
// reduced together, which costs far less than eight separate horizontal sums.
void dot_i8_groups_avx2(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                        std::size_t groups, std::int32_t* out) {
    if (groups == 0) return;
    const std::size_t blocks = n_t * groups;
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t i = 0; i < n_q; ++i) {
        const std::int8_t* qi = q + i * groups * 32;
        std::int32_t* o = out + i * blocks;
        std::size_t c = 0, g = 0;
        for (; c + 8 <= blocks; c += 8) {
            __m256i v[8];
            for (std::size_t u = 0; u < 8; ++u) {
                v[u] = madd_i8x32(zero, qi + g * 32, t + (c + u) * 32);
                if (++g == groups) g = 0;
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + c), reduce8(v));
        }
        for (; c < blocks; ++c) {
            o[c] = hsum(madd_i8x32(zero, qi + g * 32, t + c * 32));
            if (++g == groups) g = 0;
        }
    }
}

}  // namespace kvl::simd::detail
