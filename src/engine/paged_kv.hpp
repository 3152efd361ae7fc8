// Conversions between a flat KV cache and the paged block layout of a serving stack. Stateless;
// safe from any thread.
//
// Flat layout: 2 * seq_len * kv_dim floats, kv_dim = num_kv_heads * head_dim; the first half is
// K, the second V; within a half token t occupies [t * kv_dim, (t + 1) * kv_dim).
// Paged layout: for K and for V separately, num_blocks * block_size * kv_dim floats, i.e. shape
// (num_blocks, block_size, num_kv_heads, head_dim) row-major, num_blocks = ceil(seq_len /
// block_size); token t sits in block t / block_size, slot t % block_size; slots after the last
// token are zero.
//
// Errors, for the Python binding: every failure is a kvl::Error of kind InvalidArgument, raised
// as ValueError whose text is what(), "invalid argument: {detail}", with one of these details:
//   "num_kv_heads, head_dim, block_size must all be > 0"                          (flat_to_paged)
//   "flat_kv length {len} is not a multiple of 2 * num_kv_heads * head_dim = {stride}"
//   "num_kv_heads and head_dim must be > 0"                                        (paged_to_flat)
//   "seq_len={seq_len} exceeds block buffer capacity (k={k_len}, v={v_len}, kv_dim={kv_dim})"
//   "num_kv_heads * head_dim overflows 64 bits (num_kv_heads={h}, head_dim={d})"
//   "2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads={h}, head_dim={d})"
//   "paged buffer of num_blocks * block_size * kv_dim values is too large (num_blocks={nb},
//    block_size={bs}, kv_dim={kv_dim})"
// The last three refuse sizes that cannot be computed or allocated: a product past 64 bits, or a
// buffer past kMaxKvValues floats. A seq_len whose seq_len * kv_dim overflows can never fit the
// given blocks, so it gets the capacity message. Allocating a buffer that is within the limit but
// larger than memory throws std::bad_alloc (MemoryError in Python). Type errors (an array that is
// not 1-D float32) are the binding's own, and so are the three tensor checks of
// flat_to_paged_torch, whose texts are provided below so that both sides spell them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

// The most floats one buffer may hold: its size in bytes must fit a signed 64-bit count.
inline constexpr std::uint64_t kMaxKvValues = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float);

// Validated sizes of one flat-to-paged conversion.
struct PagedShape {
    std::uint64_t seq_len = 0;
    std::uint64_t kv_dim = 0;
    std::uint64_t num_blocks = 0;
    std::uint64_t block_values = 0;  // length of k_blocks and of v_blocks
};

// Checks the arguments of a conversion of `flat_len` values and computes its sizes; throws
// kvl::Error (InvalidArgument) as listed above.
PagedShape plan_flat_to_paged(std::uint64_t flat_len, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                              std::uint64_t block_size);

// Writes the paged form of `flat` (whose length `shape` was planned for) into caller-owned
// buffers of shape.block_values floats each, zero-filling the unused slots. Lets the binding
// hand its own allocations to NumPy: each value is copied once. Buffers of other sizes are
// refused with an InvalidArgument error before anything is written.
void flat_to_paged_into(std::span<const float> flat, const PagedShape& shape, std::span<float> k_blocks,
                        std::span<float> v_blocks);

struct PagedKv {
    std::vector<float> k_blocks;
    std::vector<float> v_blocks;
};

PagedKv flat_to_paged(std::span<const float> flat_kv, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                      std::uint64_t block_size);

// Checks the arguments of a paged-to-flat conversion and returns the values taken from each of
// K and V (seq_len * kv_dim; the flat result holds twice that). Throws as listed above.
std::uint64_t plan_paged_to_flat(std::uint64_t k_len, std::uint64_t v_len, std::uint64_t seq_len,
                                 std::uint64_t num_kv_heads, std::uint64_t head_dim);

// Writes the first `half` values of K, then of V, into `flat` (2 * half floats); other sizes
// are refused as above.
void paged_to_flat_into(std::span<const float> k_blocks, std::span<const float> v_blocks, std::uint64_t half,
                        std::span<float> flat);

// Values beyond seq_len tokens in the blocks (the zero slots of the last block) are ignored.
std::vector<float> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                 std::uint64_t seq_len, std::uint64_t num_kv_heads, std::uint64_t head_dim);

// ValueError texts of the tensor checks that precede reading a tensor's memory.
std::string torch_device_message(std::string_view device);  // device type is not "cpu"
std::string torch_dtype_message(std::string_view dtype);    // dtype is not "torch.float32"
inline constexpr std::string_view kTorchContiguousMessage =
    "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in.";

}  // namespace kvl
