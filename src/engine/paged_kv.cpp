/*
 * Converts a flat key and value buffer into zero-padded blocks and back. Each direction has a
 * planning step, which refuses bad or overflowing sizes, and a copying step, which compares the
 * buffers with the plan before it writes. The functions that return vectors plan, allocate and
 * copy in that order, and a caller with buffers of its own has to follow the same order. Tokens
 * lie in the same order in both layouts, so the copies need no index arithmetic and only the
 * padding at the end differs.
 */
#include "engine/paged_kv.hpp"

#include <algorithm>

#include "core/error.hpp"

namespace kvl {

namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// a * b, or false when the product does not fit 64 bits.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Shared by both planners, so an overflow reads the same in either direction. They refuse zero
// factors first, which makes the result at least 1.
std::uint64_t checked_kv_dim(std::uint64_t num_kv_heads, std::uint64_t head_dim) {
    std::uint64_t kv_dim;
    if (!mul(num_kv_heads, head_dim, kv_dim))
        throw Error::invalid_argument("num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" + dec(num_kv_heads) +
                                      ", head_dim=" + dec(head_dim) + ")");
    return kv_dim;
}

}  // namespace

PagedShape plan_flat_to_paged(std::uint64_t flat_len, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                              std::uint64_t block_size) {
    // Must come before the arithmetic: a zero here would become a zero divisor in one of the
    // divisions below.
    if (num_kv_heads == 0 || head_dim == 0 || block_size == 0)
        throw Error::invalid_argument("num_kv_heads, head_dim, block_size must all be > 0");
    PagedShape s;
    s.kv_dim = checked_kv_dim(num_kv_heads, head_dim);
    std::uint64_t stride;
    if (!mul(2, s.kv_dim, stride))
        throw Error::invalid_argument("2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" +
                                      dec(num_kv_heads) + ", head_dim=" + dec(head_dim) + ")");
    // stride is the number of floats one token takes in K and V together. One head of size 2 gives
    // kv_dim 2 and stride 4, so 24 floats hold 6 tokens and 26 are refused. A length of 0 passes
    // and plans zero blocks.
    if (flat_len % stride != 0)
        throw Error::invalid_argument("flat_kv length " + dec(flat_len) +
                                      " is not a multiple of 2 * num_kv_heads * head_dim = " + dec(stride));
    s.seq_len = flat_len / stride;
    // Written without seq_len + block_size - 1, which could wrap.
    s.num_blocks = s.seq_len / block_size + (s.seq_len % block_size != 0 ? 1 : 0);
    std::uint64_t slots;
    // slots is read only if the first product fitted. Six tokens in blocks of 4 need 2 blocks, so
    // 8 slots and, with kv_dim 2, 16 floats per buffer. A huge block_size can overflow here even
    // for a short input, because padding counts too.
    if (!mul(s.num_blocks, block_size, slots) || !mul(slots, s.kv_dim, s.block_values) ||
        s.block_values > kMaxKvValues)
        throw Error::invalid_argument("paged buffer of num_blocks * block_size * kv_dim values is too large (num_blocks=" +
                                      dec(s.num_blocks) + ", block_size=" + dec(block_size) +
                                      ", kv_dim=" + dec(s.kv_dim) + ")");
    return s;
}

void flat_to_paged_into(std::span<const float> flat, const PagedShape& shape, std::span<float> k_blocks,
                        std::span<float> v_blocks) {
    // For a planned shape this is half the flat length, so the product cannot wrap.
    const std::size_t half = static_cast<std::size_t>(shape.seq_len * shape.kv_dim);
    if (flat.size() != 2 * half || k_blocks.size() != shape.block_values || v_blocks.size() != shape.block_values)
        throw Error::invalid_argument("flat_to_paged_into: buffer sizes do not match the planned shape");
    // The token-major order of a half is already the row-major order of the blocks: one copy each.
    std::copy_n(flat.begin(), half, k_blocks.begin());
    // A caller's buffer may hold old data, so the tail is cleared explicitly. With 16 floats and a
    // half of 12, the last 4 become zero.
    std::fill(k_blocks.begin() + static_cast<std::ptrdiff_t>(half), k_blocks.end(), 0.0f);
    std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(half), half, v_blocks.begin());
    std::fill(v_blocks.begin() + static_cast<std::ptrdiff_t>(half), v_blocks.end(), 0.0f);
}

PagedKv flat_to_paged(std::span<const float> flat_kv, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                      std::uint64_t block_size) {
    PagedShape shape = plan_flat_to_paged(flat_kv.size(), num_kv_heads, head_dim, block_size);
    PagedKv out;
    // The planner's kMaxKvValues limit keeps the byte size of each buffer within a signed 64-bit
    // count.
    out.k_blocks.resize(static_cast<std::size_t>(shape.block_values));
    out.v_blocks.resize(static_cast<std::size_t>(shape.block_values));
    flat_to_paged_into(flat_kv, shape, out.k_blocks, out.v_blocks);
    return out;
}

std::uint64_t plan_paged_to_flat(std::uint64_t k_len, std::uint64_t v_len, std::uint64_t seq_len,
                                 std::uint64_t num_kv_heads, std::uint64_t head_dim) {
    // No block size is needed in this direction: padding lies only after the last token, so the
    // wanted values are a prefix of each buffer.
    if (num_kv_heads == 0 || head_dim == 0) throw Error::invalid_argument("num_kv_heads and head_dim must be > 0");
    const std::uint64_t kv_dim = checked_kv_dim(num_kv_heads, head_dim);
    std::uint64_t need;
    // An overflowing need is beyond any buffer: the capacity message is the true one.
    if (!mul(seq_len, kv_dim, need) || k_len < need || v_len < need)
        throw Error::invalid_argument("seq_len=" + dec(seq_len) + " exceeds block buffer capacity (k=" + dec(k_len) +
                                      ", v=" + dec(v_len) + ", kv_dim=" + dec(kv_dim) + ")");
    return need;
}

void paged_to_flat_into(std::span<const float> k_blocks, std::span<const float> v_blocks, std::uint64_t half,
                        std::span<float> flat) {
    // Halving flat.size() avoids computing 2 * half, which could wrap. The remainder test is
    // needed as well: a size of 7 halves to 3 and would otherwise match a half of 3.
    if (k_blocks.size() < half || v_blocks.size() < half || flat.size() / 2 != half || flat.size() % 2 != 0)
        throw Error::invalid_argument("paged_to_flat_into: buffer sizes do not match the planned length");
    const auto h = static_cast<std::size_t>(half);
    std::copy_n(k_blocks.begin(), h, flat.begin());
    std::copy_n(v_blocks.begin(), h, flat.begin() + static_cast<std::ptrdiff_t>(h));
}

std::vector<float> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                 std::uint64_t seq_len, std::uint64_t num_kv_heads, std::uint64_t head_dim) {
    // need <= k_blocks.size(), a real buffer, so 2 * need cannot overflow.
    const std::uint64_t need = plan_paged_to_flat(k_blocks.size(), v_blocks.size(), seq_len, num_kv_heads, head_dim);
    // Blocks may be longer than needed: two buffers of 16 floats with a need of 12 give 24 floats.
    std::vector<float> flat(static_cast<std::size_t>(2 * need));
    paged_to_flat_into(k_blocks, v_blocks, need, flat);
    return flat;
}

std::string torch_device_message(std::string_view device) {
    return "flat_to_paged_torch requires a cpu tensor; got device='" + std::string(device) +
           "'. Call tensor.cpu() before passing it in.";
}

std::string torch_dtype_message(std::string_view dtype) {
    return "flat_to_paged_torch requires float32; got dtype=" + std::string(dtype) +
           ". Call tensor.to(torch.float32) before passing it in.";
}

}  // namespace kvl
