// Group-wise int8 codec of the in-memory token tier: every 32 consecutive elements of a token
// share one f32 scale, so a 128-float token (512 bytes) is held in 128 codes + 4 scales.
//
// Int8GroupToken is the codec's plain form (one token, its own vectors). The tier itself keeps a
// cell's tokens in an Int8GroupTokenList, which packs all of them into three flat arrays so that
// a token costs 1 byte per element and 4 bytes per group (and 4 bytes for its length once the
// list holds tokens of two lengths); nothing per token is allocated separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvl {

inline constexpr std::size_t INT8_GROUP_SIZE = 32;

struct Int8GroupToken {
    std::vector<std::int8_t> codes;  // ceil(dim / 32) * 32; the last group padded with 0 codes
    std::vector<float> scales;       // ceil(dim / 32)
    std::size_t dim = 0;             // 0 marks a token whose length did not match the expected dim
};

// Encodes x; a length other than expected_dim gives the empty token (dim 0). Per group:
// a = max(1e-12, max |x|) with NaN ignored, scale = a / 127, code = x / scale rounded to
// nearest (halves away from zero), clamped to [-127, 127]; a NaN quotient gives code 0.
Int8GroupToken int8_group_encode(std::span<const float> x, std::size_t expected_dim);

// scale * code for the first dim codes; empty when the token's dim differs from expected_dim.
std::vector<float> int8_group_decode(const Int8GroupToken& token, std::size_t expected_dim);

// A cell's tokens, encoded, in order. Immutable once built and shared by the tier's readers.
class Int8GroupTokenList {
public:
    // Reserves room for n tokens of dim elements each (the usual case: one key's tokens).
    void reserve(std::size_t n_tokens, std::size_t dim);
    // Encodes x against expected_dim and appends it (a mismatch appends an empty token; tokens
    // longer than 2^32 - 1 elements are also stored as mismatches).
    void append(std::span<const float> x, std::size_t expected_dim);

    std::size_t size() const { return size_; }
    // Token i in plain form (walks the list; for tests and diagnostics).
    Int8GroupToken token(std::size_t i) const;
    // Decodes every token, back to back, into out (replacing its contents). Returns false, with
    // out unspecified, when any token's dim differs from expected_dim.
    bool decode_all(std::size_t expected_dim, std::vector<float>& out) const;
    // Heap bytes held by the three arrays (capacity, not size).
    std::size_t heap_bytes() const;

    // Whether every token has exactly `dim` elements. Then the list is size() rows of
    // ceil(dim / 32) * 32 codes (the tail of the last group 0) in codes(), and size() rows of
    // ceil(dim / 32) scales in scales(): what the per-token stage scores without decoding.
    bool uniform(std::size_t dim) const;
    const std::int8_t* codes() const { return codes_.data(); }
    const float* scales() const { return scales_.data(); }

private:
    std::vector<std::int8_t> codes_;
    std::vector<float> scales_;
    // Each token's length, kept only once two lengths differ (common_dim_ is kMixed then): the
    // usual list, one key's tokens, has one length, and this would be a block per cell.
    std::vector<std::uint32_t> dims_;
    // The one dim every token has so far, or kMixed once two differ.
    static constexpr std::uint64_t kMixed = ~std::uint64_t{0};
    std::uint64_t common_dim_ = 0;
    std::size_t size_ = 0;
    std::size_t dim_of(std::size_t i) const;
};

// The encoder's variants for whole groups, for tests and benchmarks: each encodes `groups` groups
// of 32 floats (32 codes and one scale out per group) with identical results. The last of
// available_variants() is the one for the process's cpu::level(), and the only one encoding uses.
namespace int8_group_detail {
using GroupsKernel = void (*)(const float* x, std::size_t groups, float* scales, std::int8_t* codes);
struct GroupsVariant {
    const char* name;
    GroupsKernel kernel;
};
// The variants this process may run (cpu::supports), baseline first.
std::vector<GroupsVariant> available_variants();
void encode_groups_baseline(const float* x, std::size_t groups, float* scales, std::int8_t* codes);
void encode_groups_avx512(const float* x, std::size_t groups, float* scales, std::int8_t* codes);
}  // namespace int8_group_detail

}  // namespace kvl
