/*
 * Reduces the processor's feature bits to one kernel level that stays fixed for the life of the
 * process. detected() caches what detect() reads from cpuid and XCR0; on its first call level()
 * has choose() map those flags through level_for() and apply the environment cap, then caches the
 * outcome. supports() compares against that cached level, so changing the variable later has no
 * effect.
 */
#include "core/cpu_features.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KVL_X86 1
#endif

namespace kvl::cpu {

namespace {

#if defined(KVL_X86)

constexpr bool bit(std::uint32_t reg, int n) { return (reg >> n) & 1u; }

// XCR0 through inline assembly: the intrinsic would need -mxsave for this whole file, and this
// file must stay baseline. Only valid once cpuid reported OSXSAVE.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

Features detect() {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Without leaf 1 every flag stays false, which level_for() maps to Scalar.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool fma = bit(c, 12), osxsave = bit(c, 27), avx = bit(c, 28), f16c = bit(c, 29);
    // XCR0 bits 1-2: SSE and YMM state; bits 5-7: opmask, upper halves of ZMM0-15, ZMM16-31.
    const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    // Both bits must be set: an XCR0 of 0x2 (SSE state alone) fails, while 0xE7 passes this test
    // and the ZMM one below.
    const bool os_ymm = (xcr0 & 0x6) == 0x6;
    const bool os_zmm = os_ymm && (xcr0 & 0xE0) == 0xE0;
    if (!avx || !os_ymm) return f;  // every extension below uses the VEX state
    f.fma = fma;
    f.f16c = f16c;
    // If leaf 7 is absent, fma and f16c may already be true, but avx2 stays false and the level is
    // still Scalar.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.avx2 = bit(b, 5);
    // Leaving here keeps avx2, so a machine whose ZMM state is not enabled can still reach Avx2.
    if (!os_zmm) return f;
    f.avx512f = bit(b, 16);
    f.avx512dq = bit(b, 17);
    f.avx512bw = bit(b, 30);
    f.avx512vl = bit(b, 31);
    f.avx512vnni = bit(c, 11);
    return f;
}

#else

Features detect() { return {}; }

#endif

// Indexed by the numeric value of KernelLevel in both directions, so the order must follow the
// enum.
constexpr const char* kNames[kKernelLevelCount] = {"scalar", "avx2", "avx512", "avx512-vnni"};

KernelLevel choose() {
    const KernelLevel hw = level_for(detected());
    const char* env = std::getenv("KVL_CPU_LEVEL");
    if (env == nullptr || *env == '\0') return hw;
    const std::optional<KernelLevel> cap = parse_level(env);
    if (!cap) {
        std::fprintf(stderr,
                     "keelvault: ignoring KVL_CPU_LEVEL=%s (expected scalar, avx2, avx512 or avx512-vnni); "
                     "using %s\n",
                     env, level_name(hw));
        return hw;
    }
    // The cap can only lower: avx2 (1) on an Avx512 machine (2) gives Avx2, while avx512 on an
    // Avx2 machine leaves Avx2.
    return *cap < hw ? *cap : hw;
}

}  // namespace

const Features& detected() {
    static const Features f = detect();
    return f;
}

KernelLevel level_for(const Features& f) {
    // The tests are nested, so a flag of a higher level counts only when the lower levels are
    // complete: VNNI without AVX-512 BW yields Avx2.
    if (!(f.avx2 && f.fma && f.f16c)) return KernelLevel::Scalar;
    if (!(f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq)) return KernelLevel::Avx2;
    return f.avx512vnni ? KernelLevel::Avx512Vnni : KernelLevel::Avx512;
}

const char* level_name(KernelLevel level) {
    const int i = static_cast<int>(level);
    return i >= 0 && i < kKernelLevelCount ? kNames[i] : "unknown";
}

std::optional<KernelLevel> parse_level(std::string_view name) {
    for (int i = 0; i < kKernelLevelCount; ++i) {
        if (name == kNames[i]) return static_cast<KernelLevel>(i);
    }
    return std::nullopt;
}

KernelLevel level() {
    static const KernelLevel chosen = choose();
    return chosen;
}

bool supports(KernelLevel l) { return static_cast<int>(l) <= static_cast<int>(level()); }

}  // namespace kvl::cpu
