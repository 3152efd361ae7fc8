#include "retrieval/quantization/int8_group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cpu_features.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvl {

namespace {

std::size_t groups_for(std::size_t dim) { return (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE; }

// One group's codes: x / scale rounded to nearest with halves away from zero, clamped to
// [-127, 127], NaN giving 0. No library call (std::round is one at the baseline instruction
// set): |t| is cut to 127 first, which changes no code, and rounding is truncation plus one where
// the dropped fraction is at least a half (exact here; adding 0.5 before truncating would round
// 0.49999997 up).
void group_codes(const float* __restrict x, std::size_t n, float scale, std::int8_t* __restrict out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // SSE2 is the x86-64 baseline; the same steps four lanes at a time.
    const __m128 sv = _mm_set1_ps(scale), cap = _mm_set1_ps(127.0f), half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 sign_mask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    auto lanes = [&](const float* p) {
        const __m128 t = _mm_div_ps(_mm_loadu_ps(p), sv);
        const __m128 a = _mm_min_ps(_mm_and_ps(_mm_and_ps(t, abs_mask), _mm_cmpord_ps(t, t)), cap);
        __m128 r = _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
        r = _mm_add_ps(r, _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(a, r), half), one));
        return _mm_cvttps_epi32(_mm_or_ps(r, _mm_and_ps(t, sign_mask)));
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i lo = _mm_packs_epi32(lanes(x + i), lanes(x + i + 4));
        const __m128i hi = _mm_packs_epi32(lanes(x + i + 8), lanes(x + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) {
        const float t = x[i] / scale;
        const float a = t == t ? std::min(std::fabs(t), 127.0f) : 0.0f;
        float r = static_cast<float>(static_cast<int>(a));
        r += a - r >= 0.5f ? 1.0f : 0.0f;
        out[i] = static_cast<std::int8_t>(static_cast<int>(t < 0.0f ? -r : r));
    }
}

// One group of n <= 32 elements: its scale and its first n codes.
void encode_group(const float* x, std::size_t n, float* scale_out, std::int8_t* codes) {
    float a = 0.0f;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Independent lanes instead of one serial chain of maxima; max_ps(v, m) keeps m where v
    // is NaN, exactly as the comparison below ignores NaN.
    if (n == INT8_GROUP_SIZE) {
        const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
        for (; i < n; i += 8) {
            m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), abs_mask), m0);
            m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4), abs_mask), m1);
        }
        __m128 m = _mm_max_ps(m0, m1);
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        a = _mm_cvtss_f32(m);
    }
#endif
    for (; i < n; ++i) {
        const float ax = std::fabs(x[i]);
        if (ax > a) a = ax;  // NaN never compares greater
    }
    // The floor keeps the scale positive for an all-zero group, whose codes are then 0.
    const float scale = std::max(1e-12f, a) / 127.0f;
    *scale_out = scale;
    group_codes(x, n, scale, codes);
}

// The variant for the process's CPU level, chosen once.
int8_group_detail::GroupsKernel chosen_kernel() {
    static const int8_group_detail::GroupsKernel kernel = int8_group_detail::available_variants().back().kernel;
    return kernel;
}

// Appends the codes and scales of x to the two arrays.
void encode_into(std::span<const float> x, std::vector<std::int8_t>& codes, std::vector<float>& scales) {
    const std::size_t groups = groups_for(x.size());
    const std::size_t whole = x.size() / INT8_GROUP_SIZE;
    const std::size_t at_codes = codes.size(), at_scales = scales.size();
    codes.resize(at_codes + groups * INT8_GROUP_SIZE, std::int8_t{0});  // positions past the token stay 0
    scales.resize(at_scales + groups);
    chosen_kernel()(x.data(), whole, scales.data() + at_scales, codes.data() + at_codes);
    if (whole < groups) {
        encode_group(x.data() + whole * INT8_GROUP_SIZE, x.size() - whole * INT8_GROUP_SIZE,
                     scales.data() + at_scales + whole, codes.data() + at_codes + whole * INT8_GROUP_SIZE);
    }
}

// Group by group: whole groups have a fixed trip count and the pointers are declared unaliased
// (int8 codes could otherwise alias anything), so the compiler vectorizes the loop at -O2.
void decode_into(const std::int8_t* __restrict codes, const float* __restrict scales, std::size_t dim,
                 float* __restrict out) {
    const std::size_t whole = dim / INT8_GROUP_SIZE;
    for (std::size_t g = 0; g < whole; ++g) {
        const float scale = scales[g];
        const std::int8_t* c = codes + g * INT8_GROUP_SIZE;
        float* o = out + g * INT8_GROUP_SIZE;
        for (std::size_t i = 0; i < INT8_GROUP_SIZE; ++i) o[i] = scale * static_cast<float>(c[i]);
    }
    for (std::size_t i = whole * INT8_GROUP_SIZE; i < dim; ++i) out[i] = scales[whole] * static_cast<float>(codes[i]);
}

}  // namespace

namespace int8_group_detail {

void encode_groups_baseline(const float* x, std::size_t groups, float* scales, std::int8_t* codes) {
    for (std::size_t g = 0; g < groups; ++g) {
        encode_group(x + g * INT8_GROUP_SIZE, INT8_GROUP_SIZE, scales + g, codes + g * INT8_GROUP_SIZE);
    }
}

static_assert(INT8_GROUP_SIZE == 32, "the vector kernel hard-codes the group shape");

std::vector<GroupsVariant> available_variants() {
    std::vector<GroupsVariant> out{{"baseline", encode_groups_baseline}};
    if (cpu::supports(cpu::KernelLevel::Avx512)) out.push_back({"avx512", encode_groups_avx512});
    return out;
}

}  // namespace int8_group_detail

Int8GroupToken int8_group_encode(std::span<const float> x, std::size_t expected_dim) {
    Int8GroupToken t;
    if (x.size() != expected_dim) return t;
    t.codes.reserve(groups_for(x.size()) * INT8_GROUP_SIZE);
    t.scales.reserve(groups_for(x.size()));
    encode_into(x, t.codes, t.scales);
    t.dim = x.size();
    return t;
}

std::vector<float> int8_group_decode(const Int8GroupToken& token, std::size_t expected_dim) {
    if (token.dim != expected_dim) return {};
    // A hand-built token may carry fewer codes or scales than its dim claims; never read past
    // them.
    if (token.codes.size() < token.dim || token.scales.size() < groups_for(token.dim)) return {};
    std::vector<float> out(token.dim);
    decode_into(token.codes.data(), token.scales.data(), token.dim, out.data());
    return out;
}

void Int8GroupTokenList::reserve(std::size_t n_tokens, std::size_t dim) {
    codes_.reserve(n_tokens * groups_for(dim) * INT8_GROUP_SIZE);
    scales_.reserve(n_tokens * groups_for(dim));
}

void Int8GroupTokenList::append(std::span<const float> x, std::size_t expected_dim) {
    std::uint32_t dim = 0;
    if (x.size() == expected_dim && x.size() <= std::numeric_limits<std::uint32_t>::max()) {
        encode_into(x, codes_, scales_);
        dim = static_cast<std::uint32_t>(x.size());
    }
    if (size_ == 0) {
        common_dim_ = dim;
    } else if (common_dim_ != kMixed && common_dim_ != dim) {
        // The first token of another length: from now on every token's length is kept.
        dims_.assign(size_, static_cast<std::uint32_t>(common_dim_));
        common_dim_ = kMixed;
    }
    if (common_dim_ == kMixed) dims_.push_back(dim);
    ++size_;
}

std::size_t Int8GroupTokenList::dim_of(std::size_t i) const {
    return common_dim_ == kMixed ? dims_[i] : static_cast<std::size_t>(common_dim_);
}

Int8GroupToken Int8GroupTokenList::token(std::size_t i) const {
    std::size_t group = 0;
    for (std::size_t j = 0; j < i; ++j) group += groups_for(dim_of(j));
    Int8GroupToken t;
    t.dim = dim_of(i);
    const std::size_t n = groups_for(t.dim);
    t.scales.assign(scales_.begin() + group, scales_.begin() + group + n);
    t.codes.assign(codes_.begin() + group * INT8_GROUP_SIZE, codes_.begin() + (group + n) * INT8_GROUP_SIZE);
    return t;
}

bool Int8GroupTokenList::decode_all(std::size_t expected_dim, std::vector<float>& out) const {
    if (!uniform(expected_dim)) return false;
    out.resize(size_ * expected_dim);
    const std::size_t groups = groups_for(expected_dim);
    for (std::size_t t = 0; t < size_; ++t) {
        decode_into(codes_.data() + t * groups * INT8_GROUP_SIZE, scales_.data() + t * groups, expected_dim,
                    out.data() + t * expected_dim);
    }
    return true;
}

bool Int8GroupTokenList::uniform(std::size_t dim) const { return size_ == 0 || common_dim_ == dim; }

std::size_t Int8GroupTokenList::heap_bytes() const {
    return codes_.capacity() + scales_.capacity() * sizeof(float) + dims_.capacity() * sizeof(std::uint32_t);
}

}  // namespace kvl
