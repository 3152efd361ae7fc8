// The 4-bit group quantizer for AVX-512 (F, BW, VL, DQ): one group of 32 floats in two 16-lane
// registers. Codes and scales equal the baseline kernel's bit for bit; every step mirrors it
// (see quantization.cpp for why each is exact with respect to the definition).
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

namespace kvl::quant_detail {

// Must equal QUANT_GROUP_SIZE and QUANT_GROUP_BYTES (checked where the variant is registered).
constexpr std::size_t GROUP = 32, GROUP_BYTES = 16;

void quantize_groups_avx512(const float* x, std::size_t groups, float* scales, std::uint8_t* codes) {
    const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    const __m512 sign_mask = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), sixteen = _mm512_set1_ps(16.0f);
    const __m512 eight = _mm512_set1_ps(8.0f), fifteen = _mm512_set1_ps(15.0f), zero = _mm512_setzero_ps();
    const __m256i low_byte = _mm256_set1_epi16(0x00ff);
    for (std::size_t g = 0; g < groups; ++g, x += GROUP, codes += GROUP_BYTES) {
        const __m512 v[2] = {_mm512_loadu_ps(x), _mm512_loadu_ps(x + 16)};
        // max(a, m) returns m when a is NaN: NaNs are ignored, and m never becomes NaN.
        __m512 m = _mm512_max_ps(_mm512_and_ps(v[0], abs_mask), zero);
        m = _mm512_max_ps(_mm512_and_ps(v[1], abs_mask), m);
        const float amax = _mm512_reduce_max_ps(m);
        const float scale = amax == 0.0f ? 1.0f : amax / 7.0f;
        scales[g] = scale;
        const __m512 sv = _mm512_set1_ps(scale);
        __m128i bytes[2];
        for (int h = 0; h < 2; ++h) {
            const __m512 t = _mm512_div_ps(v[h], sv);
            // |t| with NaN as 0, cut to 16 so the conversion stays in range (changes no code).
            __m512 a = _mm512_maskz_and_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t, abs_mask);
            a = _mm512_min_ps(a, sixteen);
            // Halves away from zero: truncate, then add one where the fraction is at least 0.5.
            __m512 r = _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            r = _mm512_mask_add_ps(r, _mm512_cmp_ps_mask(_mm512_sub_ps(a, r), half, _CMP_GE_OQ), r, one);
            const __m512 q = _mm512_or_ps(r, _mm512_and_ps(t, sign_mask));
            const __m512 code = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(q, eight), zero), fifteen);
            bytes[h] = _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(code));
        }
        // 32 code bytes in element order; word w = e[2k] | e[2k+1] << 8 becomes one byte
        // (w | w >> 4) & 0xff = e[2k] | e[2k+1] << 4.
        __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(bytes[0]), bytes[1], 1);
        w = _mm256_and_si256(_mm256_or_si256(w, _mm256_srli_epi16(w, 4)), low_byte);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), _mm256_cvtepi16_epi8(w));
    }
}

}  // namespace kvl::quant_detail
