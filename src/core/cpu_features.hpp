// The one CPU-feature dispatcher of the kernel. The processor's features are read once per
// process (cpuid, plus xgetbv for whether the operating system saves the vector registers: a CPU
// can have AVX-512 that the OS never enabled), and turned into one KernelLevel. Every family of
// numeric kernels (float and int8 distances, the 4-bit and int8 group quantizers, half-precision
// conversion) picks its variant from that level, once, so a process never mixes levels and one
// setting forces all of them.
//
// Levels are cumulative; each names the instruction sets its translation units are compiled with
// (see kvl_kernel_flags in CMakeLists.txt):
//   Scalar      baseline x86-64 (SSE2), or any other architecture
//   Avx2        AVX2, FMA and F16C, with the OS saving YMM state
//   Avx512      Avx2 plus AVX-512 F, BW, VL and DQ, with the OS saving opmask and ZMM state
//   Avx512Vnni  Avx512 plus AVX-512 VNNI
//
// Override: the environment variable KVL_CPU_LEVEL (scalar, avx2, avx512 or avx512-vnni) caps
// the level, so that tests and benchmarks can run the fallback paths on a wide machine. It never
// raises the level above what the CPU and OS support. It is read once, with the features; an
// unknown value is reported on stderr and ignored (the process keeps the detected level) rather
// than stopping a host program over a test knob.
//
// Everything here is thread-safe; the first call does the detection.
#pragma once

#include <optional>
#include <string_view>

namespace kvl::cpu {

enum class KernelLevel : int { Scalar = 0, Avx2 = 1, Avx512 = 2, Avx512Vnni = 3 };
inline constexpr int kKernelLevelCount = 4;

// What the CPU offers and the OS has enabled: a flag is true only when both hold (a vector
// extension whose register state the OS does not save is reported false).
struct Features {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512vnni = false;
};

// The features of this machine, detected on first call.
const Features& detected();

// The highest level a set of features supports.
KernelLevel level_for(const Features& f);

// "scalar", "avx2", "avx512", "avx512-vnni".
const char* level_name(KernelLevel level);
// Inverse of level_name; nullopt for anything else.
std::optional<KernelLevel> parse_level(std::string_view name);

// The level of this process: level_for(detected()), capped by KVL_CPU_LEVEL. Chosen once.
KernelLevel level();
// Whether kernels of `l` may run in this process (l <= level()).
bool supports(KernelLevel l);

}  // namespace kvl::cpu
