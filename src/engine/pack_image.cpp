/*
 * Turns a PackImage into one self-checking run of bytes and back. The writer lays out a header,
 * then the text, the cells and the optional token block, and closes with a CRC over everything
 * before it. The reader checks that frame first, then walks the body in the same field order, so a
 * change to one side's order or widths must be made on the other. Lengths and counts are compared
 * with the bytes left before they size an allocation. Input that breaks a rule is refused with an
 * invalid-argument error, and no partial image is returned.
 */
#include "engine/pack_image.hpp"

#include <array>
#include <cstring>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kvl {

namespace {

// Slicing by eight: eight bytes per step through eight tables (T[k] is T[0] advanced k bytes),
// several times the speed of the byte loop, for the prefix index's records read at every open.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// Builds the tables for the reflected CRC-32C polynomial, in which the low bit is handled first
// and the value shifts right.
constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One step per bit of the index. For i = 128 the first seven steps only shift, leaving 1;
        // the eighth shifts out that 1 and leaves the polynomial itself, 0x82F63B78.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    // Each table feeds one more zero byte through the previous table's entry, so t[k][i] is the
    // effect of byte i with k bytes after it. Table k reads table k - 1, so k has to ascend.
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}
// Evaluated at compile time, so the tables need no start-up code and are ready even for a checksum
// taken during static initialisation.
constexpr CrcTables CRC_TABLES = make_crc_tables();

// Callers pass the rest of a sentence that begins with "pack export", which is why the messages
// start with a verb or "of". Being noreturn, it lets the code after a failed check rely on the
// condition.
[[noreturn]] void refuse(const std::string& what) { throw Error::invalid_argument("pack export " + what); }

// Writes the raw elements without a count; the caller has to have written the count earlier, where
// the reader meets it before the array.
template <typename T>
void put_array(ByteWriter& w, const std::vector<T>& v) {
    w.put_bytes(v.data(), v.size() * sizeof(T));
}

// n values of T from the reader, or a refusal naming the field.
template <typename T>
std::vector<T> take_array(ByteReader& r, std::uint64_t n, const char* field) {
    // Dividing the bytes left, instead of multiplying n, keeps a huge count from overflowing past
    // the check. With 10 bytes left and 4-byte elements, 10 / 4 is 2, so n = 3 is refused before
    // anything is allocated.
    if (n > r.remaining() / sizeof(T)) refuse(std::string("is cut short inside ") + field);
    auto bytes = r.take(static_cast<std::size_t>(n * sizeof(T)));
    std::vector<T> out(static_cast<std::size_t>(n));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

// Starts from all ones and inverts at the end, so empty input yields 0 while leading zero bytes
// still change the result. A 20-byte input takes two eight-byte steps and then four single-byte
// ones.
std::uint32_t crc32c(std::span<const std::byte> bytes) {
    const CrcTables& t = CRC_TABLES;
    std::uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);  // little-endian host (core/bytes.hpp)
        // The running value is 32 bits wide, so it mixes into the first four bytes of the group
        // only. After this, byte 0 has seven bytes behind it and goes through t[7], while byte 7
        // has none and goes through t[0].
        w ^= c;
        c = t[7][w & 0xFFu] ^ t[6][(w >> 8) & 0xFFu] ^ t[5][(w >> 16) & 0xFFu] ^ t[4][(w >> 24) & 0xFFu] ^
            t[3][(w >> 32) & 0xFFu] ^ t[2][(w >> 40) & 0xFFu] ^ t[1][(w >> 48) & 0xFFu] ^ t[0][w >> 56];
    }
    for (; i < bytes.size(); ++i) c = t[0][(c ^ static_cast<std::uint8_t>(bytes[i])) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Serialises the image in a single pass, then goes back to patch the one header field that is
// unknown until the body is complete.
std::vector<std::byte> write_pack_image(const PackImage& image) {
    std::vector<std::byte> out;
    ByteWriter w(out);
    w.put_bytes(PACK_IMAGE_MAGIC, sizeof PACK_IMAGE_MAGIC);
    w.put<std::uint16_t>(PACK_IMAGE_VERSION);
    std::uint16_t flags = 0;
    // Metadata and the model record are stored inside the token block, so their flags are set only
    // with tokens; a model record on an image without tokens is not written.
    if (image.tokens) {
        flags |= PACK_IMAGE_HAS_TOKENS;
        if (!image.tokens->meta.empty()) flags |= PACK_IMAGE_HAS_META;
        if (image.model_record) flags |= PACK_IMAGE_HAS_MODEL_RECORD;
    }
    w.put<std::uint16_t>(flags);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(image.cells.size()));
    w.put<std::uint64_t>(0);  // body length, filled in below
    w.put<std::uint64_t>(image.owner);
    w.put<std::uint8_t>(image.text ? 1 : 0);
    // The length is written even without a text, as 0, so the field keeps its width. The separate
    // presence byte keeps an empty text distinct from no text.
    w.put<std::uint32_t>(image.text ? static_cast<std::uint32_t>(image.text->size()) : 0);
    if (image.text) w.put_str(*image.text);
    for (const ImageCell& ic : image.cells) {
        const Cell& c = ic.stored.cell;
        const cell_record::StoredBlocks& b = ic.stored.blocks;
        // A cell without governance still writes default values, with the presence byte below at
        // 0, so the fixed part of every cell has the same size.
        const GovernanceValues g = ic.governance.value_or(GovernanceValues{});
        w.put<std::uint8_t>(static_cast<std::uint8_t>(ic.role));
        w.put<std::uint8_t>(static_cast<std::uint8_t>(c.tier));
        w.put<std::uint8_t>(static_cast<std::uint8_t>(c.value_precision));
        w.put<std::uint8_t>(ic.governance ? 1 : 0);
        w.put<std::uint16_t>(c.layer);
        w.put<std::uint64_t>(c.created_ns);
        w.put<std::uint64_t>(c.updated_ns);
        w.put<float>(c.importance);
        w.put<float>(g.importance);
        w.put<float>(g.age_days);
        w.put<std::uint8_t>(static_cast<std::uint8_t>(g.tier));
        // All counts come before all arrays, closing a fixed part of 63 bytes: 4 for the single
        // bytes, 2 for the layer, 16 for the times, 12 for the floats, 1 for the governance tier
        // and 28 for these seven numbers. The reader checks for PACK_IMAGE_CELL_HEAD bytes before
        // reading it, so a new field has to be reflected there too.
        w.put<std::uint32_t>(b.key_elems);
        w.put<std::uint32_t>(static_cast<std::uint32_t>(b.key_scales.size()));
        w.put<std::uint32_t>(static_cast<std::uint32_t>(b.key_codes.size()));
        w.put<std::uint32_t>(b.value_elems);
        w.put<std::uint32_t>(static_cast<std::uint32_t>(b.value_scales.size()));
        w.put<std::uint32_t>(static_cast<std::uint32_t>(b.value_data.size()));
        w.put<std::uint32_t>(static_cast<std::uint32_t>(c.aux.size()));
        put_array(w, b.key_scales);
        put_array(w, b.key_codes);
        put_array(w, b.value_scales);
        put_array(w, b.value_data);
        put_array(w, c.aux);
    }
    if (image.tokens) {
        w.put<std::uint8_t>(static_cast<std::uint8_t>(image.tokens->model.kind));
        w.put<std::uint16_t>(static_cast<std::uint16_t>(image.tokens->model.bytes.size()));
        w.put<std::uint32_t>(static_cast<std::uint32_t>(image.tokens->ids.size()));
        w.put_str(image.tokens->model.bytes);
        put_array(w, image.tokens->ids);
        // Tests the flags already in the header, not the image again, so the header and the blocks
        // that follow cannot disagree.
        if (flags & PACK_IMAGE_HAS_META) {
            w.put<std::uint8_t>(static_cast<std::uint8_t>(image.tokens->meta.size()));
            w.put_str(image.tokens->meta);
        }
        if (flags & PACK_IMAGE_HAS_MODEL_RECORD) {
            w.put<std::uint32_t>(static_cast<std::uint32_t>(image.model_record->size()));
            w.put_str(*image.model_record);
        }
    }
    // Measured before the trailer is appended, so the length leaves out the checksum. It goes to
    // byte 16, after the magic (8), version (2), flags (2) and cell count (4), and has to be in
    // place before the CRC, which covers the header as well.
    const std::uint64_t body = out.size() - PACK_IMAGE_HEADER;
    std::memcpy(out.data() + 16, &body, sizeof body);
    w.put<std::uint32_t>(crc32c(out));
    return out;
}

// Parses and validates in one pass: first the frame, then the flags, the text, the cells and the
// token block.
PackImage read_pack_image(std::span<const std::byte> bytes) {
    // The frame first: size, magic, version, length, checksum. Nothing inside is looked at
    // before the checksum has vouched for it.
    if (bytes.size() < PACK_IMAGE_HEADER + PACK_IMAGE_TRAILER)
        refuse("of " + std::to_string(bytes.size()) + " bytes is shorter than its " +
               std::to_string(PACK_IMAGE_HEADER + PACK_IMAGE_TRAILER) + "-byte frame");
    // Magic and version are tested ahead of the checksum so that foreign bytes or another format
    // version get their own message instead of being reported as damage.
    if (std::memcmp(bytes.data(), PACK_IMAGE_MAGIC, sizeof PACK_IMAGE_MAGIC) != 0)
        refuse("magic is wrong: these bytes are not a pack export");
    const auto version = load_le<std::uint16_t>(bytes.data() + 8);
    if (version != PACK_IMAGE_VERSION)
        refuse("version " + std::to_string(version) + " is not supported (supported: " +
               std::to_string(PACK_IMAGE_VERSION) + ")");
    const auto flags = load_le<std::uint16_t>(bytes.data() + 10);
    const auto cell_count = load_le<std::uint32_t>(bytes.data() + 12);
    const auto body_len = load_le<std::uint64_t>(bytes.data() + 16);
    // Cannot wrap below zero, because the size check above guarantees room for header and trailer.
    const std::uint64_t have = bytes.size() - PACK_IMAGE_HEADER - PACK_IMAGE_TRAILER;
    // Both directions are refused: a declared 100 with 90 present is called truncated, while 100
    // with 110 present is reported without that word.
    if (body_len != have)
        refuse("declares a body of " + std::to_string(body_len) + " bytes but holds " + std::to_string(have) +
               (body_len > have ? " (truncated)" : ""));
    const std::size_t framed = bytes.size() - PACK_IMAGE_TRAILER;
    const auto stored_crc = load_le<std::uint32_t>(bytes.data() + framed);
    // Covers the same range the writer summed, everything before the trailer.
    const std::uint32_t crc = crc32c(bytes.first(framed));
    if (crc != stored_crc)
        refuse("is damaged: checksum " + std::to_string(crc) + " does not match the stored " +
               std::to_string(stored_crc));
    constexpr std::uint16_t known = PACK_IMAGE_HAS_TOKENS | PACK_IMAGE_HAS_META | PACK_IMAGE_HAS_MODEL_RECORD;
    if ((flags & ~known) != 0) refuse("carries unknown flags " + std::to_string(flags));
    // The two optional blocks are parsed only within the token block, so without it their flags
    // would promise data that is not read.
    if ((flags & (PACK_IMAGE_HAS_META | PACK_IMAGE_HAS_MODEL_RECORD)) && !(flags & PACK_IMAGE_HAS_TOKENS))
        refuse("carries flags " + std::to_string(flags) + ": metadata without token ids");

    PackImage image;
    image.owner = load_le<std::uint64_t>(bytes.data() + 24);
    // The reader is confined to the body, so a wrong length inside it cannot run into the
    // checksum.
    ByteReader r(bytes.subspan(PACK_IMAGE_HEADER, static_cast<std::size_t>(body_len)));
    const auto has_text = r.get<std::uint8_t>();
    const auto text_len = r.get<std::uint32_t>();
    if (!r.ok() || has_text > 1) refuse("has a malformed text field");
    if (text_len > r.remaining()) refuse("is cut short inside its text");
    auto text = r.take(text_len);
    if (has_text) image.text.emplace(reinterpret_cast<const char*>(text.data()), text.size());
    else if (text_len) refuse("carries text bytes without a text");

    // Every cell takes at least its fixed part, so the count cannot size anything beyond the bytes.
    if (cell_count == 0 || cell_count > r.remaining() / PACK_IMAGE_CELL_HEAD)
        refuse("declares " + std::to_string(cell_count) + " cells, which its body cannot hold");
    image.cells.reserve(cell_count);
    for (std::uint32_t i = 0; i < cell_count; ++i) {
        const std::string which = "cell " + std::to_string(i);
        // Needed for each cell although the count was checked above, since the arrays of earlier
        // cells may have used up the bytes. Once it passes, the fixed-size reads below need no
        // check of their own.
        if (r.remaining() < PACK_IMAGE_CELL_HEAD) refuse("is cut short inside " + which);
        ImageCell ic;
        Cell& c = ic.stored.cell;
        cell_record::StoredBlocks& b = ic.stored.blocks;
        const auto role = r.get<std::uint8_t>();
        const auto tier = r.get<std::uint8_t>();
        const auto precision = r.get<std::uint8_t>();
        const auto has_gov = r.get<std::uint8_t>();
        c.layer = r.get<std::uint16_t>();
        c.created_ns = r.get<std::uint64_t>();
        c.updated_ns = r.get<std::uint64_t>();
        c.importance = r.get<float>();
        GovernanceValues g;
        g.importance = r.get<float>();
        g.age_days = r.get<float>();
        const auto gov_tier = r.get<std::uint8_t>();
        b.key_elems = r.get<std::uint32_t>();
        const auto key_scales = r.get<std::uint32_t>();
        const auto key_codes = r.get<std::uint32_t>();
        b.value_elems = r.get<std::uint32_t>();
        const auto value_scales = r.get<std::uint32_t>();
        const auto value_data = r.get<std::uint32_t>();
        const auto aux = r.get<std::uint32_t>();
        // Raw bytes are range-checked before they are cast, so no enum ends up holding a value
        // outside its accepted range.
        if (role > 2) refuse(which + " has an unknown role " + std::to_string(role));
        ic.role = static_cast<ImageRole>(role);
        auto t = tier_from_byte(tier);
        auto gt = tier_from_byte(gov_tier);
        if (!t || !gt) refuse(which + " has an invalid tier byte");
        if (precision > 2) refuse(which + " has an unknown value precision " + std::to_string(precision));
        if (has_gov > 1) refuse(which + " has a malformed governance flag");
        c.tier = *t;
        c.value_precision = static_cast<ValuePrecision>(precision);
        g.tier = *gt;
        // The governance bytes are consumed and their tier checked either way; with the flag at 0
        // the values are dropped and the field stays empty.
        if (has_gov) ic.governance = g;
        b.key_scales = take_array<float>(r, key_scales, "a key");
        b.key_codes = take_array<std::uint8_t>(r, key_codes, "a key");
        b.value_scales = take_array<float>(r, value_scales, "a value");
        b.value_data = take_array<std::uint8_t>(r, value_data, "a value");
        c.aux = take_array<std::uint32_t>(r, aux, "a cell's aux words");
        if (auto problem = cell_record::block_problem(b, c.value_precision)) refuse(which + ": " + *problem);

        // The shape every pack has: one key cell, first; layer cells carry a layer index;
        // key and view-key cells carry a key and no value.
        const bool key_only = ic.role != ImageRole::Layer;
        // The two sides differ in exactly the two bad cases: cell 0 with another role, and a later
        // cell with the key role.
        if ((ic.role == ImageRole::Key) != (i == 0))
            refuse(which + (i == 0 ? " is not the pack's key cell" : " is a second key cell"));
        if (key_only && (c.layer != KEY_ONLY_LAYER || b.value_elems != 0))
            refuse(which + " is a key cell but carries a layer index or a value");
        // Stored, it would read back as a key cell and its payload would be lost.
        if (!key_only && c.layer == KEY_ONLY_LAYER)
            refuse(which + " is a layer cell with layer index " + std::to_string(KEY_ONLY_LAYER) +
                   ", which marks key cells");
        // Looking at the previous cell is enough to keep the order key, layers, views: in key,
        // layer, view, layer the last one is refused, so no layer can get past a view.
        if (!image.cells.empty() && image.cells.back().role == ImageRole::View && ic.role != ImageRole::View)
            refuse(which + " follows the view keys");
        image.cells.push_back(std::move(ic));
    }
    if (flags & PACK_IMAGE_HAS_TOKENS) {
        const auto kind = r.get<std::uint8_t>();
        const auto model_len = r.get<std::uint16_t>();
        const auto n = r.get<std::uint32_t>();
        if (!r.ok()) refuse("is cut short inside its token ids");
        // An empty model identity or an empty id list is refused, so a token block that is present
        // has both.
        if (kind > 1 || model_len == 0 || model_len > prefix_index_format::kMaxModelBytes || n == 0 ||
            n > prefix_index_format::kMaxTokens)
            refuse("has a malformed token id header");
        if (model_len > r.remaining()) refuse("is cut short inside its model identity");
        auto model = r.take(model_len);
        PackTokens t;
        t.model.kind = static_cast<ModelKind>(kind);
        t.model.bytes.assign(reinterpret_cast<const char*>(model.data()), model.size());
        t.ids = take_array<std::uint32_t>(r, n, "its token ids");
        if (flags & PACK_IMAGE_HAS_META) {
            const auto b = r.get<std::uint8_t>();
            // Zero is malformed here because the writer sets the flag only for non-empty metadata.
            // The model record below has just an upper limit, so an empty one is accepted.
            if (!r.ok() || b == 0) refuse("has a malformed metadata length");
            if (b > r.remaining()) refuse("is cut short inside its metadata");
            auto meta = r.take(b);
            t.meta.assign(reinterpret_cast<const char*>(meta.data()), meta.size());
        }
        if (flags & PACK_IMAGE_HAS_MODEL_RECORD) {
            const auto d = r.get<std::uint32_t>();
            if (!r.ok() || d > prefix_index_format::kMaxModelRecordBytes) refuse("has a malformed model record length");
            if (d > r.remaining()) refuse("is cut short inside its model record");
            auto rec = r.take(d);
            image.model_record.emplace(reinterpret_cast<const char*>(rec.data()), rec.size());
        }
        image.tokens = std::move(t);
    }
    // Bytes left over mean the counts do not account for the whole body, even though its checksum
    // matched.
    if (r.remaining() != 0) refuse("has " + std::to_string(r.remaining()) + " bytes past its last cell");
    return image;
}

}  // namespace kvl
