// AVX-512 variants of the retrieval kernels (built with -mavx512f/bw/vl/dq/vnni). The int8 dot
// product comes twice: with VNNI's vpdpbusd where the CPU has it, and with widening multiply-adds
// otherwise. Tails use masked loads and stores. See simd_distance_kernels.hpp for why this file
// calls no inline library code.
// GCC 12's AVX-512 headers build some results from deliberately undefined registers
// (_mm512_undefined_*), which its own -Wuninitialized flags at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "retrieval/simd_distance_kernels.hpp"

namespace kvl::simd::detail {

namespace {

__mmask16 mask16(std::size_t r) { return static_cast<__mmask16>((1u << r) - 1u); }  // r < 16
__mmask64 mask64(std::size_t r) { return (std::uint64_t{1} << r) - 1u; }          // r < 64

// Exact half-away-from-zero rounding; see round_half_away in the AVX2 file.
__m512 round_half_away(__m512 t) {
    const __m512 sign_bit = _mm512_set1_ps(-0.0f);
    const __m512 r = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512 frac = _mm512_andnot_ps(sign_bit, _mm512_sub_ps(t, r));
    const __m512 step = _mm512_or_ps(_mm512_and_ps(t, sign_bit), _mm512_set1_ps(1.0f));
    const __mmask16 ge_half = _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm512_mask_add_ps(r, ge_half, r, step);
}

__m128i codes_x16(__m512 x, __m512 inv) {
    const __m512 t = _mm512_mul_ps(x, inv);
    const __mmask16 ordered = _mm512_cmp_ps_mask(t, t, _CMP_ORD_Q);
    __m512 r = _mm512_maskz_mov_ps(ordered, round_half_away(t));
    r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(r));
}

// Sum of 16 lanes by a fixed tree: 256-bit halves, then 128-bit halves, then lanes (0+2, 1+3),
// then those two. hsum512x4 applies the very same tree to four vectors at once, so a row scored
// by the rows kernel gets the same bits as a single dot product.
float hsum512(__m512 v) {
    const __m256 t3 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 t6 = _mm_add_ps(_mm256_castps256_ps128(t3), _mm256_extractf128_ps(t3, 1));
    const __m128 t8 = _mm_add_ps(t6, _mm_movehl_ps(t6, t6));
    return _mm_cvtss_f32(_mm_add_ss(t8, _mm_movehdup_ps(t8)));
}

__m128 hsum512x4(__m512 a, __m512 b, __m512 c, __m512 d) {
    // 128-bit blocks: ab = [a0+a2, a1+a3, b0+b2, b1+b3], likewise cd.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    // One block per input: low block + high block of its 256-bit sum.
    const __m512 t6 = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    const __m512 t8 = _mm512_add_ps(t6, _mm512_permute_ps(t6, 0x4E));
    const __m512 r = _mm512_add_ps(t8, _mm512_movehdup_ps(t8));
    const __m512i lanes = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_castps512_ps128(_mm512_permutexvar_ps(lanes, r));
}

}  // namespace

float dot_f32_avx512(const float* a, const float* b, std::size_t n) {
    __m512 acc0 = _mm512_set1_ps(-0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
        acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
        acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
    }
    for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    if (i < n) {
        const __mmask16 m = mask16(n - i);
        acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc1);
    }
    return hsum512(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}

void dot_f32_rows_avx512(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out) {
    // Four rows per pass share the loads of q (16 accumulators, 4 query registers). Each row
    // keeps exactly the accumulators and order of dot_f32_avx512, so results are identical to it.
    std::size_t r = 0;
    for (; r + 4 <= n_rows; r += 4) {
        const float* x[4] = {rows + r * n, rows + (r + 1) * n, rows + (r + 2) * n, rows + (r + 3) * n};
        // The loops over k are unrolled so that acc stays in registers.
        __m512 acc[4][4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) acc[k][j] = _mm512_set1_ps(-0.0f);
        }
        std::size_t i = 0;
        for (; i + 64 <= n; i += 64) {
            const __m512 q0 = _mm512_loadu_ps(q + i), q1 = _mm512_loadu_ps(q + i + 16);
            const __m512 q2 = _mm512_loadu_ps(q + i + 32), q3 = _mm512_loadu_ps(q + i + 48);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                acc[k][0] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(x[k] + i), acc[k][0]);
                acc[k][1] = _mm512_fmadd_ps(q1, _mm512_loadu_ps(x[k] + i + 16), acc[k][1]);
                acc[k][2] = _mm512_fmadd_ps(q2, _mm512_loadu_ps(x[k] + i + 32), acc[k][2]);
                acc[k][3] = _mm512_fmadd_ps(q3, _mm512_loadu_ps(x[k] + i + 48), acc[k][3]);
            }
        }
        for (; i + 16 <= n; i += 16) {
            const __m512 q0 = _mm512_loadu_ps(q + i);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) acc[k][0] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(x[k] + i), acc[k][0]);
        }
        if (i < n) {
            const __mmask16 m = mask16(n - i);
            const __m512 q0 = _mm512_maskz_loadu_ps(m, q + i);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) acc[k][1] = _mm512_fmadd_ps(q0, _mm512_maskz_loadu_ps(m, x[k] + i), acc[k][1]);
        }
        __m512 sum[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            sum[k] = _mm512_add_ps(_mm512_add_ps(acc[k][0], acc[k][1]), _mm512_add_ps(acc[k][2], acc[k][3]));
        }
        _mm_storeu_ps(out + r, hsum512x4(sum[0], sum[1], sum[2], sum[3]));
    }
    for (; r < n_rows; ++r) out[r] = dot_f32_avx512(q, rows + r * n, n);
}

// Without VNNI: sign-extend to 16 bits and multiply-add pairs into 32-bit lanes. This file is
// compiled with VNNI enabled; GCC 12 does not fuse vpmaddwd + vpaddd into vpdpwssd (checked in
// the disassembly), and the kernel test runs this variant on every AVX-512 CPU.
std::int32_t dot_i8_avx512(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i va = _mm512_loadu_si512(a + i);
        const __m512i vb = _mm512_loadu_si512(b + i);
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_cvtepi8_epi16(_mm512_castsi512_si256(va)),
                                                        _mm512_cvtepi8_epi16(_mm512_castsi512_si256(vb))));
        acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(va, 1)),
                                                        _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(vb, 1))));
    }
    if (i < n) {
        const __mmask64 m = mask64(n - i);
        const __m512i va = _mm512_maskz_loadu_epi8(m, a + i);
        const __m512i vb = _mm512_maskz_loadu_epi8(m, b + i);
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_cvtepi8_epi16(_mm512_castsi512_si256(va)),
                                                        _mm512_cvtepi8_epi16(_mm512_castsi512_si256(vb))));
        acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(va, 1)),
                                                        _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(vb, 1))));
    }
    return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}

// With VNNI: vpdpbusd multiplies unsigned by signed bytes, so a is biased by 128 (a xor 0x80 read
// as unsigned is a + 128) and 128 * sum(b), computed by the same instruction, is subtracted.
// Lanes wrap modulo 2^32, which is harmless: the true result of a chunk fits in int32.
std::int32_t dot_i8_avx512_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0, corr0 = acc0, corr1 = acc0;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const __m512i va0 = _mm512_loadu_si512(a + i), vb0 = _mm512_loadu_si512(b + i);
        const __m512i va1 = _mm512_loadu_si512(a + i + 64), vb1 = _mm512_loadu_si512(b + i + 64);
        acc0 = _mm512_dpbusd_epi32(acc0, _mm512_xor_si512(va0, bias), vb0);
        corr0 = _mm512_dpbusd_epi32(corr0, bias, vb0);
        acc1 = _mm512_dpbusd_epi32(acc1, _mm512_xor_si512(va1, bias), vb1);
        corr1 = _mm512_dpbusd_epi32(corr1, bias, vb1);
    }
    for (; i < n; i += 64) {
        // Masked-off bytes load as 0: b = 0 makes both the product and the correction 0.
        const __mmask64 m = n - i >= 64 ? ~__mmask64{0} : mask64(n - i);
        const __m512i va = _mm512_maskz_loadu_epi8(m, a + i);
        const __m512i vb = _mm512_maskz_loadu_epi8(m, b + i);
        acc0 = _mm512_dpbusd_epi32(acc0, _mm512_xor_si512(va, bias), vb);
        corr0 = _mm512_dpbusd_epi32(corr0, bias, vb);
    }
    const __m512i diff = _mm512_sub_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(corr0, corr1));
    return _mm512_reduce_add_epi32(diff);
}

float quantize_i8_avx512(const float* x, std::size_t n, std::int8_t* codes) {
    const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    __m512 m = _mm512_setzero_ps();
    std::size_t i = 0;
    // maxps returns its second operand when either is NaN, so NaN elements never enter m.
    for (; i + 16 <= n; i += 16) m = _mm512_max_ps(_mm512_and_ps(_mm512_loadu_ps(x + i), abs_mask), m);
    if (i < n) m = _mm512_max_ps(_mm512_and_ps(_mm512_maskz_loadu_ps(mask16(n - i), x + i), abs_mask), m);
    const float mx = _mm512_reduce_max_ps(m);
    const float scale = mx == 0.0f ? 1.0f : mx / 127.0f;
    const __m512 inv = _mm512_set1_ps(1.0f / scale);
    for (i = 0; i + 16 <= n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), codes_x16(_mm512_loadu_ps(x + i), inv));
    }
    if (i < n) {
        const __mmask16 tm = mask16(n - i);
        _mm_mask_storeu_epi8(codes + i, tm, codes_x16(_mm512_maskz_loadu_ps(tm, x + i), inv));
    }
    return scale;
}

namespace {

// As in the AVX2 file: lane u of the result sums the eight lanes of v[u].
__m256i reduce8_vnni(const __m256i* v) {
    const __m256i s01 = _mm256_hadd_epi32(v[0], v[1]);
    const __m256i s23 = _mm256_hadd_epi32(v[2], v[3]);
    const __m256i s45 = _mm256_hadd_epi32(v[4], v[5]);
    const __m256i s67 = _mm256_hadd_epi32(v[6], v[7]);
    const __m256i s0123 = _mm256_hadd_epi32(s01, s23);
    const __m256i s4567 = _mm256_hadd_epi32(s45, s67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                            _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

std::int32_t hsum8(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The query rows' groups whose bias corrections are kept in registers; wider rows recompute it.
constexpr std::size_t kHoistedGroups = 16;

}  // namespace

// vpdpbusd multiplies unsigned by signed bytes: the stored codes are moved to unsigned by
// flipping their top bit (t + 128), and the surplus 128 * sum(q) of each query group is put
// into the accumulator's start, negated, so every sum comes out exact. 256-bit lanes match the
// 32-code group, so a block needs no splitting.
void dot_i8_groups_avx512_vnni(const std::int8_t* q, std::size_t n_q, const std::int8_t* t, std::size_t n_t,
                               std::size_t groups, std::int32_t* out) {
    if (groups == 0) return;
    const std::size_t blocks = n_t * groups;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    auto start_for = [&](const std::int8_t* qb) {
        const __m256i vq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qb));
        return _mm256_sub_epi32(zero, _mm256_dpbusd_epi32(zero, bias, vq));
    };
    __m256i start[kHoistedGroups];
    const bool hoisted = groups <= kHoistedGroups;
    for (std::size_t i = 0; i < n_q; ++i) {
        const std::int8_t* qi = q + i * groups * 32;
        std::int32_t* o = out + i * blocks;
        if (hoisted) {
            for (std::size_t g = 0; g < groups; ++g) start[g] = start_for(qi + g * 32);
        }
        auto block = [&](std::size_t c, std::size_t g) {
            const __m256i vq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qi + g * 32));
            const __m256i vt = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + c * 32)), bias);
            return _mm256_dpbusd_epi32(hoisted ? start[g] : start_for(qi + g * 32), vt, vq);
        };
        std::size_t c = 0, g = 0;
        for (; c + 8 <= blocks; c += 8) {
            __m256i v[8];
            for (std::size_t u = 0; u < 8; ++u) {
                v[u] = block(c + u, g);
                if (++g == groups) g = 0;
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + c), reduce8_vnni(v));
        }
        for (; c < blocks; ++c) {
            o[c] = hsum8(block(c, g));
            if (++g == groups) g = 0;
        }
    }
}

namespace {

// Lane r of the result: the sum of the sixteen lanes of v[r]. Pairs of rows are interleaved and
// added within each 128-bit chunk (32-bit, then 64-bit unpacks), which leaves four rows per
// chunk, then the chunks are added across (two chunk shuffles).
__m512i reduce16_vnni(const __m512i* v) {
    __m512i s[8], t[4];
    for (int k = 0; k < 8; ++k)
        s[k] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * k], v[2 * k + 1]),
                                _mm512_unpackhi_epi32(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 4; ++k)
        t[k] = _mm512_add_epi32(_mm512_unpacklo_epi64(s[2 * k], s[2 * k + 1]),
                                _mm512_unpackhi_epi64(s[2 * k], s[2 * k + 1]));
    constexpr int even = _MM_SHUFFLE(2, 0, 2, 0), odd = _MM_SHUFFLE(3, 1, 3, 1);
    const __m512i u0 = _mm512_add_epi32(_mm512_shuffle_i32x4(t[0], t[1], even), _mm512_shuffle_i32x4(t[0], t[1], odd));
    const __m512i u1 = _mm512_add_epi32(_mm512_shuffle_i32x4(t[2], t[3], even), _mm512_shuffle_i32x4(t[2], t[3], odd));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(u0, u1, even), _mm512_shuffle_i32x4(u0, u1, odd));
}

}  // namespace

// As dot_i8_avx512_vnni (each row's codes biased to unsigned, the surplus 128 * sum(q) taken
// off at the end), sixteen rows at a time: each 64 query codes loaded once serve all sixteen,
// and one reduce16 gives all sixteen sums. Masked-off tail bytes load as 0 and add nothing.
void dot_i8_rows_avx512_vnni(const std::int8_t* q, const std::int8_t* rows, std::size_t n_rows, std::size_t n,
                             std::int32_t* out) {
    const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
    const std::size_t whole = n / 64 * 64;
    const __mmask64 tail = mask64(n - whole);
    __m512i corr = _mm512_setzero_si512();
    for (std::size_t i = 0; i < whole; i += 64) corr = _mm512_dpbusd_epi32(corr, bias, _mm512_loadu_si512(q + i));
    if (whole < n) corr = _mm512_dpbusd_epi32(corr, bias, _mm512_maskz_loadu_epi8(tail, q + whole));
    const __m512i surplus = _mm512_set1_epi32(_mm512_reduce_add_epi32(corr));
    std::size_t r = 0;
    for (; r + 16 <= n_rows; r += 16) {
        const std::int8_t* block = rows + r * n;
        __m512i acc[16];
        for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_si512();
        for (std::size_t i = 0; i < whole; i += 64) {
            const __m512i vq = _mm512_loadu_si512(q + i);
            for (std::size_t j = 0; j < 16; ++j)
                acc[j] = _mm512_dpbusd_epi32(acc[j], _mm512_xor_si512(_mm512_loadu_si512(block + j * n + i), bias), vq);
        }
        if (whole < n) {
            const __m512i vq = _mm512_maskz_loadu_epi8(tail, q + whole);
            for (std::size_t j = 0; j < 16; ++j)
                acc[j] = _mm512_dpbusd_epi32(
                    acc[j], _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, block + j * n + whole), bias), vq);
        }
        _mm512_storeu_si512(out + r, _mm512_sub_epi32(reduce16_vnni(acc), surplus));
    }
    for (; r < n_rows; ++r) out[r] = dot_i8_avx512_vnni(q, rows + r * n, n);
}

bool coded_cell_score_avx512_vnni(const LaneQuery& q, const std::int8_t* t, const float* t_scales, std::size_t n_t,
                                  float s, bool max_sim, std::size_t top_k, float* score) {
    const std::size_t n_q = q.n_q, groups = q.groups;
    if (n_t == 0 || n_q == 0 || groups == 0) return false;
    const std::size_t k = top_k == 0 ? 1 : top_k;
    if (!max_sim && (k > kLaneTopKMax || n_q * n_t < k)) return false;
    constexpr std::size_t group_bytes = 32, group_chunks = group_bytes / 4;
    const std::size_t row = groups * group_bytes, chunks = groups * group_chunks;
    // vpdpbusd multiplies unsigned by signed bytes: the stored code c goes in as c + 128 (its
    // sign bit flipped), and each lane starts from -128 times its query group's code sum, so
    // the sums are exact.
    const __m512i flip = _mm512_set1_epi32(static_cast<int>(0x80808080u));
    const __m512 sv = _mm512_set1_ps(s);
    const __m512 none = _mm512_set1_ps(-__builtin_inff());
    __m512 top[kLaneTopKMax];  // per lane, best first; padding lanes only ever hold -inf
    if (!max_sim)
        for (std::size_t r = 0; r < k; ++r) top[r] = none;
    __mmask16 nan = 0;
    float sim_sum = 0.0f;
    for (std::size_t b = 0; b * kLanes < n_q; ++b) {
        const std::size_t lanes = n_q - b * kLanes < kLanes ? n_q - b * kLanes : kLanes;
        // A block of at most half the lanes is paired (lay_out_lanes): its high half repeats the
        // low one, so a pass scores one stored token in each half, two per pass.
        const bool paired = lanes <= kLanes / 2;
        const __mmask16 low = lanes == kLanes ? static_cast<__mmask16>(0xFFFF) : mask16(lanes);
        const __mmask16 both = paired ? static_cast<__mmask16>(low | (low << (kLanes / 2))) : low;
        constexpr __mmask16 high_half = static_cast<__mmask16>(0xFF00);
        const std::int32_t* qc = q.chunks + b * chunks * kLanes;
        const float* qs = q.scales + b * groups * kLanes;
        const std::int32_t* qb = q.bias + b * groups * kLanes;
        __m512 best = none;
        bool first = true;
        auto take = [&](__m512 pair, __mmask16 valid) {
            nan |= _mm512_mask_cmp_ps_mask(valid, pair, pair, _CMP_UNORD_Q);
            if (max_sim) {
                // max(pair, best) keeps best on a tie: the pairs path replaces only on greater.
                // A lone token in a paired block fills both halves alike, which max ignores.
                best = first ? pair : _mm512_max_ps(pair, best);
                first = false;
            } else {
                __m512 v = _mm512_mask_mov_ps(none, valid, pair);
                for (std::size_t r = 0; r < k; ++r) {
                    const __m512 hi = _mm512_max_ps(top[r], v);
                    v = _mm512_min_ps(top[r], v);
                    top[r] = hi;
                }
            }
        };
        // U passes at a time: U independent vpdpbusd chains hide its latency, and each query
        // chunk loaded serves U passes. A pass scores stored token j against the block, or with
        // Pair tokens j and j + 1, one per half.
        auto score_passes = [&]<std::size_t U, bool Pair>(std::size_t j0) {
            constexpr std::size_t step = Pair ? 2 : 1;
            const std::int8_t* tj[U];
            #pragma GCC unroll 8
            for (std::size_t u = 0; u < U; ++u) tj[u] = t + (j0 + u * step) * row;
            // The same additions as the pairs path, in its order: from 0, groups ascending,
            // each group's dot times (query scale * stored scale). No fused multiply-add.
            __m512 acc[U];
            #pragma GCC unroll 8
            for (std::size_t u = 0; u < U; ++u) acc[u] = _mm512_setzero_ps();
            for (std::size_t g = 0; g < groups; ++g) {
                const __m512i start = _mm512_loadu_si512(qb + g * kLanes);
                const std::int32_t* qcg = qc + g * group_chunks * kLanes;
                __m512i d[U];
#pragma GCC unroll 8
                for (std::size_t u = 0; u < U; ++u) d[u] = start;
#pragma GCC unroll 8
                for (std::size_t c = 0; c < group_chunks; ++c) {
                    const __m512i qv = _mm512_loadu_si512(qcg + c * kLanes);
#pragma GCC unroll 8
                    for (std::size_t u = 0; u < U; ++u) {
                        std::int32_t w;
                        __builtin_memcpy(&w, tj[u] + g * group_bytes + c * 4, 4);
                        __m512i wv = _mm512_set1_epi32(w);
                        if constexpr (Pair) {
                            __builtin_memcpy(&w, tj[u] + row + g * group_bytes + c * 4, 4);
                            wv = _mm512_mask_set1_epi32(wv, high_half, w);
                        }
                        d[u] = _mm512_dpbusd_epi32(d[u], _mm512_xor_si512(wv, flip), qv);
                    }
                }
                const __m512 qsg = _mm512_loadu_ps(qs + g * kLanes);
                #pragma GCC unroll 8
                for (std::size_t u = 0; u < U; ++u) {
                    const std::size_t j = j0 + u * step;
                    __m512 ts = _mm512_set1_ps(t_scales[j * groups + g]);
                    if constexpr (Pair) ts = _mm512_mask_mov_ps(ts, high_half, _mm512_set1_ps(t_scales[(j + 1) * groups + g]));
                    const __m512 scale = _mm512_mul_ps(qsg, ts);
                    const __m512 dot = _mm512_cvtepi32_ps(d[u]);
                    acc[u] = _mm512_add_ps(acc[u], _mm512_mul_ps(dot, scale));
                }
            }
            #pragma GCC unroll 8
            for (std::size_t u = 0; u < U; ++u) take(_mm512_mul_ps(sv, acc[u]), Pair ? both : low);
        };
        std::size_t j = 0;
        if (paired) {
            for (; j + 16 <= n_t; j += 16) score_passes.template operator()<8, true>(j);
            for (; j + 8 <= n_t; j += 8) score_passes.template operator()<4, true>(j);
            for (; j + 2 <= n_t; j += 2) score_passes.template operator()<1, true>(j);
        } else {
            for (; j + 8 <= n_t; j += 8) score_passes.template operator()<8, false>(j);
        }
        for (; j < n_t; ++j) score_passes.template operator()<1, false>(j);
        if (max_sim) {
            float lane[kLanes];
            _mm512_storeu_ps(lane, best);
            for (std::size_t i = 0; i < lanes; ++i) sim_sum += paired && lane[i + kLanes / 2] > lane[i] ? lane[i + kLanes / 2] : lane[i];
        }
    }
    if (nan) return false;
    if (max_sim) {
        *score = sim_sum / static_cast<float>(n_q);
        return true;
    }
    // The best k of all pairs are among the lanes' best k, each lane's list best first: k times
    // the largest head is taken and its lane's list moves up by one. Summed best first, as the
    // pairs path's top_k_mean does.
    float sum = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        const float m = _mm512_reduce_max_ps(top[0]);
        const __mmask16 at = _mm512_cmp_ps_mask(top[0], _mm512_set1_ps(m), _CMP_EQ_OQ);
        const __mmask16 one = static_cast<__mmask16>(at & (~at + 1u));  // the first such lane
        for (std::size_t r = 0; r + 1 < k; ++r) top[r] = _mm512_mask_mov_ps(top[r], one, top[r + 1]);
        top[k - 1] = _mm512_mask_mov_ps(top[k - 1], one, none);
        sum += m;
    }
    *score = sum / static_cast<float>(k);
    return true;
}

}  // namespace kvl::simd::detail
