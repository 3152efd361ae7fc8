// IEEE 754 half precision (binary16) conversions for the adapter bank and half-precision values. Narrowing rounds to the
// nearest value with ties to even, sends values beyond the half range to infinity and keeps NaN a
// NaN (quiet, with the top payload bits); widening is exact. From the Avx2 level of the CPU
// dispatcher (core/cpu_features) on, the bulk and single-value conversions use F16C; the choice is
// made once, on first use. The portable versions
// give bit-identical results and are exposed so that tests can hold the two side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvl {

using Half = std::uint16_t;  // the raw bits of one half-precision value

Half float_to_half(float f);
float half_to_float(Half h);

// Bulk forms; `out` must be exactly as long as `in`.
void floats_to_halves(std::span<const float> in, std::span<Half> out);
void halves_to_floats(std::span<const Half> in, std::span<float> out);
// halves_to_floats for a result far larger than the caches, which nothing reads soon: with F16C
// the floats are written with non-temporal stores (no read of the lines first, none left in the
// cache). The same values.
void halves_to_floats_streaming(std::span<const Half> in, std::span<float> out);

// Narrows `in` into 2 × in.size() bytes at `out` (any alignment; little-endian halves), as
// floats_to_halves does, and says where the values half precision does not hold were: the first
// finite value that narrowed to an infinity (its magnitude rounds beyond 65504), and the first
// NaN or infinity of the input (which narrows to itself). Each is in.size() when there is none.
struct HalfNarrowing {
    std::size_t first_overflow = 0;
    std::size_t first_non_finite = 0;
};
HalfNarrowing floats_to_half_bytes(std::span<const float> in, std::byte* out);

namespace half_detail {

Half float_to_half_portable(float f);
float half_to_float_portable(Half h);
void floats_to_halves_portable(const float* in, Half* out, std::size_t n);
void halves_to_floats_portable(const Half* in, float* out, std::size_t n);

// True when this process may run the F16C path: cpu::supports(Avx2), the level whose flags its
// file is compiled with (the CPU and the OS, for the vector state, both have to allow it).
bool cpu_has_f16c();

// Defined in half_avx2.cpp, compiled with F16C enabled; call only when cpu_has_f16c().
Half float_to_half_f16c(float f);
float half_to_float_f16c(Half h);
void floats_to_halves_f16c(const float* in, Half* out, std::size_t n);
void halves_to_floats_f16c(const Half* in, float* out, std::size_t n);
void halves_to_floats_streaming_f16c(const Half* in, float* out, std::size_t n);

}  // namespace half_detail
}  // namespace kvl
