// The int8 group encoder for AVX-512 (F, BW, VL, DQ): one group of 32 floats in two 16-lane
// registers. Codes and scales equal the baseline encoder's bit for bit; every step mirrors it
// (see int8_group.cpp for why each is exact with respect to the definition).
//
// Like every vector translation unit, this one includes nothing but <immintrin.h> and fixed-width
// integer types and calls no inline library function: an inline function emitted here would carry
// AVX-512 code, and the linker could pick that copy for callers on a CPU without it.
// GCC 12's AVX-512 headers build some results from deliberately undefined registers, which its
// own -Wuninitialized flags at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kvl::int8_group_detail {

// Must equal INT8_GROUP_SIZE (checked where the variant is registered).
constexpr std::size_t GROUP = 32;

void encode_groups_avx512(const float* x, std::size_t groups, float* scales, std::int8_t* codes) {
    const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    const __m512 sign_mask = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
    const __m512 cap = _mm512_set1_ps(127.0f), half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 zero = _mm512_setzero_ps();
    for (std::size_t g = 0; g < groups; ++g, x += GROUP, codes += GROUP) {
        const __m512 v[2] = {_mm512_loadu_ps(x), _mm512_loadu_ps(x + 16)};
        // max(a, m) returns m when a is NaN: NaNs are ignored, and m never becomes NaN, so the
        // reduction's order does not matter.
        __m512 m = _mm512_max_ps(_mm512_and_ps(v[0], abs_mask), zero);
        m = _mm512_max_ps(_mm512_and_ps(v[1], abs_mask), m);
        const float amax = _mm512_reduce_max_ps(m);
        // std::max(1e-12f, amax) / 127, without the library call.
        const float scale = (1e-12f < amax ? amax : 1e-12f) / 127.0f;
        scales[g] = scale;
        const __m512 sv = _mm512_set1_ps(scale);
        for (int h = 0; h < 2; ++h) {
            const __m512 t = _mm512_div_ps(v[h], sv);
            // |t| with NaN as 0, cut to 127 (changes no code, keeps the conversion in range).
            __m512 a = _mm512_maskz_and_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t, abs_mask);
            a = _mm512_min_ps(a, cap);
            // Halves away from zero: truncate, then add one where the fraction is at least 0.5.
            __m512 r = _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            r = _mm512_mask_add_ps(r, _mm512_cmp_ps_mask(_mm512_sub_ps(a, r), half, _CMP_GE_OQ), r, one);
            const __m512i q = _mm512_cvttps_epi32(_mm512_or_ps(r, _mm512_and_ps(t, sign_mask)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16 * h), _mm512_cvtepi32_epi8(q));
        }
    }
}

}  // namespace kvl::int8_group_detail
