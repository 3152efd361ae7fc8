#include "retrieval/simd_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "retrieval/simd_distance_kernels.hpp"

namespace kvl {
namespace simd {
namespace detail {

// Max |x| ignoring NaN; the order of the comparison is what makes NaN drop out, and the vector
// variants use max instructions that behave the same way.
static inline float max_abs_step(float m, float x) {
    const float ax = std::fabs(x);
    return ax > m ? ax : m;
}

static inline float scale_for_max(float m) { return m == 0.0f ? 1.0f : m / 127.0f; }

// Rounds t to nearest with halves away from zero and clamps to [-127, 127]; NaN gives 0.
// The clamp happens in float so the conversion to an integer is always defined.
static inline std::int8_t code_for(float t) {
    if (std::isnan(t)) return 0;
    float r = std::round(t);
    r = r < -127.0f ? -127.0f : (r > 127.0f ? 127.0f : r);
    return static_cast<std::int8_t>(r);
}

// The scalar kernels are the reference the vector variants are tested and benchmarked against.
// GCC vectorizes loops at -O2, which would make the "scalar" figures meaningless and blur what
// the reference is; the attribute keeps them element by element in source order.
#define KVL_PLAIN_SCALAR __attribute__((optimize("no-tree-vectorize")))

KVL_PLAIN_SCALAR float dot_f32_scalar(const float* a, const float* b, std::size_t n) {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

KVL_PLAIN_SCALAR std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
    return sum;
}

KVL_PLAIN_SCALAR float quantize_i8_scalar(const float* x, std::size_t n, std::int8_t* codes) {
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i) m = max_abs_step(m, x[i]);
    const float scale = scale_for_max(m);
    const float inv = 1.0f / scale;
    for (std::size_t i = 0; i < n; ++i) codes[i] = code_for(x[i] * inv);
    return scale;
}

void dot_f32_rows_scalar(const float* q, const float* rows, std::size_t n_rows, std::size_t n, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) out[r] = dot_f32_scalar(q, rows + r * n, n);
}

KVL_PLAIN_SCALAR void dot_i8_groups_scalar(const std::int8_t* q, std::size_t n_q, const std::int8_t* t,
                                            std::size_t n_t, std::size_t groups, std::int32_t* out) {
    const std::size_t row = groups * kDotGroup;
    for (std::size_t i = 0; i < n_q; ++i) {
        for (std::size_t j = 0; j < n_t; ++j) {
            for (std::size_t g = 0; g < groups; ++g) {
                const std::int8_t* a = q + i * row + g * kDotGroup;
                const std::int8_t* b = t + j * row + g * kDotGroup;
                std::int32_t sum = 0;
                for (std::size_t c = 0; c < kDotGroup; ++c) sum += std::int32_t{a[c]} * std::int32_t{b[c]};
                out[(i * n_t + j) * groups + g] = sum;
            }
        }
    }
}

bool coded_cell_score_none(const LaneQuery&, const std::int8_t*, const float*, std::size_t, float, bool, std::size_t,
                           float*) {
    return false;
}

// Kernels::dot_i8_rows from a level's dot_i8, one row at a time.
template <std::int32_t (*Dot)(const std::int8_t*, const std::int8_t*, std::size_t)>
void dot_i8_rows_each(const std::int8_t* q, const std::int8_t* rows, std::size_t n_rows, std::size_t n,
                      std::int32_t* out) {
    for (std::size_t r = 0; r < n_rows; ++r) out[r] = Dot(q, rows + r * n, n);
}

}  // namespace detail

namespace {

const Kernels kTables[kLevelCount] = {
    {Level::Scalar, "scalar", detail::dot_f32_scalar, detail::dot_i8_scalar, detail::quantize_i8_scalar,
     detail::dot_f32_rows_scalar, detail::dot_i8_groups_scalar, detail::coded_cell_score_none,
     detail::dot_i8_rows_each<detail::dot_i8_scalar>},
    {Level::Avx2, "avx2", detail::dot_f32_avx2, detail::dot_i8_avx2, detail::quantize_i8_avx2,
     detail::dot_f32_rows_avx2, detail::dot_i8_groups_avx2, detail::coded_cell_score_none,
     detail::dot_i8_rows_each<detail::dot_i8_avx2>},
    {Level::Avx512, "avx512", detail::dot_f32_avx512, detail::dot_i8_avx512, detail::quantize_i8_avx512,
     detail::dot_f32_rows_avx512, detail::dot_i8_groups_avx2, detail::coded_cell_score_none,
     detail::dot_i8_rows_each<detail::dot_i8_avx512>},
    {Level::Avx512Vnni, "avx512-vnni", detail::dot_f32_avx512, detail::dot_i8_avx512_vnni,
     detail::quantize_i8_avx512, detail::dot_f32_rows_avx512, detail::dot_i8_groups_avx512_vnni,
     detail::coded_cell_score_avx512_vnni, detail::dot_i8_rows_avx512_vnni},
};

}  // namespace

LaneQueryBuffer lay_out_lanes(const std::int8_t* codes, const float* scales, std::size_t n_q, std::size_t groups) {
    constexpr std::size_t L = kLanes;
    const std::size_t blocks = (n_q + L - 1) / L, chunks = groups * (kDotGroup / 4), row = groups * kDotGroup;
    LaneQueryBuffer out;
    out.n_q = n_q;
    out.groups = groups;
    out.chunks.assign(blocks * chunks * L, 0);
    out.scales.assign(blocks * groups * L, 0.0f);
    out.bias.assign(blocks * groups * L, 0);
    for (std::size_t i = 0; i < n_q; ++i) {
        const std::size_t b = i / L, lane = i % L;
        const std::int8_t* token = codes + i * row;
        // A block of at most half the lanes holds each token twice, in lanes i and i + L / 2:
        // the kernel then scores two stored tokens per pass, one per half.
        const bool paired = n_q - b * L <= L / 2;
        for (const std::size_t at : {lane, lane + L / 2}) {
            if (at != lane && !paired) break;
            for (std::size_t c = 0; c < chunks; ++c) std::memcpy(&out.chunks[(b * chunks + c) * L + at], token + c * 4, 4);
            for (std::size_t g = 0; g < groups; ++g) {
                std::int32_t sum = 0;
                for (std::size_t e = 0; e < kDotGroup; ++e) sum += token[g * kDotGroup + e];
                out.bias[(b * groups + g) * L + at] = -128 * sum;
                out.scales[(b * groups + g) * L + at] = scales[i * groups + g];
            }
        }
    }
    return out;
}

bool available(Level level) { return cpu::supports(level); }

const Kernels& kernels(Level level) { return kTables[static_cast<int>(level)]; }

const Kernels& active() {
    static const Kernels& chosen = kTables[static_cast<int>(cpu::level())];
    return chosen;
}

}  // namespace simd

float dot_f32(std::span<const float> a, std::span<const float> b) {
    return simd::active().dot_f32(a.data(), b.data(), std::min(a.size(), b.size()));
}

void dot_f32_rows(std::span<const float> q, std::span<const float> rows, std::size_t n_rows, float* out) {
    // Never read past rows, whatever the caller claims.
    if (!q.empty()) n_rows = std::min(n_rows, rows.size() / q.size());
    simd::active().dot_f32_rows(q.data(), rows.data(), n_rows, q.size(), out);
}

float dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    const auto kernel = simd::active().dot_i8;
    if (n <= simd::kDotI8ChunkMax) return static_cast<float>(kernel(a.data(), b.data(), n));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; i += simd::kDotI8ChunkMax) {
        sum += kernel(a.data() + i, b.data() + i, std::min(simd::kDotI8ChunkMax, n - i));
    }
    return static_cast<float>(sum);
}

QuantizedVector quantize_i8(std::span<const float> x) {
    QuantizedVector q;
    q.codes.resize(x.size());
    q.scale = simd::active().quantize_i8(x.data(), x.size(), q.codes.data());
    return q;
}

std::vector<float> dequantize_i8(const QuantizedVector& q) {
    std::vector<float> out(q.codes.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = q.scale * static_cast<float>(q.codes[i]);
    return out;
}

}  // namespace kvl
