#include "core/half.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/cpu_features.hpp"

namespace kvl {
namespace half_detail {

// Layouts: float = 1 sign | 8 exponent (bias 127) | 23 mantissa;
//          half  = 1 sign | 5 exponent (bias 15)  | 10 mantissa.
Half float_to_half_portable(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t exp = (x >> 23) & 0xFFu;
    std::uint32_t mant = x & 0x7FFFFFu;

    if (exp == 0xFF) {
        // Infinity stays infinity; a NaN keeps its top payload bits and is made quiet, so that a
        // payload living only in the low bits cannot turn into infinity.
        if (mant == 0) return static_cast<Half>(sign | 0x7C00u);
        return static_cast<Half>(sign | 0x7C00u | 0x0200u | (mant >> 13));
    }
    const int e = static_cast<int>(exp) - 127 + 15;  // rebiased exponent
    if (e >= 31) return static_cast<Half>(sign | 0x7C00u);  // beyond the half range
    if (e <= 0) {
        // Result is subnormal (or zero): value = m * 2^-24, so shift the full significand right
        // by 14 - e and round the bits shifted out.
        if (e < -10) return sign;  // below half the smallest subnormal: rounds to zero
        mant |= 0x800000u;
        const int shift = 14 - e;  // 14..24
        std::uint32_t r = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (r & 1u))) ++r;  // may carry into the smallest normal
        return static_cast<Half>(sign | r);
    }
    std::uint32_t r = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // a carry may reach infinity, as it should
    return static_cast<Half>(sign | r);
}

float half_to_float_portable(Half h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float, which has the range to hold it exactly.
            int e = -14;
            while (!(mant & 0x400u)) {
                mant <<= 1;
                --e;
            }
            mant &= 0x3FFu;
            bits = sign | (static_cast<std::uint32_t>(e + 127) << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Infinity, or NaN made quiet with its payload kept: the hardware conversion does the
        // same, and both paths must agree bit for bit.
        bits = sign | 0x7F800000u | (mant << 13);
        if (mant != 0) bits |= 0x400000u;
    } else {
        bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

void floats_to_halves_portable(const float* in, Half* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float_to_half_portable(in[i]);
}

void halves_to_floats_portable(const Half* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float_portable(in[i]);
}

bool cpu_has_f16c() {
    // The F16C file is compiled with AVX2 and FMA as well, so the compiler may use them there.
    return cpu::supports(cpu::KernelLevel::Avx2);
}

}  // namespace half_detail

namespace {

struct HalfKernels {
    Half (*to_half)(float);
    float (*to_float)(Half);
    void (*to_halves)(const float*, Half*, std::size_t);
    void (*to_floats)(const Half*, float*, std::size_t);
    void (*to_floats_streaming)(const Half*, float*, std::size_t);
};

const HalfKernels& kernels() {
    static const HalfKernels k = half_detail::cpu_has_f16c()
        ? HalfKernels{half_detail::float_to_half_f16c, half_detail::half_to_float_f16c,
                      half_detail::floats_to_halves_f16c, half_detail::halves_to_floats_f16c,
                      half_detail::halves_to_floats_streaming_f16c}
        : HalfKernels{half_detail::float_to_half_portable, half_detail::half_to_float_portable,
                      half_detail::floats_to_halves_portable, half_detail::halves_to_floats_portable,
                      half_detail::halves_to_floats_portable};
    return k;
}

}  // namespace

Half float_to_half(float f) { return kernels().to_half(f); }
float half_to_float(Half h) { return kernels().to_float(h); }

void floats_to_halves(std::span<const float> in, std::span<Half> out) {
    assert(in.size() == out.size());
    kernels().to_halves(in.data(), out.data(), in.size());
}

HalfNarrowing floats_to_half_bytes(std::span<const float> in, std::byte* out) {
    HalfNarrowing found{in.size(), in.size()};
    // Chunks small enough to stay in the first-level cache between the conversion and the scan
    // for infinities that follows it.
    constexpr std::size_t CHUNK = 4096;
    const auto to_halves = kernels().to_halves;
    Half scratch[CHUNK];
    for (std::size_t i = 0; i < in.size(); i += CHUNK) {
        const std::size_t n = std::min(CHUNK, in.size() - i);
        std::byte* dst = out + 2 * i;
        // Straight into the destination when it is aligned for halves, else through the scratch.
        const bool aligned = reinterpret_cast<std::uintptr_t>(dst) % alignof(Half) == 0;
        Half* h = aligned ? reinterpret_cast<Half*>(dst) : scratch;
        to_halves(in.data() + i, h, n);
        if (!aligned) std::memcpy(dst, scratch, 2 * n);
        // Any half with an all-ones exponent (an infinity or a NaN), four at a time: in each
        // 16-bit lane, (h & 0x7FFF) + 0x0400 reaches bit 15 exactly when h & 0x7FFF >= 0x7C00, and
        // never carries into the next lane. Only a chunk with one is looked at value by value.
        std::uint64_t hits = 0;
        std::size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            std::uint64_t w;
            std::memcpy(&w, h + j, sizeof w);
            hits |= ((w & 0x7FFF7FFF7FFF7FFFull) + 0x0400040004000400ull) & 0x8000800080008000ull;
        }
        for (; j < n; ++j) hits |= (h[j] & 0x7C00u) == 0x7C00u;
        if (hits) {
            for (std::size_t k = 0; k < n; ++k) {
                if ((h[k] & 0x7C00u) != 0x7C00u) continue;
                std::size_t& first = std::isfinite(in[i + k]) ? found.first_overflow : found.first_non_finite;
                first = std::min(first, i + k);
            }
        }
    }
    return found;
}

void halves_to_floats(std::span<const Half> in, std::span<float> out) {
    assert(in.size() == out.size());
    kernels().to_floats(in.data(), out.data(), in.size());
}

void halves_to_floats_streaming(std::span<const Half> in, std::span<float> out) {
    assert(in.size() == out.size());
    kernels().to_floats_streaming(in.data(), out.data(), in.size());
}

}  // namespace kvl
