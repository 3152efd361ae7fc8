#include "storage/quantization.hpp"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/cpu_features.hpp"
#include "core/error.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvl {

namespace {

// Group scale from its largest magnitude (NaNs already ignored by the caller's maximum).
inline float scale_of(float amax) { return amax == 0.0f ? 1.0f : amax / 7.0f; }

#if defined(__SSE2__)

// One full group of 32 floats. SSE2 is the x86-64 baseline, so this is the path every build
// takes there. Every step is exact with respect to the scalar definition:
//  - max_ps(a, m) returns m when a is NaN, which is "NaNs are ignored by the maximum";
//  - |t| is cut to [0, 16] (NaN -> 0) before the integer conversion; any |t| >= 8 clamps to
//    code 0 or 15 anyway, so the cut changes no code and keeps cvttps2dq in range;
//  - rounding is trunc plus (fraction >= 0.5), exact for |t| < 16. Adding 0.5 before
//    truncating would round 0.49999997 up, which the definition does not.
inline void quantize_group(const float* x, float* scale_out, std::uint8_t* out) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 sign_mask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    __m128 v[8];
    // Two accumulators halve the dependency chain; unrolled so that v[] stays in registers.
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        v[i] = _mm_loadu_ps(x + 4 * i);
        v[i + 1] = _mm_loadu_ps(x + 4 * i + 4);
        m0 = _mm_max_ps(_mm_and_ps(v[i], abs_mask), m0);
        m1 = _mm_max_ps(_mm_and_ps(v[i + 1], abs_mask), m1);
    }
    __m128 m = _mm_max_ps(m0, m1);
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const float scale = scale_of(_mm_cvtss_f32(m));
    *scale_out = scale;

    const __m128 sv = _mm_set1_ps(scale);
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), sixteen = _mm_set1_ps(16.0f);
    const __m128 eight = _mm_set1_ps(8.0f), fifteen = _mm_set1_ps(15.0f), zero = _mm_setzero_ps();
    __m128i c[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __m128 t = _mm_div_ps(v[i], sv);
        __m128 a = _mm_and_ps(_mm_and_ps(t, abs_mask), _mm_cmpord_ps(t, t));
        a = _mm_min_ps(a, sixteen);
        __m128 r = _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
        r = _mm_add_ps(r, _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(a, r), half), one));
        __m128 q = _mm_or_ps(r, _mm_and_ps(t, sign_mask));
        __m128 code = _mm_min_ps(_mm_max_ps(_mm_add_ps(q, eight), zero), fifteen);
        c[i] = _mm_cvttps_epi32(code);
    }
    // 32 int32 codes -> 32 bytes in element order, then pairs of bytes -> one byte each:
    // word w = e[2k] | e[2k+1] << 8 becomes (w | w >> 4) & 0xff = e[2k] | e[2k+1] << 4.
    __m128i b0 = _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
    __m128i b1 = _mm_packus_epi16(_mm_packs_epi32(c[4], c[5]), _mm_packs_epi32(c[6], c[7]));
    const __m128i low_byte = _mm_set1_epi16(0x00ff);
    b0 = _mm_and_si128(_mm_or_si128(b0, _mm_srli_epi16(b0, 4)), low_byte);
    b1 = _mm_and_si128(_mm_or_si128(b1, _mm_srli_epi16(b1, 4)), low_byte);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(b0, b1));
}

// One full group: 16 code bytes -> 32 floats s * (code - 8).
inline void dequantize_group(const std::uint8_t* in, float scale, float* out) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_and_si128(b, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), nibble);
    const __m128i e[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};  // element order
    const __m128i z = _mm_setzero_si128();
    const __m128 sv = _mm_set1_ps(scale), eight = _mm_set1_ps(8.0f);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m128i w[2] = {_mm_unpacklo_epi8(e[h], z), _mm_unpackhi_epi8(e[h], z)};
        for (int k = 0; k < 2; ++k) {
            const __m128i d[2] = {_mm_unpacklo_epi16(w[k], z), _mm_unpackhi_epi16(w[k], z)};
            for (int j = 0; j < 2; ++j) {
                __m128 f = _mm_sub_ps(_mm_cvtepi32_ps(d[j]), eight);
                _mm_storeu_ps(out + 16 * h + 8 * k + 4 * j, _mm_mul_ps(f, sv));
            }
        }
    }
}

#else

inline void quantize_group(const float* x, float* scale_out, std::uint8_t* out) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) {
        float a = std::fabs(x[i]);
        amax = a > amax ? a : amax;  // false for NaN: NaNs are ignored
    }
    const float scale = scale_of(amax);
    *scale_out = scale;
    std::uint8_t c[32];
    for (int i = 0; i < 32; ++i) {
        float t = x[i] / scale;
        float q = std::isnan(t) ? 0.0f : std::round(t);
        float code = std::min(std::max(q + 8.0f, 0.0f), 15.0f);
        c[i] = static_cast<std::uint8_t>(code);
    }
    for (int j = 0; j < 16; ++j) out[j] = static_cast<std::uint8_t>(c[2 * j] | (c[2 * j + 1] << 4));
}

inline void dequantize_group(const std::uint8_t* in, float scale, float* out) {
    for (int j = 0; j < 16; ++j) {
        out[2 * j] = scale * static_cast<float>((in[j] & 0x0f) - 8);
        out[2 * j + 1] = scale * static_cast<float>((in[j] >> 4) - 8);
    }
}

#endif

Error code_size_error(std::size_t have, std::size_t groups) {
    return Error::invalid_data("code buffer of " + std::to_string(have) + " bytes does not match " +
                               std::to_string(groups) + " group scales (" +
                               std::to_string(groups * QUANT_GROUP_BYTES) + " bytes expected)");
}

// zstd contexts are costly to create (level 3 allocates about a megabyte); keep one per thread.
struct CctxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* thread_cctx() {
    thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx;
    if (!ctx) {
        ctx.reset(ZSTD_createCCtx());
        if (!ctx) throw std::bad_alloc();
        ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
    }
    return ctx.get();
}

ZSTD_DCtx* thread_dctx() {
    thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx;
    if (!ctx) {
        ctx.reset(ZSTD_createDCtx());
        if (!ctx) throw std::bad_alloc();
    }
    return ctx.get();
}

[[noreturn]] void throw_zstd(std::size_t code) { throw Error::invalid_data(ZSTD_getErrorName(code)); }

}  // namespace

namespace quant_detail {

void quantize_groups_baseline(const float* x, std::size_t groups, float* scales, std::uint8_t* codes) {
    for (std::size_t g = 0; g < groups; ++g)
        quantize_group(x + g * QUANT_GROUP_SIZE, scales + g, codes + g * QUANT_GROUP_BYTES);
}

static_assert(QUANT_GROUP_SIZE == 32 && QUANT_GROUP_BYTES == 16, "the vector kernels hard-code the group shape");

std::vector<GroupsVariant> available_variants() {
    std::vector<GroupsVariant> out{{"baseline", quantize_groups_baseline}};
    // The AVX-512 file is compiled for the whole Avx512 level (its flags include AVX2 and F16C).
    if (cpu::supports(cpu::KernelLevel::Avx512)) out.push_back({"avx512", quantize_groups_avx512});
    return out;
}

}  // namespace quant_detail

void quantize_into(std::span<const float> x, float* scales, std::uint8_t* codes) {
    // Chosen once, from the process's CPU level.
    static const quant_detail::GroupsKernel kernel = quant_detail::available_variants().back().kernel;
    const std::size_t n = x.size();
    const std::size_t full = n / QUANT_GROUP_SIZE;
    kernel(x.data(), full, scales, codes);
    if (std::size_t rest = n % QUANT_GROUP_SIZE) {
        // Zero padding changes neither the maximum nor the codes of the real elements, and a
        // zero always encodes as 8, which is what positions past the vector must hold.
        float tail[QUANT_GROUP_SIZE] = {};
        std::memcpy(tail, x.data() + full * QUANT_GROUP_SIZE, rest * sizeof(float));
        kernel(tail, 1, scales + full, codes + full * QUANT_GROUP_BYTES);
    }
}

QuantizedBlock quantize(std::span<const float> x) {
    QuantizedBlock b;
    const std::size_t groups = quant_group_count(x.size());
    b.scales.resize(groups);
    b.codes.resize(groups * QUANT_GROUP_BYTES);
    b.len = x.size();
    quantize_into(x, b.scales.data(), b.codes.data());
    return b;
}

std::size_t dequantize_into(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t len,
                            float* out) {
    const std::size_t groups = std::min(quant_group_count(len), scales.size());
    if (codes.size() / QUANT_GROUP_BYTES < groups) throw code_size_error(codes.size(), scales.size());
    const std::size_t n = std::min(len, groups * QUANT_GROUP_SIZE);
    const std::size_t full = n / QUANT_GROUP_SIZE;
    for (std::size_t g = 0; g < full; ++g)
        dequantize_group(codes.data() + g * QUANT_GROUP_BYTES, scales[g], out + g * QUANT_GROUP_SIZE);
    if (std::size_t rest = n % QUANT_GROUP_SIZE) {
        float tail[QUANT_GROUP_SIZE];
        dequantize_group(codes.data() + full * QUANT_GROUP_BYTES, scales[full], tail);
        std::memcpy(out + full * QUANT_GROUP_SIZE, tail, rest * sizeof(float));
    }
    return n;
}

std::vector<float> dequantize(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t len) {
    // Sized by what the scales can describe, never by the recorded length alone.
    const std::size_t n = std::min(len, scales.size() * QUANT_GROUP_SIZE);
    std::vector<float> out(n);
    dequantize_into(codes, scales, len, out.data());
    return out;
}

std::vector<float> dequantize(const QuantizedBlock& block) { return dequantize(block.codes, block.scales, block.len); }

std::vector<std::uint8_t> compress(Codec codec, std::span<const std::uint8_t> codes) {
    if (codec == Codec::None) return {codes.begin(), codes.end()};
    ZSTD_CCtx* cctx = thread_cctx();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    std::vector<std::uint8_t> out(ZSTD_compressBound(codes.size()));
    ZSTD_inBuffer in{codes.data(), codes.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // With the whole input and a compressBound-sized output, one e_end call finishes the frame;
    // loop anyway for as long as zstd reports bytes left to flush.
    for (;;) {
        std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
            throw_zstd(left);
        }
        if (left == 0) break;
        if (ob.pos == ob.size) out.resize(out.size() * 2), ob.dst = out.data(), ob.size = out.size();
    }
    out.resize(ob.pos);
    return out;
}

std::vector<std::uint8_t> decompress(Codec codec, std::span<const std::uint8_t> stored, std::size_t max_size) {
    if (codec == Codec::None) {
        if (stored.size() > max_size)
            throw Error::invalid_data("decompressed block exceeds " + std::to_string(max_size) + " bytes");
        return {stored.begin(), stored.end()};
    }
    ZSTD_DCtx* dctx = thread_dctx();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::vector<std::uint8_t> out;
    if (stored.empty()) return out;  // no frame was started, so none is incomplete
    // Capacity never exceeds max_size + 1: one byte more than allowed is enough to detect excess.
    const std::size_t cap_limit = max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
    out.resize(std::min(cap_limit, std::max<std::size_t>(stored.size() * 4, 256)));
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    std::size_t produced = 0;
    std::size_t hint = 0;
    for (;;) {
        ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
        hint = ZSTD_decompressStream(dctx, &ob, &in);
        if (ZSTD_isError(hint)) {
            ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            throw_zstd(hint);
        }
        produced += ob.pos;
        if (produced > max_size) {
            ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            throw Error::invalid_data("decompressed block exceeds " + std::to_string(max_size) + " bytes");
        }
        const bool out_full = ob.pos == ob.size;
        // Done once the input is consumed and either the last frame ended (hint 0: calling
        // again would wait for another frame) or the decoder had room left and stopped anyway.
        if (in.pos == in.size && (hint == 0 || !out_full)) break;
        if (out_full) {
            // Full at cap_limit means more than max_size bytes, which the check above refused.
            out.resize(std::min(cap_limit, out.size() * 2));
        }
    }
    out.resize(produced);
    if (hint != 0) {
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        throw Error::io(IoKind::UnexpectedEof, "incomplete frame");
    }
    return out;
}

Codec codec_from_byte(std::uint8_t byte) {
    if (byte > 1) throw Error::invalid_data("unknown compression codec id " + std::to_string(byte));
    return static_cast<Codec>(byte);
}

}  // namespace kvl
