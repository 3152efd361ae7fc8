#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/half.hpp"
#include "retrieval/quantization/int8_group.hpp"
#include "retrieval/simd_distance.hpp"
#include "storage/quantization.hpp"

namespace kvl {
namespace {

using cpu::Features;
using cpu::KernelLevel;

Features avx2_machine() {
    Features f;
    f.avx2 = f.fma = f.f16c = true;
    return f;
}

Features avx512_machine() {
    Features f = avx2_machine();
    f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = true;
    return f;
}

// A level needs every one of its features: a CPU missing any of them drops to the level below,
// however much it has above (VNNI without BW is not an AVX-512 machine here).
TEST(CpuFeatures, LevelNeedsEveryFeatureOfIt) {
    struct Case {
        const char* what;
        Features f;
        KernelLevel want;
    };
    std::vector<Case> cases = {
        {"nothing", Features{}, KernelLevel::Scalar},
        {"avx2 set", avx2_machine(), KernelLevel::Avx2},
        {"avx512 set", avx512_machine(), KernelLevel::Avx512},
    };
    Features f = avx2_machine();
    f.f16c = false;
    cases.push_back({"avx2 without f16c", f, KernelLevel::Scalar});
    f = avx2_machine();
    f.fma = false;
    cases.push_back({"avx2 without fma", f, KernelLevel::Scalar});
    f = avx512_machine();
    f.avx512vnni = true;
    cases.push_back({"avx512 with vnni", f, KernelLevel::Avx512Vnni});
    f.avx512bw = false;
    cases.push_back({"vnni without bw", f, KernelLevel::Avx2});
    f = avx512_machine();
    f.avx2 = false;
    cases.push_back({"avx512 without avx2", f, KernelLevel::Scalar});
    f = avx512_machine();
    f.avx512dq = false;
    cases.push_back({"avx512 without dq", f, KernelLevel::Avx2});
    for (const Case& c : cases) EXPECT_EQ(cpu::level_for(c.f), c.want) << c.what;
}

TEST(CpuFeatures, LevelNamesRoundTripAndNothingElseParses) {
    for (int i = 0; i < cpu::kKernelLevelCount; ++i) {
        const auto l = static_cast<KernelLevel>(i);
        EXPECT_EQ(cpu::parse_level(cpu::level_name(l)), l);
    }
    for (const char* bad : {"", "AVX2", "avx", "avx512vnni", "scalar ", "native"}) {
        EXPECT_FALSE(cpu::parse_level(bad).has_value()) << '"' << bad << '"';
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The compiler's own detection (which also asks the OS about vector state) is an independent
// reading of the same bits: a wrong cpuid bit or xgetbv mask here would disagree with it.
TEST(CpuFeatures, DetectionAgreesWithTheCompilersCpuModel) {
    const Features& f = cpu::detected();
    EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(f.fma, bool(__builtin_cpu_supports("fma")));
    EXPECT_EQ(f.f16c, bool(__builtin_cpu_supports("f16c")));
    EXPECT_EQ(f.avx512f, bool(__builtin_cpu_supports("avx512f")));
    EXPECT_EQ(f.avx512bw, bool(__builtin_cpu_supports("avx512bw")));
    EXPECT_EQ(f.avx512vl, bool(__builtin_cpu_supports("avx512vl")));
    EXPECT_EQ(f.avx512dq, bool(__builtin_cpu_supports("avx512dq")));
    EXPECT_EQ(f.avx512vnni, bool(__builtin_cpu_supports("avx512vnni")));
}
#endif

// The process level is the detected one, capped by KVL_CPU_LEVEL when set. ctest runs this binary
// once more with the variable set, so both branches are exercised.
TEST(CpuFeatures, ProcessLevelIsTheDetectedOneCappedByTheEnvironment) {
    const KernelLevel hw = cpu::level_for(cpu::detected());
    KernelLevel want = hw;
    if (const char* env = std::getenv("KVL_CPU_LEVEL"); env != nullptr && *env != '\0') {
        if (auto cap = cpu::parse_level(env); cap && *cap < hw) want = *cap;
    }
    EXPECT_EQ(cpu::level(), want) << "detected " << cpu::level_name(hw);
    for (int i = 0; i < cpu::kKernelLevelCount; ++i) {
        const auto l = static_cast<KernelLevel>(i);
        EXPECT_EQ(cpu::supports(l), i <= static_cast<int>(want)) << cpu::level_name(l);
    }
}

// Every kernel family runs the variant of the one process level, never its own choice.
TEST(CpuFeatures, EveryKernelFamilyFollowsTheProcessLevel) {
    const KernelLevel l = cpu::level();
    EXPECT_EQ(simd::active().level, l);
    EXPECT_EQ(half_detail::cpu_has_f16c(), l >= KernelLevel::Avx2);
    EXPECT_EQ(std::string(quant_detail::available_variants().back().name),
              l >= KernelLevel::Avx512 ? "avx512" : "baseline");
    EXPECT_EQ(std::string(int8_group_detail::available_variants().back().name),
              l >= KernelLevel::Avx512 ? "avx512" : "baseline");
}

}  // namespace
}  // namespace kvl
