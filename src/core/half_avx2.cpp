// F16C conversions; this file is compiled with -mavx2 -mfma -mf16c and is only reached after
// half_detail::cpu_has_f16c() said yes.
#include <immintrin.h>

#include <cstdint>

#include "core/half.hpp"

namespace kvl::half_detail {

Half float_to_half_f16c(float f) {
    // The rounding mode is fixed in the instruction, so the result does not depend on the rounding
    // mode set for the thread.
    return static_cast<Half>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

float half_to_float_f16c(Half h) { return _cvtsh_ss(h); }

void floats_to_halves_f16c(const float* in, Half* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    // The last n % 8 values go through the single-value form, which rounds the same way, so a
    // result does not depend on its position. With n = 19, two vector steps cover 0 to 15 and this
    // loop 16 to 18.
    for (; i < n; ++i) out[i] = float_to_half_f16c(in[i]);
}

void halves_to_floats_f16c(const Half* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) out[i] = half_to_float_f16c(in[i]);
}

void halves_to_floats_streaming_f16c(const Half* in, float* out, std::size_t n) {
    std::size_t i = 0;
    // Up to the first 32-byte boundary of `out`, which non-temporal stores need.
    for (; i < n && (reinterpret_cast<std::uintptr_t>(out + i) & 31) != 0; ++i) out[i] = half_to_float_f16c(in[i]);
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_stream_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) out[i] = half_to_float_f16c(in[i]);
    // Non-temporal stores are weakly ordered: fence them before anyone reads what was written.
    _mm_sfence();
}

}  // namespace kvl::half_detail
