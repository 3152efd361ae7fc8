/*
 * Turns a cell into one length-prefixed binary record and back. A record holds a fixed header,
 * then key scales, key data, value scales, value data and aux words; encode and encode_stored
 * write that sequence and decode_head reads the header, so the three must change together. Reading
 * begins with decode_head, whose counts steer either the partial readers (decode_key, value_span,
 * decode_value) or the full ones (decode, decode_stored). Keys are kept as 4-bit groups whatever
 * the precision, which governs the value block alone, and one codec covers both blocks. Malformed
 * records throw invalid_data, while values the chosen precision cannot hold are refused on the way
 * in.
 */
#include "storage/cell_record.hpp"

#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/half.hpp"
#include "storage/quantization.hpp"

namespace kvl::cell_record {

namespace {

// Held as 64 bits so that a length can be compared with it before being narrowed.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping: 2^32 becomes 4294967295, where a plain cast would give 0.
std::uint32_t sat32(std::uint64_t v) { return static_cast<std::uint32_t>(v > U32_MAX ? U32_MAX : v); }

// Bounds-checked cursor over one record: every read that would run past the record throws,
// so no count taken from the file can make us read outside it or size an allocation by itself.
class Cursor {
public:
    // Only a view is kept, so the record's bytes must outlive the cursor and every span that
    // take() hands out.
    explicit Cursor(std::span<const std::byte> rec) : rec_(rec) {}
    template <typename T>
    T get() {
        need(sizeof(T));
        T v = load_le<T>(rec_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    // Takes a 64-bit count so that callers can pass a product such as count * 4 unwrapped. The
    // casts to size_t lose nothing, because need() has by then shown that n is no larger than the
    // record.
    std::span<const std::byte> take(std::uint64_t n) {
        need(n);
        auto s = rec_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }

private:
    // Compares with what is left rather than testing pos_ + n, which could wrap for a huge n. pos_
    // never passes the end, so the subtraction cannot go below zero. In a 10-byte record at
    // position 8, 2 bytes are left and a 4-byte read throws.
    void need(std::uint64_t n) const {
        if (n > rec_.size() - pos_)
            throw Error::invalid_data("cell record of " + std::to_string(rec_.size()) + " bytes ends inside a field at " +
                                      std::to_string(pos_) + " (" + std::to_string(n) + " bytes needed)");
    }
    std::span<const std::byte> rec_;
    std::size_t pos_ = 0;
};

// The scales are an owned copy, since the record gives no alignment for floats; data still points
// into the record and must not outlive it.
struct Block {
    std::vector<float> scales;
    std::span<const std::uint8_t> data;
};

// Reads the scales and then the data, the order in which they are stored, so key and value blocks
// must be taken in record order too.
Block take_block(Cursor& c, std::uint32_t scale_count, std::uint32_t data_len) {
    Block b;
    // Widened before multiplying: 0x40000000 scales times 4 would wrap to 0 in 32 bits and pass
    // the bounds check. Taking the bytes before the resize also means the vector is never larger
    // than what the record really holds.
    auto raw = c.take(std::uint64_t{scale_count} * 4);
    b.scales.resize(scale_count);
    // With no scales both pointers may be null, which memcpy does not allow even for zero bytes.
    if (scale_count) std::memcpy(b.scales.data(), raw.data(), raw.size());
    auto data = c.take(data_len);
    b.data = {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
    return b;
}

[[noreturn]] void throw_code_size(std::size_t have, std::size_t groups) {
    throw Error::invalid_data("code buffer of " + std::to_string(have) + " bytes does not match " +
                              std::to_string(groups) + " group scales (" +
                              std::to_string(groups * QUANT_GROUP_BYTES) + " bytes expected)");
}

// Rebuilds floats from 4-bit groups. The number of code bytes is judged against the number of
// scales; elems is only handed on to dequantize.
std::vector<float> decode_block(const Block& b, Codec codec, std::uint32_t elems) {
    const std::size_t expected = b.scales.size() * QUANT_GROUP_BYTES;
    if (codec == Codec::None) {
        if (b.data.size() != expected) throw_code_size(b.data.size(), b.scales.size());
        return dequantize(b.data, b.scales, elems);
    }
    // Decompression stops past `expected` bytes, so a damaged frame cannot make us allocate more.
    std::vector<std::uint8_t> codes = decompress(codec, b.data, expected);
    // Catches a frame that unpacks to fewer bytes than its scales call for.
    if (codes.size() != expected) throw_code_size(codes.size(), b.scales.size());
    return dequantize(codes, b.scales, elems);
}

// Meaningful for F16 and F32 only. Q4 would also give 4, so callers branch on Q4 before asking.
std::size_t precision_width(ValuePrecision p) { return p == ValuePrecision::F16 ? 2 : 4; }

// A half or float32 value block: no scales, exactly `elems` values once decompressed.
std::vector<float> decode_plain_values(const Block& b, Codec codec, ValuePrecision precision, std::uint32_t elems) {
    // Scales exist only for 4-bit groups, so any here mean that the header's precision and its
    // scale count contradict each other.
    if (!b.scales.empty())
        throw Error::invalid_data("value block of " + std::string(precision == ValuePrecision::F16 ? "half" : "float32") +
                                  " values carries " + std::to_string(b.scales.size()) + " group scales");
    const std::size_t width = precision_width(precision);
    const std::size_t expected = std::size_t{elems} * width;
    // Owns the decompressed bytes. It has to live as long as the span below, which points either
    // into it or straight into the record.
    std::vector<std::uint8_t> held;
    std::span<const std::uint8_t> bytes = b.data;
    if (codec != Codec::None) {
        held = decompress(codec, b.data, expected);
        bytes = held;
    }
    if (bytes.size() != expected)
        throw Error::invalid_data("value data of " + std::to_string(bytes.size()) + " bytes does not match " +
                                  std::to_string(elems) + " values of " + std::to_string(width) + " bytes");
    // elems comes from the record, so the output is sized only after the byte count has confirmed
    // it.
    std::vector<float> out(elems);
    if (precision == ValuePrecision::F32) {
        if (expected) std::memcpy(out.data(), bytes.data(), expected);
    } else {
        std::vector<Half> halves(elems);
        if (expected) std::memcpy(halves.data(), bytes.data(), expected);
        halves_to_floats(halves, out);
    }
    return out;
}

// Gives the shortest digits that read back as the same float, which fit well within 32 characters.
// The result reads like "value 70000 at index 3 of layer 2 is beyond ...", so why has to continue
// the sentence.
std::string value_text(float x, std::size_t at, LayerIndex layer, const char* why) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return "value " + std::string(text, end) + " at index " + std::to_string(at) + " of layer " + std::to_string(layer) +
           " " + why;
}

// The reason in short: the words after "is" up to the first comma, semicolon or parenthesis
// ("not finite", "beyond half precision's range").
std::string reason_of(const char* why) {
    std::string_view w(why);
    if (w.starts_with("is ")) w.remove_prefix(3);
    // Without a separator find_first_of returns npos and substr keeps the whole text. A cut at "("
    // leaves the blank before it, which the loop then strips.
    w = w.substr(0, w.find_first_of(",;("));
    while (w.ends_with(' ')) w.remove_suffix(1);
    return std::string(w);
}

// Carries the full sentence for people and, beside it, the layer, index, value and short reason as
// separate fields for callers.
Error value_error(float x, std::size_t at, LayerIndex layer, const char* why) {
    return Error::bad_value_at(value_text(x, at, layer, why), layer, at, x, reason_of(why));
}

// at must be a valid index into the cell's stored value, because the offending number is read back
// for the message.
[[noreturn]] void refuse_value(const Cell& cell, std::size_t at, const char* why) {
    throw value_error(cell.stored_value()[at], at, cell.layer, why);
}

// These texts start with "is " because value_text appends them to a sentence and reason_of strips
// exactly that prefix.
constexpr const char* kBeyondHalf = "is beyond half precision's range (65504); store it at precision f32 or q4";
constexpr const char* kNotFinite = "is not finite";
constexpr const char* kNotFiniteQ4 =
    "is not finite, which a 4-bit group cannot hold (its group would read back as NaN or the value as 0); "
    "store it at precision f16 or f32";

// Magnitudes as the bits of |x|: at or above kInfBits a value is not finite; at or above
// kHalfOverflowBits (65520, the midpoint between 65504 and the next step, which ties to even
// upwards) a finite value narrows to a half-precision infinity.
constexpr std::uint32_t kInfBits = 0x7F800000u;
constexpr std::uint32_t kHalfOverflowBits = 0x477FF000u;
// One past the largest pattern left once the sign bit is cleared (0x7FFFFFFF), so the range from
// kInfBits up to here takes in the infinities and every NaN.
constexpr std::uint32_t kPastNaN = 0x80000000u;

// The index of the first value whose magnitude's bits lie in [lo, hi), or values.size(). Blocks
// of a fixed length keep the loop free of branches (and vectorised).
std::size_t first_magnitude_in(std::span<const float> values, std::uint32_t lo, std::uint32_t hi) {
    constexpr std::size_t BLOCK = 64;
    // One unsigned comparison tests both ends of the range, since anything below lo wraps to a
    // large number. For lo 0x7F800000 and hi 0x80000000 the width is 0x00800000: 1.0 (0x3F800000)
    // gives 0xC0000000 and misses, while the NaN 0x7FC00000 gives 0x00400000 and hits.
    const std::uint32_t width = hi - lo;
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        std::uint32_t bits[BLOCK];
        // Copying the bits avoids reading floats through an integer pointer, which the aliasing
        // rules forbid.
        std::memcpy(bits, values.data() + i, sizeof bits);
        std::uint32_t hits = 0;
        for (std::size_t k = 0; k < BLOCK; ++k) hits |= static_cast<std::uint32_t>(((bits[k] & 0x7FFFFFFFu) - lo) < width);
        // Leaves i at the start of the block that hit, so the loop below rescans it and finds the
        // exact index. That loop also covers the tail: of 150 values, blocks start at 0 and 64 and
        // it takes 128 to 149.
        if (hits) break;
    }
    for (; i < n; ++i) {
        std::uint32_t b;
        std::memcpy(&b, values.data() + i, sizeof b);
        if (((b & 0x7FFFFFFFu) - lo) < width) return i;
    }
    return n;
}

// A finite value beyond half precision's range would be stored as an infinity: refused, so that
// nothing is written that reads back as something else than a rounding of what was given. NaNs
// and infinities are refused too when the cell asks for finite values.
void check_half_narrowing(const Cell& cell, const HalfNarrowing& found) {
    // A first_overflow equal to n means that none was found. Whichever problem comes first is the
    // one reported: with n 10, first_non_finite 5 and first_overflow 2, the first test fails and
    // index 2 is named as beyond the range.
    const std::size_t n = cell.stored_value().size();
    if (cell.require_finite && found.first_non_finite < std::min(n, found.first_overflow))
        refuse_value(cell, found.first_non_finite, kNotFinite);
    if (found.first_overflow != n) refuse_value(cell, found.first_overflow, kBeyondHalf);
}

void check_finite(const Cell& cell) {
    // Without require_finite, NaNs and infinities go through unexamined.
    if (!cell.require_finite) return;
    const std::span<const float> values = cell.stored_value();
    const std::size_t at = first_non_finite(values);
    if (at != values.size()) refuse_value(cell, at, kNotFinite);
}

std::vector<float> decode_value_block(const Block& b, Codec codec, ValuePrecision precision, std::uint32_t elems) {
    // Only 4-bit blocks carry scales, so the precision alone decides how the bytes are read.
    if (precision == ValuePrecision::Q4) return decode_block(b, codec, elems);
    return decode_plain_values(b, codec, precision, elems);
}

}  // namespace

// Returns values.size() when every value is finite. The sign is masked off, so negative infinity
// is found like the positive one.
std::size_t first_non_finite(std::span<const float> values) { return first_magnitude_in(values, kInfBits, kPastNaN); }

// Gives the same verdict as value_refusal_error, reduced to its display text; nullopt means that
// nothing was refused.
std::optional<std::string> value_refusal(std::span<const float> values, LayerIndex layer, ValuePrecision precision,
                                         bool require_finite) {
    if (auto e = value_refusal_error(values, layer, precision, require_finite)) return e->display();
    return std::nullopt;
}

// Tests bare values without needing a cell or writing anything, and reports only the first
// offender. at stays at n while nothing has been found, which is also the result for an empty
// span.
std::optional<Error> value_refusal_error(std::span<const float> values, LayerIndex layer, ValuePrecision precision,
                                         bool require_finite) {
    const std::size_t n = values.size();
    std::size_t at = n;
    const char* why = kNotFinite;
    switch (precision) {
        case ValuePrecision::Q4:
            // require_finite is not consulted here, because a 4-bit group cannot hold a non-finite
            // value in any case.
            at = first_non_finite(values);
            why = kNotFiniteQ4;
            break;
        case ValuePrecision::F16:
            // One scan covers both reasons. When finite values are required the range runs to the
            // end of the NaNs, otherwise it stops at infinity, which half precision can store.
            // 65519 still rounds to 65504 and passes; 65520 is a hit.
            at = first_magnitude_in(values, kHalfOverflowBits, require_finite ? kPastNaN : kInfBits);
            // The scan does not say which reason applied, so the value found decides between them.
            if (at != n && std::isfinite(values[at])) why = kBeyondHalf;
            break;
        case ValuePrecision::F32:
            // Float32 holds every input, so without require_finite at keeps its starting value and
            // nothing is refused.
            if (require_finite) at = first_non_finite(values);
            break;
    }
    if (at == n) return std::nullopt;
    return value_error(values[at], at, layer, why);
}

// The codec sits in the low four bits and the precision in the high four: codec 1 with precision 2
// gives 0x21.
std::uint8_t codec_byte(Codec codec, ValuePrecision precision) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(codec) | (static_cast<std::uint8_t>(precision) << 4));
}

// Reverses codec_byte. Checking both halves first keeps the enum cast within known values: 0x21
// splits into 1 and 2, while 0x02 (codec 2) and 0x30 (precision 3) are refused.
CodecByte parse_codec_byte(std::uint8_t byte) {
    const std::uint8_t precision = byte >> 4;
    if ((byte & 0x0F) > 1 || precision > 2)
        throw Error::invalid_data("unknown compression codec id " + std::to_string(byte));
    return {codec_from_byte(byte & 0x0F), static_cast<ValuePrecision>(precision)};
}

// Counts the bytes after the length field. Scales and aux entries take 4 bytes apiece, so 2 key
// scales, 1 value scale and 1 aux entry add 16 to the fixed part and the two data lengths.
std::uint64_t payload_len(std::uint64_t key_scales, std::uint64_t key_data, std::uint64_t value_scales,
                          std::uint64_t value_data, std::uint64_t aux_count) {
    return FIXED_PAYLOAD_V2 + 4 * (key_scales + value_scales + aux_count) + key_data + value_data;
}

// The length field has 32 bits. Both encoders call this before appending anything, so a refused
// cell leaves the output as it was.
void check_payload_len(std::uint64_t len) {
    if (len > U32_MAX)
        throw Error::io(IoKind::InvalidInput, "record size " + std::to_string(len) + " exceeds u32::MAX");
}

// Works from counts alone, without compressing. Uncompressed blocks are counted at their raw size;
// compressed ones at zstd's worst case, which can exceed the raw size.
std::uint64_t record_size_bound(std::uint64_t key_elems, std::uint64_t value_elems, ValuePrecision precision, Tier tier,
                                std::uint64_t aux_count) {
    const Codec codec = codec_for_tier(tier);
    const bool q4 = precision == ValuePrecision::Q4;
    // Blocks of half and float32 records that are empty are stored as nothing (see encode).
    auto stored = [&](std::uint64_t raw) {
        // An empty 4-bit block still becomes a zstd frame, so it has to go on to the bound below
        // and not count as zero.
        if (raw == 0 && !q4) return std::uint64_t{0};
        return codec == Codec::None ? raw : std::uint64_t{ZSTD_compressBound(static_cast<std::size_t>(raw))};
    };
    // The key is counted in 4-bit groups even when the values are half or float32.
    const std::uint64_t key_groups = quant_group_count(key_elems);
    std::uint64_t value_scales = 0, value_raw = 0;
    if (q4) {
        value_scales = quant_group_count(value_elems);
        value_raw = value_scales * QUANT_GROUP_BYTES;
    } else {
        value_raw = value_elems * precision_width(precision);
    }
    return LEN_FIELD + payload_len(key_groups, stored(key_groups * QUANT_GROUP_BYTES), value_scales, stored(value_raw),
                                   aux_count);
}

std::uint64_t record_size_bound(const Cell& cell) {
    return record_size_bound(cell.stored_key().size(), cell.stored_value().size(), cell.value_precision, cell.tier,
                             cell.aux.size());
}

// Appends one record to out and returns its full length, length field included. When raw float32
// values are lent, that length is larger than the growth of out, because it counts the bytes the
// writer still has to supply. If a value is refused, out and lent return to the sizes they had on
// entry.
std::size_t encode(const Cell& cell, std::vector<std::byte>& out, KeyMemo* memo, std::vector<Lent>* lent) {
    const Codec codec = codec_for_tier(cell.tier);
    const ValuePrecision precision = cell.value_precision;
    const bool q4 = precision == ValuePrecision::Q4;
    const std::span<const float> key = cell.stored_key();
    const std::span<const float> values = cell.stored_value();
    // Records of the half and float32 precisions store an empty block as nothing at all (not a
    // zstd frame of nothing): their layer cells carry no key. 4-bit records keep the frame, as
    // every earlier version wrote it.
    const bool key_absent = key.empty() && !q4;

    // A pack's cells all carry the same key: encode it once per batch.
    const bool reuse = key_absent ||
                       (memo && memo->valid && memo->codec == codec && memo->floats.size() == key.size() &&
                        (key.empty() || (cell.key_ref != nullptr && memo->source == key.data()) ||
                         std::memcmp(memo->floats.data(), key.data(), key.size() * sizeof(float)) == 0));
    // The memo holds a single key, so a miss replaces it and alternating keys are encoded each
    // time. The kept floats serve the byte comparison above, which treats 0.0 and -0.0 as
    // different; that costs a fresh encoding but never yields a wrong key.
    if (memo && !reuse) {
        QuantizedBlock q = quantize(key);
        memo->data = compress(codec, q.codes);
        memo->scales = std::move(q.scales);
        memo->floats.assign(key.begin(), key.end());
        memo->codec = codec;
        memo->valid = true;
    }
    // Also updated on a hit, so the next cell that refers to the same key memory skips the
    // comparison. The address test reads no floats, so a referenced key must keep its memory and
    // contents while the memo is in use.
    if (memo && !key_absent) memo->source = key.data();
    QuantizedBlock local_key;
    std::vector<std::uint8_t> local_key_data;
    if (!memo && !key_absent) {
        local_key = quantize(key);
        local_key_data = compress(codec, local_key.codes);
    }
    static const std::vector<float> no_scales;
    static const std::vector<std::uint8_t> no_data;
    const std::vector<float>& key_scales = key_absent ? no_scales : memo ? memo->scales : local_key.scales;
    const std::vector<std::uint8_t>& key_data = key_absent ? no_data : memo ? memo->data : local_key_data;

    // How the value block is produced. Uncompressed blocks (Draft cells) go straight into the
    // record, or for float32 values, with a `lent` list, are left to the writer to take from the
    // cell's own memory; compressed ones go through a block first, since their length is known
    // only after compression.
    const bool raw = codec == Codec::None;
    // Nothing has been appended yet, so a refusal here needs no rollback.
    if (precision != ValuePrecision::F16) check_finite(cell);  // half values are checked as they narrow
    // Stays 0 for half and float32 values, as decode_plain_values rejects any block of theirs that
    // announces scales.
    const std::size_t value_groups = q4 ? quant_group_count(values.size()) : 0;
    std::vector<std::uint8_t> packed;  // compressed value data
    QuantizedBlock value;              // 4-bit compressed: the scales
    // The header stores this length ahead of the value bytes, so it must be settled before the
    // first field is written.
    std::size_t value_data_size = 0;
    if (q4) {
        if (raw) {
            value_data_size = value_groups * QUANT_GROUP_BYTES;
        } else {
            value = quantize(values);
            packed = compress(codec, value.codes);
            value_data_size = packed.size();
        }
    } else if (!values.empty()) {
        if (raw) {
            value_data_size = values.size() * precision_width(precision);
        } else {
            // Half or float32 values: their bytes, compressed like codes.
            std::span<const std::byte> plain = std::as_bytes(values);
            // Reused by later calls on the same thread. plain points into it, so it must stay
            // untouched until compress has run.
            thread_local std::vector<std::byte> halves;
            if (precision == ValuePrecision::F16) {
                halves.resize(values.size() * 2);
                check_half_narrowing(cell, floats_to_half_bytes(values, halves.data()));
                plain = halves;
            }
            packed = compress(codec, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
            value_data_size = packed.size();
        }
    }
    // Includes lent value bytes, because the length field describes the finished record and not
    // what lands in out.
    const std::uint64_t len = payload_len(key_scales.size(), key_data.size(), value_groups, value_data_size,
                                          cell.aux.size());
    check_payload_len(len);

    // Together with lent_start, marks where to cut back to if the value block is refused.
    const std::size_t start = out.size();
    const std::size_t lent_start = lent ? lent->size() : 0;
    // Grow geometrically: a batch appends many records to one buffer.
    const std::size_t in_buffer = LEN_FIELD + len - (lent && raw && precision == ValuePrecision::F32 ? value_data_size : 0);
    // At size 900 and capacity 1000, a record of 300 bytes reserves max(1200, 2000) = 2000,
    // leaving room for the next ones.
    if (out.capacity() < start + in_buffer) out.reserve(std::max<std::size_t>(start + in_buffer, 2 * out.capacity()));
    ByteWriter w(out);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(len));
    w.put<std::uint64_t>(cell.id);
    w.put<std::uint64_t>(cell.owner);
    w.put<std::uint16_t>(cell.layer);
    // Element counts are not part of len, so check_payload_len has not bounded them and they are
    // clamped here.
    w.put<std::uint32_t>(sat32(key.size()));
    w.put<std::uint32_t>(sat32(values.size()));
    w.put<std::uint32_t>(sat32(cell.aux.size()));
    w.put<std::uint64_t>(cell.pack_id);
    w.put<std::uint64_t>(cell.view_marker);
    w.put<std::uint64_t>(cell.created_ns);
    w.put<std::uint64_t>(cell.updated_ns);
    w.put<float>(cell.importance);
    w.put<std::uint32_t>(cell.reserved);
    w.put<std::uint8_t>(static_cast<std::uint8_t>(cell.tier));
    // Readers take the codec from this byte, not from the tier.
    w.put<std::uint8_t>(codec_byte(codec, precision));
    w.put<std::uint32_t>(sat32(key_scales.size()));
    w.put<std::uint32_t>(sat32(key_data.size()));
    w.put<std::uint32_t>(sat32(value_groups));
    w.put<std::uint32_t>(sat32(value_data_size));
    w.put_bytes(key_scales.data(), key_scales.size() * 4);
    w.put_bytes(key_data.data(), key_data.size());
    // From here the header is already in out, so a failure has to be undone; raw half values, for
    // one, are checked only while being written.
    try {
        if (q4 && raw) {
            // Scales go through an aligned scratch (the record offers no alignment for floats);
            // codes are bytes and are written in place.
            thread_local std::vector<float> scales;
            scales.resize(value_groups);
            const std::size_t at = out.size();
            // Scales and codes are sized in one step and addressed only afterwards, because resize
            // may move the buffer. With 3 groups the scales fill 12 bytes from at and the codes
            // start at at + 12.
            out.resize(at + value_groups * 4 + value_data_size);
            quantize_into(values, scales.data(), reinterpret_cast<std::uint8_t*>(out.data() + at + value_groups * 4));
            if (value_groups) std::memcpy(out.data() + at, scales.data(), value_groups * 4);
        } else if (q4 || !raw) {
            // Only compressed blocks get here. For half and float32 values the scales are empty
            // and this writes nothing.
            w.put_bytes(value.scales.data(), value.scales.size() * 4);
            w.put_bytes(packed.data(), packed.size());
        } else if (precision == ValuePrecision::F16) {
            const std::size_t at = out.size();
            out.resize(at + value_data_size);
            // The halves are already in out when they are checked; a refusal relies on the handler
            // below to remove them.
            check_half_narrowing(cell, floats_to_half_bytes(values, out.data() + at));
        } else if (lent) {
            // Little-endian float32 is the values' own memory: the writer takes them from there.
            if (value_data_size) lent->push_back({out.size(), std::as_bytes(values)});
        } else {
            w.put_bytes(values.data(), value_data_size);
        }
    } catch (...) {
        // Cuts off only this record's bytes; earlier records of the batch stay in place.
        out.resize(start);
        if (lent) lent->resize(lent_start);
        throw;
    }
    // After a lent block these bytes sit directly at the offset noted in lent, so the writer must
    // put the value bytes in before them. The cell's values must stay alive and unchanged until
    // then.
    w.put_bytes(cell.aux.data(), cell.aux.size() * 4);
    return LEN_FIELD + static_cast<std::size_t>(len);
}

// Needs only the start of a record: a longer prefix is cut to the fixed part and a shorter one
// throws. The counts are returned as read, and the readers that use them compare them with the
// record's size.
Head decode_head(std::span<const std::byte> prefix, std::uint32_t version) {
    Cursor c(prefix.first(std::min<std::size_t>(prefix.size(), version >= 2 ? FIXED_V2 : FIXED_V1)));
    Head h;
    // Added in 64 bits, so even a length field of 0xFFFFFFFF does not wrap.
    h.total = LEN_FIELD + std::uint64_t{c.get<std::uint32_t>()};
    Cell& cell = h.cell;
    cell.id = c.get<std::uint64_t>();
    cell.owner = c.get<std::uint64_t>();
    cell.layer = c.get<std::uint16_t>();
    h.key_elems = c.get<std::uint32_t>();
    h.value_elems = c.get<std::uint32_t>();
    h.aux_count = c.get<std::uint32_t>();
    cell.pack_id = c.get<std::uint64_t>();
    cell.view_marker = c.get<std::uint64_t>();
    cell.created_ns = c.get<std::uint64_t>();
    cell.updated_ns = c.get<std::uint64_t>();
    cell.importance = c.get<float>();
    cell.reserved = c.get<std::uint32_t>();
    const auto tier_byte = c.get<std::uint8_t>();
    auto tier = tier_from_byte(tier_byte);
    if (!tier)
        throw Error::invalid_data("invalid tier byte " + std::to_string(tier_byte) + " in cell " +
                                  std::to_string(cell.id));
    cell.tier = *tier;
    // Version 1 has no such byte: its counts follow the tier directly, and codec and precision
    // keep the defaults of Head.
    if (version >= 2) {
        const CodecByte cb = parse_codec_byte(c.get<std::uint8_t>());
        h.codec = cb.codec;
        h.value_precision = cb.precision;
        cell.value_precision = cb.precision;
    }
    h.key_scales = c.get<std::uint32_t>();
    h.key_len = c.get<std::uint32_t>();
    h.value_scales = c.get<std::uint32_t>();
    h.value_len = c.get<std::uint32_t>();
    // Where the key's scales begin, which differs between the versions.
    h.fixed = version >= 2 ? FIXED_V2 : FIXED_V1;
    return h;
}

// Lets a caller load just the front of a record, since no value bytes are needed.
std::vector<float> decode_key(std::span<const std::byte> prefix, const Head& h) {
    if (prefix.size() < h.key_end())
        throw Error::invalid_data("cell record prefix of " + std::to_string(prefix.size()) +
                                  " bytes does not reach the end of its key");
    // A prefix may run on into whatever follows the record. Without this test an oversized key
    // length would read those bytes as key data.
    if (h.key_end() > h.total)
        throw Error::invalid_data("cell record of " + std::to_string(h.total) + " bytes ends inside its key");
    Cursor c(prefix.first(static_cast<std::size_t>(h.key_end())));
    c.take(h.fixed);
    Block key = take_block(c, h.key_scales, h.key_len);
    return decode_block(key, h.codec, h.key_elems);
}

// Locates the stored value bytes by arithmetic on the header alone. With the key ending at 200, 3
// scales, 48 data bytes and 2 aux entries, the data starts at 212 and the record must reach 212 +
// 48 + 8 = 268. The length returned is the stored one, so it is the compressed size if a codec is
// in use.
ValueSpan value_span(const Head& h) {
    const std::uint64_t scales_at = h.key_end();
    const std::uint64_t data_at = scales_at + 4 * std::uint64_t{h.value_scales};
    const std::uint64_t end = data_at + h.value_len + 4 * std::uint64_t{h.aux_count};
    if (end > h.total)
        throw Error::invalid_data("cell record of " + std::to_string(h.total) + " bytes ends inside its value (" +
                                  std::to_string(end) + " bytes announced)");
    return {data_at, h.value_len};
}

std::vector<float> decode_value(std::span<const std::byte> record, const Head& h) {
    if (record.size() < h.total)
        throw Error::invalid_data("cell record declares " + std::to_string(h.total - LEN_FIELD) + " bytes but only " +
                                  std::to_string(record.size() - LEN_FIELD) + " follow");
    Cursor c(record.first(static_cast<std::size_t>(h.total)));
    // Steps over header and key without decoding them, which lands on the value's scales.
    c.take(h.key_end());
    Block value = take_block(c, h.value_scales, h.value_len);
    return decode_value_block(value, h.codec, h.value_precision, h.value_elems);
}

Cell decode(std::span<const std::byte> record, std::uint32_t version) {
    Head h = decode_head(record, version);
    if (record.size() < h.total)
        throw Error::invalid_data("cell record declares " + std::to_string(h.total - LEN_FIELD) + " bytes but only " +
                                  std::to_string(record.size() - LEN_FIELD) + " follow");
    // Bytes after the declared total are cut off, so a field cannot spill into them.
    Cursor c(record.first(static_cast<std::size_t>(h.total)));
    c.take(h.fixed);
    Block key = take_block(c, h.key_scales, h.key_len);
    Block value = take_block(c, h.value_scales, h.value_len);
    // Taken before either block is decoded, so a record whose sections do not fit fails before any
    // decompression.
    auto aux = c.take(std::uint64_t{h.aux_count} * 4);
    // Moves out only the cell; the counts in h are still needed below.
    Cell cell = std::move(h.cell);
    cell.aux.resize(h.aux_count);
    if (h.aux_count) std::memcpy(cell.aux.data(), aux.data(), aux.size());
    cell.key = decode_block(key, h.codec, h.key_elems);
    cell.value = decode_value_block(value, h.codec, h.value_precision, h.value_elems);
    return cell;
}

// Returns a text instead of throwing because its callers raise different errors: decode_stored
// blames the data, encode_stored the caller's input.
std::optional<std::string> block_problem(const StoredBlocks& b, ValuePrecision precision) {
    const std::size_t key_groups = quant_group_count(b.key_elems);
    if (b.key_scales.size() != key_groups || b.key_codes.size() != key_groups * QUANT_GROUP_BYTES)
        return "key of " + std::to_string(b.key_elems) + " values carries " + std::to_string(b.key_scales.size()) +
               " group scales and " + std::to_string(b.key_codes.size()) + " code bytes (" +
               std::to_string(key_groups) + " and " + std::to_string(key_groups * QUANT_GROUP_BYTES) + " expected)";
    if (precision == ValuePrecision::Q4) {
        const std::size_t groups = quant_group_count(b.value_elems);
        if (b.value_scales.size() != groups || b.value_data.size() != groups * QUANT_GROUP_BYTES)
            return "4-bit value of " + std::to_string(b.value_elems) + " values carries " +
                   std::to_string(b.value_scales.size()) + " group scales and " + std::to_string(b.value_data.size()) +
                   " code bytes (" + std::to_string(groups) + " and " + std::to_string(groups * QUANT_GROUP_BYTES) +
                   " expected)";
        return std::nullopt;
    }
    // 100 half values need 200 bytes and 100 float32 values 400, with no scales in either case.
    const std::size_t expected = std::size_t{b.value_elems} * precision_width(precision);
    if (!b.value_scales.empty() || b.value_data.size() != expected)
        return std::string(value_precision_name(precision)) + " value of " + std::to_string(b.value_elems) +
               " values carries " + std::to_string(b.value_scales.size()) + " group scales and " +
               std::to_string(b.value_data.size()) + " bytes (none and " + std::to_string(expected) + " expected)";
    return std::nullopt;
}

// Undoes the compression but leaves the quantized codes as they are. A record passed on through
// encode_stored therefore keeps its codes and scales exactly, with no second rounding.
StoredCell decode_stored(std::span<const std::byte> record, std::uint32_t version) {
    Head h = decode_head(record, version);
    if (record.size() < h.total)
        throw Error::invalid_data("cell record declares " + std::to_string(h.total - LEN_FIELD) + " bytes but only " +
                                  std::to_string(record.size() - LEN_FIELD) + " follow");
    Cursor c(record.first(static_cast<std::size_t>(h.total)));
    c.take(h.fixed);
    Block key = take_block(c, h.key_scales, h.key_len);
    Block value = take_block(c, h.value_scales, h.value_len);
    auto aux = c.take(std::uint64_t{h.aux_count} * 4);
    StoredCell out;
    out.cell = std::move(h.cell);
    out.cell.aux.resize(h.aux_count);
    if (h.aux_count) std::memcpy(out.cell.aux.data(), aux.data(), aux.size());
    StoredBlocks& b = out.blocks;
    b.key_elems = h.key_elems;
    b.value_elems = h.value_elems;
    // Has to come before the unpacking below, which works out the code sizes from the scales now
    // held by b.
    b.key_scales = std::move(key.scales);
    b.value_scales = std::move(value.scales);
    // Decompression stops past the size the counts allow, so a damaged frame cannot make us
    // allocate more; block_problem then tells a short one.
    auto unpack = [&](std::span<const std::uint8_t> stored, std::size_t expected) {
        // Copied so that the result owns its bytes and does not depend on the record's memory.
        if (h.codec == Codec::None) return std::vector<std::uint8_t>(stored.begin(), stored.end());
        return decompress(h.codec, stored, expected);
    };
    b.key_codes = unpack(key.data, b.key_scales.size() * QUANT_GROUP_BYTES);
    b.value_data = unpack(value.data, h.value_precision == ValuePrecision::Q4
                                          ? b.value_scales.size() * QUANT_GROUP_BYTES
                                          : std::size_t{h.value_elems} * precision_width(h.value_precision));
    // Ties scales and bytes to the element counts, which the unpacking has not done for 4-bit
    // blocks.
    if (auto problem = block_problem(b, h.value_precision))
        throw Error::invalid_data("cell " + std::to_string(out.cell.id) + ": " + *problem);
    return out;
}

// Writes the blocks as given and ignores the cell's own key and value; the cell supplies the
// header fields, the aux entries and, through its tier, the codec. Changing the tier between
// decode_stored and this call thus recompresses the same codes.
std::size_t encode_stored(const Cell& cell, const StoredBlocks& b, std::vector<std::byte>& out) {
    if (auto problem = block_problem(b, cell.value_precision))
        throw Error::io(IoKind::InvalidInput, "cell " + std::to_string(cell.id) + ": " + *problem);
    const Codec codec = codec_for_tier(cell.tier);
    std::vector<std::uint8_t> key_data, value_data;
    // As encode(): an empty block of a half or float32 record is stored as nothing, not a frame.
    const bool q4 = cell.value_precision == ValuePrecision::Q4;
    if (codec != Codec::None) {
        if (q4 || !b.key_codes.empty()) key_data = compress(codec, b.key_codes);
        if (q4 || !b.value_data.empty()) value_data = compress(codec, b.value_data);
    }
    // Uncompressed blocks are written from the caller's memory without a copy.
    const std::vector<std::uint8_t>& key_bytes = codec == Codec::None ? b.key_codes : key_data;
    const std::vector<std::uint8_t>& value_bytes = codec == Codec::None ? b.value_data : value_data;
    const std::uint64_t len = payload_len(b.key_scales.size(), key_bytes.size(), b.value_scales.size(),
                                          value_bytes.size(), cell.aux.size());
    check_payload_len(len);
    const std::size_t start = out.size();
    ByteWriter w(out);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(len));
    w.put<std::uint64_t>(cell.id);
    w.put<std::uint64_t>(cell.owner);
    w.put<std::uint16_t>(cell.layer);
    w.put<std::uint32_t>(b.key_elems);
    w.put<std::uint32_t>(b.value_elems);
    w.put<std::uint32_t>(sat32(cell.aux.size()));
    w.put<std::uint64_t>(cell.pack_id);
    w.put<std::uint64_t>(cell.view_marker);
    w.put<std::uint64_t>(cell.created_ns);
    w.put<std::uint64_t>(cell.updated_ns);
    w.put<float>(cell.importance);
    w.put<std::uint32_t>(cell.reserved);
    w.put<std::uint8_t>(static_cast<std::uint8_t>(cell.tier));
    w.put<std::uint8_t>(codec_byte(codec, cell.value_precision));
    w.put<std::uint32_t>(sat32(b.key_scales.size()));
    w.put<std::uint32_t>(sat32(key_bytes.size()));
    w.put<std::uint32_t>(sat32(b.value_scales.size()));
    w.put<std::uint32_t>(sat32(value_bytes.size()));
    w.put_bytes(b.key_scales.data(), b.key_scales.size() * 4);
    w.put_bytes(key_bytes.data(), key_bytes.size());
    w.put_bytes(b.value_scales.data(), b.value_scales.size() * 4);
    w.put_bytes(value_bytes.data(), value_bytes.size());
    w.put_bytes(cell.aux.data(), cell.aux.size() * 4);
    // Every byte went into out, so the growth is the record's full length, length field included.
    return out.size() - start;
}

// Turns the key into floats on demand; the codes must already be decompressed, as decode_stored
// leaves them.
std::vector<float> stored_key(const StoredBlocks& b) { return dequantize(b.key_codes, b.key_scales, b.key_elems); }

}  // namespace kvl::cell_record
