/*
 * Pins down the segment files byte by byte and checks how a store behaves when cells are appended,
 * reopened, shared between handles, damaged on disk or hit by failing I/O. Tests usually write
 * cells through one SegmentStore, look at or alter the raw file, and then read through the same or
 * a freshly opened store, so that the index in memory and the bytes on disk are checked
 * separately. Failures are injected through FaultEnv, which has to be armed after the setup
 * writes. The CellRecord tests call the record encoder and its value checks directly, without a
 * store.
 */
#include "storage/segment_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/error.hpp"
#include "core/half.hpp"
#include "storage/cell_record.hpp"
#include "storage/quantization.hpp"
#include "support/storage_util.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace testutil;
namespace rec = cell_record;

// Quantizing to 4 bits loses precision, so a cell read back is compared with this round trip of
// its input and not with the input itself. The comparison can then be exact.
std::vector<float> stored_form(const std::vector<float>& x) { return dequantize(quantize(x)); }

// Suits cells whose values are stored at 4 bits and who own their key and value: it reads
// written.key and written.value directly, so a cell that lends them by reference would be compared
// with empty vectors. The value precision is not compared.
void expect_same_cell(const Cell& got, const Cell& written) {
    EXPECT_EQ(got.id, written.id);
    EXPECT_EQ(got.owner, written.owner);
    EXPECT_EQ(got.layer, written.layer);
    EXPECT_EQ(got.pack_id, written.pack_id);
    EXPECT_EQ(got.view_marker, written.view_marker);
    EXPECT_EQ(got.created_ns, written.created_ns);
    EXPECT_EQ(got.updated_ns, written.updated_ns);
    EXPECT_EQ(got.importance, written.importance);
    EXPECT_EQ(got.reserved, written.reserved);
    EXPECT_EQ(got.tier, written.tier);
    EXPECT_EQ(got.aux, written.aux);
    EXPECT_EQ(got.key, stored_form(written.key));
    EXPECT_EQ(got.value, stored_form(written.value));
}

fs::path seg(const TempDir& d, std::uint32_t id) { return segment_path(d.path(), id); }

// ---------------------------------------------------------------------------------------------
// Naming and layout

TEST(SegmentNames, CanonicalNamesArePaddedToSixDigits) {
    EXPECT_EQ(segment_file_name(0), "segment_000000.kvl");
    EXPECT_EQ(segment_file_name(12), "segment_000012.kvl");
    // Six digits are a minimum width, not a limit: a seven-digit id keeps its digits, since
    // cutting it would make two ids share one file name.
    EXPECT_EQ(segment_file_name(1234567), "segment_1234567.kvl");
}

TEST(SegmentNames, ListingAcceptsDecimalIdsAndSkipsEverythingElse) {
    // Parsing is looser than naming: missing padding and a plus sign are accepted, a minus sign is
    // not. Ids have to fit 32 bits, so 4294967295 is the last one taken and 4294967296 is skipped,
    // not wrapped round to 0.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"segment_000012.kvl", 12u},   {"segment_7.kvl", 7u},           {"segment_+5.kvl", 5u},
        {"segment_4294967295.kvl", 4294967295u}, {"segment_4294967296.kvl", std::nullopt},
        {"segment_-1.kvl", std::nullopt}, {"segment_.kvl", std::nullopt}, {"segment_+.kvl", std::nullopt},
        {"segment_x.kvl", std::nullopt}, {"segment_1.kvl.tmp", std::nullopt}, {"text_store.bin", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_segment_id(name), want) << name;
}

TEST(SegmentStore, OpeningAnEmptyDirectoryCreatesSegmentZeroWithItsHeader) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d / "a/b/engine");
    // The header is eight bytes: the magic "KVLS", then the format version 2 as a little-endian
    // 32-bit number. The path's missing parent directories are created on the way.
    EXPECT_EQ(read_bytes(d / "a/b/engine/segment_000000.kvl"),
              (std::vector<std::byte>{std::byte{'K'}, std::byte{'V'}, std::byte{'L'}, std::byte{'S'}, std::byte{2},
                                      std::byte{0}, std::byte{0}, std::byte{0}}));
    EXPECT_EQ(pool->segment_count(), 1u);
    // The byte count includes the header, so an empty store reports 8 and not 0.
    EXPECT_EQ(pool->arena_bytes(), 8u);
    EXPECT_EQ(pool->cell_count(), 0u);
}

TEST(SegmentStore, RecordLayoutIsByteExact) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d.path());
    Cell c;
    c.id = 3;
    c.owner = 0x1122334455667788ull;
    c.layer = 9;
    // Chosen so that the group's scale comes out as 7 / 7 = 1 and the codes can be worked out by
    // hand. The value stays empty, which makes its scale count and data length zero.
    c.key = {7.0f, -7.0f, 3.5f, 0.0f};
    c.aux = {0xDEADBEEFu};
    c.pack_id = 4;
    c.view_marker = VIEW_MARKER;
    c.created_ns = 10;
    c.updated_ns = 20;
    c.importance = 1.5f;
    c.reserved = 77;
    c.tier = Tier::Draft;
    pool->append(c);

    const auto b = read_bytes(seg(d, 0));
    // 8 bytes of header, then a 4-byte length prefix and the 112 bytes it counts. The prefix does
    // not count itself, so a walk over the records advances by length + 4.
    ASSERT_EQ(b.size(), 8u + 116u);
    const std::size_t r = 8;
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 0), 112u);  // 88 + 4 * (1 scale + 0 + 1 aux) + 16 code bytes
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 4), 3u);
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 12), 0x1122334455667788ull);
    EXPECT_EQ(le_at<std::uint16_t>(b, r + 20), 9u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 22), 4u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 26), 0u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 30), 1u);
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 34), 4u);
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 42), VIEW_MARKER);
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 50), 10u);
    EXPECT_EQ(le_at<std::uint64_t>(b, r + 58), 20u);
    EXPECT_EQ(le_at<float>(b, r + 66), 1.5f);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 70), 77u);
    EXPECT_EQ(le_at<std::uint8_t>(b, r + 74), 0u);  // tier Draft
    EXPECT_EQ(le_at<std::uint8_t>(b, r + 75), 0u);  // codec none
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 76), 1u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 80), 16u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 84), 0u);
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 88), 0u);
    EXPECT_EQ(le_at<float>(b, r + 92), 1.0f);
    // A code is the value over the scale, rounded, plus 8, with the earlier value in the low
    // nibble. 7 gives 15 and -7 gives 1, hence 0x1F; 3.5 rounds to 4 and gives 12, and 0 gives 8,
    // hence 0x8C.
    EXPECT_EQ(le_at<std::uint8_t>(b, r + 96), 0x1F);
    EXPECT_EQ(le_at<std::uint8_t>(b, r + 97), 0x8C);
    // A group has 16 code bytes for 32 values even when fewer are present; the 28 unused places
    // hold code 8, which stands for zero.
    for (std::size_t i = 98; i < 112; ++i) EXPECT_EQ(le_at<std::uint8_t>(b, r + i), 0x88) << i;
    EXPECT_EQ(le_at<std::uint32_t>(b, r + 112), 0xDEADBEEFu);
    EXPECT_EQ(pool->locate(3), (CellLocation{0, 8}));
    EXPECT_EQ(pool->arena_bytes(), b.size());
}

TEST(SegmentStore, TierAboveDraftStoresZstdFramesThatDecodeToTheSameFloats) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d.path());
    Cell draft = make_cell(1, Tier::Draft, 300);
    Cell validated = draft;
    validated.id = 2;
    validated.tier = Tier::Validated;
    pool->append(draft);
    pool->append(validated);
    const auto b = read_bytes(seg(d, 0));
    EXPECT_EQ(le_at<std::uint8_t>(b, pool->locate(1)->offset + rec::OFF_CODEC), 0u);
    EXPECT_EQ(le_at<std::uint8_t>(b, pool->locate(2)->offset + rec::OFF_CODEC), 1u);
    Cell a = pool->get(1), v = pool->get(2);
    // Both cells carry the same floats and differ in tier and id, so equal results show that
    // compression is applied after quantization and loses nothing more.
    EXPECT_EQ(a.key, v.key);
    EXPECT_EQ(a.value, v.value);
    EXPECT_EQ(v.tier, Tier::Validated);
}

TEST(SegmentStore, StoredBlocksEncodeToTheSameRecordAndBadRecordBytesWriteNothing) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d.path());
    CellId id = 1;
    for (Tier tier : {Tier::Draft, Tier::Validated})
        for (ValuePrecision p : {ValuePrecision::Q4, ValuePrecision::F16, ValuePrecision::F32, ValuePrecision::F16}) {
            Cell c = make_cell(id++, tier, 70);
            c.value_precision = p;
            // The id has already been advanced here, so the test holds for cells 4 and 8, the last
            // of the four precisions in each tier.
            if (id % 4 == 1) c.key.clear();  // the second half-precision cell: a key-less layer cell
            pool->append(c);
            const auto file = read_bytes(seg(d, 0));
            const auto at = static_cast<std::size_t>(pool->locate(c.id)->offset);
            // The record was just appended, so it runs from its offset to the end of the file.
            // That is why its span can serve as the expected length as well as the expected bytes.
            const std::span<const std::byte> record(file.data() + at, file.size() - at);
            const rec::StoredCell stored = rec::decode_stored(record, 2);
            std::vector<std::byte> again;
            const std::size_t n = rec::encode_stored(stored.cell, stored.blocks, again);
            // Encoding the stored blocks again has to reproduce the record exactly, without going
            // through floats. A decode and a fresh quantization could shift codes or give a
            // different compressed frame.
            EXPECT_TRUE(std::equal(again.begin(), again.end(), record.begin()) && n == record.size())
                << "tier " << int(tier) << " precision " << int(p);
            EXPECT_EQ(rec::stored_key(stored.blocks), pool->get(c.id).key);
        }
    // A record for a new id, then the same bytes cut short and under a taken id.
    rec::StoredCell fresh = rec::decode_stored(std::span<const std::byte>(read_bytes(seg(d, 0))).subspan(
                                                   static_cast<std::size_t>(pool->locate(1)->offset)),
                                               2);
    std::vector<std::byte> taken, good;
    rec::encode_stored(fresh.cell, fresh.blocks, taken);
    // Only the id differs between the two encodings, so the refusal of the first can be laid to id
    // 1 being taken already.
    fresh.cell.id = 100;
    rec::encode_stored(fresh.cell, fresh.blocks, good);
    const auto size = read_bytes(seg(d, 0)).size();
    // Three ways to be refused: one byte short of the declared length, an id the store already
    // holds, and 50 bytes, which do not even cover the fixed fields. The file size checked
    // afterwards shows that no part of them was written.
    for (const auto& bad : {std::vector<std::byte>(good.begin(), good.end() - 1), taken,
                            std::vector<std::byte>(good.begin(), good.begin() + 50)}) {
        try {
            pool->append_records(bad);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.io_kind(), IoKind::InvalidInput) << e.what();
        }
    }
    EXPECT_EQ(read_bytes(seg(d, 0)).size(), size);
    EXPECT_EQ(pool->append_records(good), std::vector<CellId>{100});
    EXPECT_EQ(pool->get(100).value, pool->get(1).value);
}

TEST(SegmentStore, ValuePrecisionsKeepTheirValuesThroughReopenAndNameThemInTheCodecByte) {
    struct Case {
        ValuePrecision precision;
        Tier tier;
        std::uint8_t codec_byte;
    };
    // The high nibble of the codec byte gives the value precision (0 for 4-bit, 1 for half, 2 for
    // float32) and the low nibble the compression (0 for none, 1 for zstd). A Core cell at half
    // precision is therefore 0x11.
    const Case cases[] = {{ValuePrecision::F16, Tier::Draft, 0x10}, {ValuePrecision::F16, Tier::Core, 0x11},
                          {ValuePrecision::F32, Tier::Draft, 0x20}, {ValuePrecision::F32, Tier::Validated, 0x21}};
    TempDir d;
    std::vector<Cell> written;
    {
        auto pool = SegmentStore::open(Env::posix(), d.path());
        CellId id = 1;
        for (const Case& c : cases) {
            Cell cell = make_cell(id++, c.tier, 300);
            cell.value[0] = 1.0f / 3.0f;                              // not a half: rounds
            // Halves near the top are 32 apart, so values below 65520, halfway from 65504 to the
            // next step, still round down to 65504.
            cell.value[1] = 65519.99f;                                // rounds to the largest half
            cell.value[2] = -std::numeric_limits<float>::infinity();  // stays what it is
            cell.value_precision = c.precision;
            pool->append(cell);
            written.push_back(cell);
        }
        const auto b = read_bytes(seg(d, 0));
        for (std::size_t i = 0; i < written.size(); ++i)
            EXPECT_EQ(le_at<std::uint8_t>(b, pool->locate(written[i].id)->offset + rec::OFF_CODEC), cases[i].codec_byte);
    }
    auto pool = SegmentStore::open(Env::posix(), d.path());
    for (const Cell& w : written) {
        const Cell got = pool->get(w.id);
        EXPECT_EQ(got.value_precision, w.value_precision);
        EXPECT_EQ(got.key, stored_form(w.key));  // keys stay 4-bit
        if (w.value_precision == ValuePrecision::F32) {
            // Float32 values have to come back bit for bit, so the bytes are compared instead of
            // the numbers.
            EXPECT_EQ(std::memcmp(got.value.data(), w.value.data(), w.value.size() * 4), 0);
        } else {
            std::vector<Half> h(w.value.size());
            std::vector<float> want(w.value.size());
            floats_to_halves(w.value, h);
            halves_to_floats(h, want);
            EXPECT_EQ(got.value, want);
            EXPECT_EQ(got.value[1], 65504.0f);
            EXPECT_TRUE(std::isinf(got.value[2]));
        }
    }
}

// A finite value beyond the half range would read back as an infinity: the whole batch is refused
// before a byte is written, whatever the tier. The same values are stored at float32 and 4-bit.
TEST(SegmentStore, HalfPrecisionRefusesFiniteValuesBeyondItsRangeAndWritesNothing) {
    for (Tier tier : {Tier::Draft, Tier::Core}) {
        TempDir d;
        auto pool = SegmentStore::open(Env::posix(), d.path());
        std::vector<Cell> batch = {make_cell(1, tier, 300), make_cell(2, tier, 300)};
        for (Cell& c : batch) c.value_precision = ValuePrecision::F16;
        // The offending number is the last value of the second cell, so the first cell is valid by
        // itself. Finding it absent afterwards shows that the batch is refused as a whole.
        batch[1].value[299] = -70000.0f;
        const auto before = read_bytes(seg(d, 0));
        Error e = expect_error([&] { pool->append_batch(batch); });
        EXPECT_TRUE(e.is_bad_value());  // the caller's value: a ValueError in Python
        EXPECT_EQ(e.display(),
                  "value -70000 at index 299 of layer 2 is beyond half precision's range (65504); "
                  "store it at precision f32 or q4");
        EXPECT_EQ(read_bytes(seg(d, 0)), before);
        EXPECT_EQ(pool->cell_count(), 0u);
        for (ValuePrecision p : {ValuePrecision::F32, ValuePrecision::Q4}) {
            for (Cell& c : batch) c.value_precision = p;
            // The second round appends ids 1 and 2 again, which append_batch accepts, whereas
            // append_records refuses an id that is already stored.
            pool->append_batch(batch);
            EXPECT_EQ(pool->get(2).value[299], p == ValuePrecision::F32 ? -70000.0f : stored_form(batch[1].value)[299]);
        }
    }
}

// What each precision cannot store, found in one pass before anything is encoded; every finite
// value fits a 4-bit group (its scale is its largest magnitude / 7, and 7 steps of it are finite).
TEST(CellRecord, ValueRefusalNamesTheFirstValueAPrecisionCannotStore) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::string q4 = " is not finite, which a 4-bit group cannot hold (its group would read back as NaN or "
                           "the value as 0); store it at precision f16 or f32";
    const std::string half = " is beyond half precision's range (65504); store it at precision f32 or q4";
    struct Case {
        ValuePrecision precision;
        bool require_finite;
        std::vector<std::pair<std::size_t, float>> put;
        std::optional<std::string> text;
    };
    // The lowest offending index is reported, and what offends depends on the arguments. With
    // infinity at 9 and -65520 at 100, half precision alone names index 100, because it can hold
    // an infinity; with require_finite set, index 9 is named first. 65519.996 passes because it
    // rounds to 65504, while 65520 would round to infinity.
    const Case cases[] = {
        {ValuePrecision::Q4, false, {{3, std::numeric_limits<float>::max()}, {70, -1e-45f}}, std::nullopt},
        {ValuePrecision::Q4, false, {{129, -inf}, {140, nan}}, "value -inf at index 129 of layer 7" + q4},
        {ValuePrecision::Q4, false, {{64, nan}}, "value nan at index 64 of layer 7" + q4},
        {ValuePrecision::F16, false, {{5, 65519.996f}, {6, -65504.0f}, {9, inf}, {10, nan}}, std::nullopt},
        {ValuePrecision::F16, false, {{9, inf}, {100, -65520.0f}}, "value -65520 at index 100 of layer 7" + half},
        {ValuePrecision::F16, true, {{9, inf}, {100, -65520.0f}}, "value inf at index 9 of layer 7 is not finite"},
        {ValuePrecision::F16, true, {{99, 1e6f}, {100, nan}}, "value 1e+06 at index 99 of layer 7" + half},
        {ValuePrecision::F32, false, {{0, nan}, {1, inf}}, std::nullopt},
        {ValuePrecision::F32, true, {{150, 1e38f}, {151, -inf}}, "value -inf at index 151 of layer 7 is not finite"},
    };
    for (const Case& c : cases) {
        std::vector<float> values(200, 0.25f);
        for (auto [i, x] : c.put) values[i] = x;
        EXPECT_EQ(rec::value_refusal(values, 7, c.precision, c.require_finite), c.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing, reopening, reading

TEST(SegmentStore, CellsSurviveReopenWithEveryField) {
    TempDir d;
    // The cells cover the shapes a record can take: default size, compressed, empty vectors and a
    // large record. The edits below add aux words, a view marker, the key-only layer and a key
    // without a value.
    std::vector<Cell> cells = {make_cell(0), make_cell(1, Tier::Validated, 1000), make_cell(2, Tier::Core, 0),
                               make_cell(3, Tier::Draft, 20000)};  // the last record is larger than one first read
    cells[0].aux = {1, 2, 3};
    cells[1].view_marker = VIEW_MARKER;
    cells[2].layer = KEY_ONLY_LAYER;
    cells[3].value.clear();
    {
        auto pool = SegmentStore::open(Env::posix(), d.path());
        pool->append(cells[0]);
        EXPECT_EQ(pool->append_batch(std::span(cells).subspan(1)), (std::vector<CellId>{1, 2, 3}));
        // Read once through the writing handle and once after reopening: the first uses the index
        // built by the appends, the second the index rebuilt by walking the file.
        for (const Cell& c : cells) expect_same_cell(pool->get(c.id), c);
    }
    auto pool = SegmentStore::open(Env::posix(), d.path());
    EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{0, 1, 2, 3}));
    for (const Cell& c : cells) expect_same_cell(pool->get(c.id), c);
    Error e = expect_error([&] { pool->get(99); });
    EXPECT_EQ(e.kind(), ErrorKind::CellNotFound);
    EXPECT_EQ(e.display(), "cell not found: 99");
}

TEST(SegmentStore, BatchRecordsShareASegmentAndTheNextAppendRollsOver) {
    TempDir d;
    // The limit is checked before a call writes, not between the records of a batch. Segment 0
    // holds only its 8-byte header, so the whole batch goes there and passes 100 bytes; the next
    // append finds it full and starts segment 1.
    auto pool = SegmentStore::open(Env::posix(), d.path(), 100);  // smaller than one batch
    std::vector<Cell> cells = {make_cell(0), make_cell(1, Tier::Draft, 70), make_cell(2)};
    pool->append_batch(cells);
    std::vector<std::byte> one, two;
    const std::uint64_t len1 = rec::encode(cells[0], one), len2 = rec::encode(cells[1], two);
    EXPECT_EQ(pool->locate(0), (CellLocation{0, 8}));
    // Records lie back to back without padding, so each offset is the header plus the encoded
    // lengths of the records before it.
    EXPECT_EQ(pool->locate(1), (CellLocation{0, 8 + len1}));
    EXPECT_EQ(pool->locate(2), (CellLocation{0, 8 + len1 + len2}));
    EXPECT_EQ(pool->segment_count(), 1u);
    pool->append(make_cell(3));
    EXPECT_EQ(pool->segment_count(), 2u);
    EXPECT_EQ(pool->locate(3), (CellLocation{1, 8}));
}

// A batch of a megabyte or more is encoded in two halves on two threads; the segment must hold
// exactly the bytes of the same cells appended one by one, across a pack's key shared by
// reference, a change of codec, every value precision, values lent by reference (float32 ones
// of Draft cells are then written from the lender's memory) and empty keys, and read back after
// reopening.
TEST(SegmentStore, LargeBatchWritesTheBytesOfSingleAppends) {
    TempDir batched, single;
    const std::vector<float> shared_key(2048, 0.75f);
    std::vector<Cell> cells, owned;
    std::vector<std::vector<float>> lender(40);
    for (CellId id = 0; id < 40; ++id) {
        Cell c = make_cell(id, id % 5 == 4 ? Tier::Core : Tier::Draft, 65536);  // ~40 KB of value a record
        // Ids go through the precisions in pairs (0 and 1, 2 and 3, and so on), so each precision
        // meets both an even cell that owns its value and an odd one that lends it.
        c.value_precision = static_cast<ValuePrecision>(id / 2 % 3);
        if (id % 3 != 0) {
            c.key.clear();
            c.key_ref = &shared_key;
        }
        // Leaves some cells with neither an own key nor a shared one. The 4-bit cells are excepted
        // and keep the key they had.
        if (id % 7 == 6 && c.value_precision != ValuePrecision::Q4) {
            c.key.clear();
            c.key_ref = nullptr;
        }
        // The copy has to be taken before the value is moved to the lender. Cells in owned keep
        // their own values, while their odd counterparts in cells only point at lender's memory,
        // which must stay alive and unchanged until the batch is written.
        owned.push_back(c);
        if (id % 2) {
            lender[id] = std::move(c.value);
            c.value.clear();
            c.value_ref = std::span<const float>(lender[id]);
        }
        cells.push_back(std::move(c));
    }
    {
        auto a = SegmentStore::open(Env::posix(), batched.path());
        auto b = SegmentStore::open(Env::posix(), single.path());
        a->append_batch(cells);
        for (const Cell& c : owned) b->append(c);
        // Equal files mean that splitting the work between threads and borrowing values leave no
        // trace in the format: record order, key blocks and compressed frames all match those of
        // single appends.
        EXPECT_EQ(read_bytes(seg(batched, 0)), read_bytes(seg(single, 0)));
        for (const Cell& c : cells) EXPECT_EQ(a->locate(c.id), b->locate(c.id)) << c.id;
    }
    auto a = SegmentStore::open(Env::posix(), batched.path());
    for (const Cell& c : cells) {
        const Cell got = a->get(c.id);
        // The member vectors of a lending cell are empty, so expected sizes come from stored_key()
        // and stored_value(), which give the data whether it is owned or borrowed.
        EXPECT_EQ(got.key.size(), c.stored_key().size()) << c.id;
        EXPECT_EQ(got.value.size(), c.stored_value().size()) << c.id;
        if (c.value_precision == ValuePrecision::F32) {
            EXPECT_EQ(std::memcmp(got.value.data(), c.stored_value().data(), 4 * got.value.size()), 0) << c.id;
        }
    }
}

TEST(SegmentStore, SegmentSizeZeroStartsANewSegmentForEveryCall) {
    TempDir d;
    // With a limit of 0 even a bare header counts as full. Segment 0 stays empty, cell 0 goes to
    // segment 1, the batch of two shares segment 2 and cell 3 opens segment 3, which makes four.
    auto pool = SegmentStore::open(Env::posix(), d.path(), 0);
    pool->append(make_cell(0));
    const Cell two[] = {make_cell(1), make_cell(2)};
    pool->append_batch(two);
    pool->append(make_cell(3));
    EXPECT_EQ(pool->segment_count(), 4u);
    EXPECT_EQ(pool->locate(2)->segment_id, 2u);
    EXPECT_EQ(pool->locate(3), (CellLocation{3, 8}));
}

TEST(SegmentStore, EmptyBatchTouchesNothing) {
    TempDir d;
    // A limit of 0 would make any real append open a new segment, so one remaining file of 8 bytes
    // shows that the empty batch returned before choosing a segment.
    auto pool = SegmentStore::open(Env::posix(), d.path(), 0);
    EXPECT_TRUE(pool->append_batch({}).empty());
    EXPECT_EQ(pool->segment_count(), 1u);
    EXPECT_EQ(list_dir_names(Env::posix(), d.path()).size(), 1u);
    EXPECT_EQ(read_bytes(seg(d, 0)).size(), 8u);
}

TEST(SegmentStore, ReopenTakesTheLastRecordOfACellButRefreshKeepsTheOldLocation) {
    TempDir d;
    auto writer = SegmentStore::open(Env::posix(), d.path());
    Cell first = make_cell(5), second = make_cell(5);
    second.owner = 42;
    writer->append(first);
    auto reader = SegmentStore::open(Env::posix(), d.path());
    writer->append(second);
    writer->append(make_cell(6));
    // Refresh adds ids the reader does not know yet and leaves known ones at their old record,
    // which is still intact because appends do not alter earlier bytes. A fresh open walks the
    // whole file, and there the later record of cell 5 wins.
    reader->refresh();
    EXPECT_EQ(reader->get(5).owner, first.owner);  // already indexed: not replaced
    EXPECT_EQ(reader->get(6).owner, make_cell(6).owner);
    EXPECT_EQ(SegmentStore::open(Env::posix(), d.path())->get(5).owner, 42u);
}

TEST(SegmentStore, RefreshPicksUpAnotherHandlesSegmentsAndCells) {
    TempDir d;
    // The small limit spreads a's cells over several segments. b was opened before any of them
    // existed, so its refresh has to find new files as well as new records in segment 0.
    auto a = SegmentStore::open(Env::posix(), d.path(), 200);
    auto b = SegmentStore::open(Env::posix(), d.path(), 200);
    for (CellId id = 0; id < 6; ++id) a->append(make_cell(id));
    EXPECT_EQ(b->cell_count(), 0u);
    b->refresh();
    EXPECT_EQ(b->segment_count(), a->segment_count());
    EXPECT_EQ(b->cell_ids(), a->cell_ids());
    for (CellId id = 0; id < 6; ++id) expect_same_cell(b->get(id), make_cell(id));
    // b now appends behind a's newest segment without disturbing a's cells.
    b->append(make_cell(10));
    a->refresh();
    expect_same_cell(a->get(10), make_cell(10));
    for (CellId id = 0; id < 6; ++id) EXPECT_EQ(a->get(id).id, id);
}

TEST(SegmentStore, ReadersSeeConsistentSnapshotsWhileAWriterAppends) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d.path(), 4096);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // An id that is listed must already be readable, so a cell may enter the index only
            // once its record is written. Rolling over at 4096 bytes makes the reader meet new
            // segments during the run too.
            for (CellId id : pool->cell_ids()) ASSERT_EQ(pool->get(id).id, id);
        }
    });
    for (CellId id = 0; id < 200; ++id) pool->append(make_cell(id));
    // The reader loops until this flag is set, so it has to come before the join, which would
    // otherwise wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(pool->cell_count(), 200u);
}

// A reader opens each segment once for all its reads, and reads what get reads; a missing cell
// fails that read alone.
TEST(SegmentStore, AReaderOpensEachSegmentOnceAndReadsWhatGetReads) {
    TempDir d;
    FaultEnv env;
    auto pool = SegmentStore::open(env, d.path(), 100);  // a segment per append
    std::vector<Cell> cells;
    for (CellId id = 0; id < 3; ++id) {
        cells.push_back(make_cell(id));
        pool->append(cells.back());
    }
    ASSERT_EQ(pool->segment_count(), 3u);
    // Drops the opens and reads made by the setup, so that the counts below belong to the Reader
    // alone.
    env.reset_counts();
    SegmentStore::Reader reader(*pool);
    for (CellId id : {2, 0, 2, 0, 2}) expect_same_cell(reader.get(id), cells[id]);
    EXPECT_EQ(expect_error([&] { reader.get(7); }).kind(), ErrorKind::CellNotFound);
    expect_same_cell(reader.get(1), cells[1]);
    // The jumps between segments 2 and 0 would cost an open each time if files were not kept.
    // Three segments give 3 opens, and the five reads plus cell 1 give 6; the missing cell 7 costs
    // neither.
    EXPECT_EQ(env.count(IoOp::Open), 3u) << env.counts_text();
    EXPECT_EQ(env.count(IoOp::Read), 6u) << env.counts_text();
}

// ---------------------------------------------------------------------------------------------
// Damaged and unusual files

TEST(SegmentStore, ARecordRunningPastTheEndIsIgnoredWithEverythingAfterIt) {
    TempDir d;
    SegmentStore::open(Env::posix(), d.path())->append(make_cell(0));
    // Just a length prefix and an id: the prefix promises 1000 bytes and 8 follow. The walk has to
    // stop there without indexing cell 77, and opening still succeeds.
    std::vector<std::byte> bogus(4 + 8);
    put_le<std::uint32_t>(bogus, 0, 1000);  // declares far more than follows
    put_le<std::uint64_t>(bogus, 4, 77);
    append_bytes(seg(d, 0), bogus);
    auto pool = SegmentStore::open(Env::posix(), d.path());
    EXPECT_EQ(pool->cell_ids(), std::vector<CellId>{0});
}

TEST(SegmentStore, OpenRefusesWrongMagicAndUnknownVersions) {
    TempDir d;
    SegmentStore::open(Env::posix(), d.path())->append(make_cell(0));
    auto bytes = read_bytes(seg(d, 0));

    auto bad_magic = bytes;
    bad_magic[0] = std::byte{'X'};
    write_bytes(seg(d, 0), bad_magic);
    Error e = expect_error([&] { SegmentStore::open(Env::posix(), d.path()); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    EXPECT_EQ(e.display(), "storage I/O error: invalid segment magic in " + seg(d, 0).string());

    auto v3 = bytes;
    // The version sits at offset 4, right behind the four magic bytes. The magic is left intact
    // here so that the version check is the one that fails.
    put_le<std::uint32_t>(v3, 4, 3);
    write_bytes(seg(d, 0), v3);
    e = expect_error([&] { SegmentStore::open(Env::posix(), d.path()); });
    EXPECT_EQ(e.display(), "storage I/O error: segment 0 has unsupported format version 3");
}

TEST(SegmentStore, NonCanonicalSegmentNameFailsWithNotFound) {
    TempDir d;
    SegmentStore::open(Env::posix(), d.path());
    // The name parses to id 7, but files are opened under the canonical name built from the id,
    // here segment_000007.kvl, which does not exist. Opening therefore fails with ENOENT instead
    // of quietly leaving out a segment.
    write_bytes(d / "segment_7.kvl", read_bytes(seg(d, 0)));
    write_bytes(d / "segment_x.kvl", {});
    write_bytes(d / "segment_.kvl", {});
    Error e = expect_error([&] { SegmentStore::open(Env::posix(), d.path()); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), IoKind::Os);
    EXPECT_EQ(e.os_errno(), ENOENT);
    fs::remove(d / "segment_7.kvl");
    EXPECT_EQ(SegmentStore::open(Env::posix(), d.path())->segment_count(), 1u);  // the other two are ignored
}

// Edits the single record of segment 0 and returns the error get() then reports.
template <typename Edit>
Error get_after_edit(const Cell& cell, Edit edit) {
    TempDir d;
    SegmentStore::open(Env::posix(), d.path())->append(cell);
    auto b = read_bytes(seg(d, 0));
    edit(b, std::size_t{8});
    write_bytes(seg(d, 0), b);
    // Opening happens outside expect_error, so it has to succeed on the damaged file: the callers'
    // edits are meant to be noticed by the point read, not by the walk at open. An exception here
    // would fail the test.
    auto pool = SegmentStore::open(Env::posix(), d.path());
    return expect_error([&] { pool->get(cell.id); });
}

TEST(SegmentStore, PointReadRefusesBadTierAndCodecBytes) {
    Error e = get_after_edit(make_cell(3), [](auto& b, std::size_t r) { put_le<std::uint8_t>(b, r + rec::OFF_TIER, 7); });
    EXPECT_EQ(e.display(), "storage I/O error: invalid tier byte 7 in cell 3");
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    e = get_after_edit(make_cell(3), [](auto& b, std::size_t r) { put_le<std::uint8_t>(b, r + rec::OFF_CODEC, 2); });
    EXPECT_EQ(e.display(), "storage I/O error: unknown compression codec id 2");
}

TEST(SegmentStore, UnknownPrecisionsAndValueBlocksOfTheWrongSizeAreRefused) {
    // 0x02 and 0x12 have an unknown compression, 0x30 and 0xF1 an unknown precision. The message
    // gives the whole byte in decimal, so 0x12 is reported as 18.
    for (int byte : {0x02, 0x12, 0x30, 0xF1}) {
        Error e = get_after_edit(make_cell(3), [&](auto& b, std::size_t r) {
            put_le<std::uint8_t>(b, r + rec::OFF_CODEC, static_cast<std::uint8_t>(byte));
        });
        EXPECT_EQ(e.display(), "storage I/O error: unknown compression codec id " + std::to_string(byte));
    }
    // A float32 record relabelled as half precision: twice the bytes its count allows.
    Cell c = make_cell(3, Tier::Draft, 40);
    // 40 float32 values take 160 bytes where 40 halves take 80. Uncompressed data is caught by
    // comparing the sizes; the compressed case below fails during decoding, as soon as the output
    // would pass 80 bytes.
    c.value_precision = ValuePrecision::F32;
    Error e = get_after_edit(c, [](auto& b, std::size_t r) { put_le<std::uint8_t>(b, r + rec::OFF_CODEC, 0x10); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    EXPECT_EQ(e.display(), "storage I/O error: value data of 160 bytes does not match 40 values of 2 bytes");
    // ... and through zstd, where decoding stops at the expected size.
    c.tier = Tier::Validated;
    e = get_after_edit(c, [](auto& b, std::size_t r) { put_le<std::uint8_t>(b, r + rec::OFF_CODEC, 0x11); });
    EXPECT_EQ(e.display(), "storage I/O error: decompressed block exceeds 80 bytes");
}

TEST(SegmentStore, PointReadRefusesCountsThatRunPastTheRecord) {
    // Offsets from the start of the record, as in the byte-exact layout test. Each count in turn
    // is set far beyond the record's size and must be refused as invalid data before anything is
    // read by it.
    const std::size_t count_fields[] = {76, 80, 84, 88, 30};  // key scales, key data, value ..., aux
    for (std::size_t field : count_fields) {
        Error e = get_after_edit(make_cell(3), [&](auto& b, std::size_t r) { put_le<std::uint32_t>(b, r + field, 0xFFFFFFF0u); });
        EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << field << ": " << e.display();
    }
    // A payload length below the fixed fields cannot even hold the header.
    Error e = get_after_edit(make_cell(3), [](auto& b, std::size_t r) { put_le<std::uint32_t>(b, r, 20); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
}

// Gives the key block `delta` more (or fewer) group scales while its codes stay as written.
auto change_key_scales(int delta) {
    // The scale count and the payload length are changed along with the bytes, so the record still
    // frames correctly and the mismatch between scales and codes is the one thing left to find.
    // With -1 the first scale goes; with +1 a zero scale is put in front.
    return [delta](std::vector<std::byte>& b, std::size_t r) {
        const auto scales = le_at<std::uint32_t>(b, r + 76);
        auto at = b.begin() + static_cast<std::ptrdiff_t>(r + rec::FIXED_V2);
        if (delta < 0) b.erase(at, at + 4 * -delta);
        else b.insert(at, static_cast<std::size_t>(4 * delta), std::byte{0});
        put_le<std::uint32_t>(b, r + 76, static_cast<std::uint32_t>(static_cast<int>(scales) + delta));
        put_le<std::uint32_t>(b, r, static_cast<std::uint32_t>(static_cast<int>(le_at<std::uint32_t>(b, r)) + 4 * delta));
    };
}

TEST(SegmentStore, PointReadRefusesCodeBuffersThatDoNotMatchTheirScales) {
    Cell c = make_cell(3, Tier::Draft, 64);  // two key groups
    c.value.clear();
    Error e = get_after_edit(c, change_key_scales(-1));
    // 64 key values make two groups and 2 * 16 = 32 code bytes. One scale calls for 16 and three
    // call for 48, so both directions are caught.
    EXPECT_EQ(e.display(), "storage I/O error: code buffer of 32 bytes does not match 1 group scales (16 bytes expected)");
    e = get_after_edit(c, change_key_scales(+1));
    EXPECT_EQ(e.display(), "storage I/O error: code buffer of 32 bytes does not match 3 group scales (48 bytes expected)");
    c.tier = Tier::Core;  // the same through zstd: decoding stops once the output is too large
    e = get_after_edit(c, change_key_scales(-1));
    EXPECT_EQ(e.display(), "storage I/O error: decompressed block exceeds 16 bytes");
    // Three scales allow up to 48 bytes of output, so the frame decodes fully to 32 and it is the
    // later size check that refuses it, with the same message as for uncompressed data.
    e = get_after_edit(c, change_key_scales(+1));
    EXPECT_EQ(e.display(), "storage I/O error: code buffer of 32 bytes does not match 3 group scales (48 bytes expected)");
}

TEST(SegmentStore, DamagedZstdBlocksFailTheReadOnly) {
    Cell c = make_cell(3, Tier::Validated, 256);
    c.value.clear();
    Error e = get_after_edit(c, [](auto& b, std::size_t r) {
        // The compressed codes start behind the fixed fields and the 4-byte scales, so the scale
        // count has to be read to find the frame's first byte.
        const std::size_t data = r + rec::FIXED_V2 + 4 * le_at<std::uint32_t>(b, r + 76);
        b[data] ^= std::byte{0x5a};  // frame magic
    });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);

    // Drop the last byte of the key's frame and shift the rest of the record down.
    e = get_after_edit(c, [](auto& b, std::size_t r) {
        const std::uint32_t key_len = le_at<std::uint32_t>(b, r + 80);
        // The end of the frame is worked out from the lengths before they are changed. Both the
        // key's data length and the payload length then drop by one, so the record stays well
        // formed and the frame itself is what comes up short.
        const std::size_t data_end = r + rec::FIXED_V2 + 4 * le_at<std::uint32_t>(b, r + 76) + key_len;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(data_end) - 1);
        put_le<std::uint32_t>(b, r + 80, key_len - 1);
        put_le<std::uint32_t>(b, r, le_at<std::uint32_t>(b, r) - 1);
    });
    EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(e.display(), "storage I/O error: incomplete frame");
}

TEST(SegmentStore, PointReadOfARecordCutShortIsUnexpectedEof) {
    for (std::size_t dim : {40, 20000}) {  // within and beyond the first read
        TempDir d;
        auto pool = SegmentStore::open(Env::posix(), d.path());
        pool->append(make_cell(1, Tier::Draft, dim));
        // The file is cut after the pool has indexed the cell, so the stale location is still used
        // and the read runs out of bytes. A store opened after the cut would drop the record
        // during its walk instead.
        truncate_file(seg(d, 0), fs::file_size(seg(d, 0)) - 1);
        Error e = expect_error([&] { pool->get(1); });
        EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof) << dim;
    }
}

TEST(SegmentStore, RecordSizeBeyondU32IsRefusedBeforeWriting) {
    rec::check_payload_len(0xFFFFFFFFull);
    // 2^30 entries of 4 bytes are 4294967296 bytes, and the 88 fixed bytes make 4294967384. The
    // line above shows that the largest 32-bit length itself is still accepted.
    Error e = expect_error([] { rec::check_payload_len(rec::payload_len(0, 0, 0, 0, 1ull << 30)); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
    EXPECT_EQ(e.display(), "storage I/O error: record size 4294967384 exceeds u32::MAX");
}

// Turns a version-2 segment of Draft records into the version-1 layout (no codec byte).
std::vector<std::byte> to_version1(const std::vector<std::byte>& v2) {
    std::vector<std::byte> out(v2.begin(), v2.begin() + 8);
    put_le<std::uint32_t>(out, 4, 1);
    for (std::size_t pos = 8; pos < v2.size();) {
        const std::uint32_t len = le_at<std::uint32_t>(v2, pos);
        std::vector<std::byte> r(v2.begin() + static_cast<std::ptrdiff_t>(pos),
                                 v2.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
        // Dropping this byte moves everything behind it down by one, so the length prefix shrinks
        // by one too. The input must be uncompressed, because the result no longer says which
        // codec was used.
        r.erase(r.begin() + rec::OFF_CODEC);
        put_le<std::uint32_t>(r, 0, len - 1);
        out.insert(out.end(), r.begin(), r.end());
        pos += 4 + len;
    }
    return out;
}

TEST(SegmentStore, ReadsVersionOneSegments) {
    TempDir src, d;
    std::vector<Cell> cells = {make_cell(0), make_cell(1, Tier::Draft, 100), make_cell(2, Tier::Draft, 1)};
    cells[1].tier = Tier::Core;  // tier byte survives; version 1 data is never compressed
    {
        auto p = SegmentStore::open(Env::posix(), src.path());
        std::vector<Cell> draft = cells;
        // Written as Draft to keep the data uncompressed, which version 1 requires. The Core tier
        // of the second record is patched in afterwards as a bare byte, so the reader must not
        // take a high tier in an old segment as a sign of compression.
        for (Cell& c : draft) c.tier = Tier::Draft;
        p->append_batch(draft);
    }
    auto v1 = to_version1(read_bytes(seg(src, 0)));
    // The second record starts behind the header, the first record's length prefix and its
    // payload. The tier byte comes before the removed codec byte, so its offset is the same in
    // both versions.
    put_le<std::uint8_t>(v1, 8 + le_at<std::uint32_t>(v1, 8) + 4 + rec::OFF_TIER, 2);  // second record: Core
    write_bytes(seg(d, 0), v1);
    auto pool = SegmentStore::open(Env::posix(), d.path());
    ASSERT_EQ(pool->cell_ids(), (std::vector<CellId>{0, 1, 2}));
    for (const Cell& c : cells) expect_same_cell(pool->get(c.id), c);
}

// ---------------------------------------------------------------------------------------------
// Torn tails and failed writes: nothing is ever written behind bytes the pool does not account
// for, no segment byte is cut, and every acknowledged cell survives.

struct TailCase {
    const char* name;
    // Damages the newest segment of a directory holding cells 0 and 1; returns the cells that
    // must still read back.
    std::vector<CellId> (*damage)(const TempDir&);
};

const TailCase tail_cases[] = {
    {"TornRecord",
     [](const TempDir& d) {
         auto b = read_bytes(seg(d, 0));
         truncate_file(seg(d, 0), b.size() - 10);  // cell 1 was cut mid-write: never acknowledged
         return std::vector<CellId>{0};
     }},
    {"HeaderlessNewestSegment",
     [](const TempDir& d) {
         // Three bytes of the magic are what a crash can leave when a new segment was created but
         // its header was not finished. Opening must tolerate this in the newest segment, although
         // a wrong magic is refused.
         write_bytes(seg(d, 1), std::vector<std::byte>{std::byte{'K'}, std::byte{'V'}, std::byte{'L'}});
         return std::vector<CellId>{0, 1};
     }},
    {"VersionOneSegment",
     [](const TempDir& d) {
         // Such a segment is complete and readable, but new records in the current layout must not
         // follow under its old version number, since they would be decoded without their codec
         // byte.
         write_bytes(seg(d, 0), to_version1(read_bytes(seg(d, 0))));
         return std::vector<CellId>{0, 1};
     }},
};

class TailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailTest, NextAppendStartsANewSegmentAndEveryAcknowledgedCellReadsBack) {
    TempDir d;
    {
        auto p = SegmentStore::open(Env::posix(), d.path());
        p->append(make_cell(0));
        p->append(make_cell(1));
    }
    std::vector<CellId> expect = GetParam().damage(d);
    const auto names_before = list_dir_names(Env::posix(), d.path());
    std::map<std::string, std::uint64_t> sizes_before;
    // Sizes are recorded after the damage, so the later comparison also shows that a torn tail is
    // left as it is and not trimmed.
    for (const auto& n : names_before) sizes_before[n] = fs::file_size(d / n);

    auto pool = SegmentStore::open(Env::posix(), d.path());
    pool->append(make_cell(2));
    const Cell batch[] = {make_cell(3), make_cell(4)};
    pool->append_batch(batch);
    for (const auto& [n, size] : sizes_before) EXPECT_EQ(fs::file_size(d / n), size) << n;  // nothing cut or added
    // One extra file in total: the single append opens a new segment, and the batch after it
    // continues there because that segment ends cleanly.
    EXPECT_EQ(list_dir_names(Env::posix(), d.path()).size(), names_before.size() + 1);

    expect.insert(expect.end(), {2, 3, 4});
    auto reopened = SegmentStore::open(Env::posix(), d.path());
    EXPECT_EQ(reopened->cell_ids(), expect);
    for (CellId id : expect) expect_same_cell(reopened->get(id), make_cell(id));
}

INSTANTIATE_TEST_SUITE_P(SegmentStore, TailTest, ::testing::ValuesIn(tail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentStore, FailedSyncOrWritePublishesNothingAndTheNextAppendWorks) {
    for (bool fail_sync : {true, false}) {
        SCOPED_TRACE(fail_sync ? "sync" : "write");
        FaultEnv env;
        TempDir d;
        auto pool = SegmentStore::open(env, d.path());
        pool->append(make_cell(0));
        // Taken after the good append, so the failed batch can be compared with the last published
        // state: same segment list, same ids, and no way to read cell 1 even if its bytes had
        // reached the file.
        const auto list_before = pool->segments();
        env.arm(fail_sync ? IoOp::Sync : IoOp::Write, 1);
        const Cell batch[] = {make_cell(1), make_cell(2)};
        Error e = expect_error([&] { pool->append_batch(batch); });
        EXPECT_EQ(e.os_errno(), 5);
        EXPECT_EQ(pool->segments(), list_before);
        EXPECT_EQ(pool->cell_ids(), std::vector<CellId>{0});
        EXPECT_EQ(expect_error([&] { pool->get(1); }).kind(), ErrorKind::CellNotFound);

        pool->append(make_cell(3));
        expect_same_cell(pool->get(3), make_cell(3));
        auto reopened = SegmentStore::open(Env::posix(), d.path());
        for (CellId id : {0, 3}) expect_same_cell(reopened->get(id), make_cell(id));
    }
}

// A batch of several megabytes is written chunk by chunk while later records are still being
// encoded; a failure half way (a refused value in a late record, a failed write or sync) cuts
// the chunks already written off again, and the next append continues the segment.
TEST(SegmentStore, AStreamedBatchThatFailsHalfWayLeavesNothingInTheFile) {
    enum class Fail { LateValue, SecondWrite, Sync };
    for (Fail fail : {Fail::LateValue, Fail::SecondWrite, Fail::Sync}) {
        SCOPED_TRACE(static_cast<int>(fail));
        FaultEnv env;
        TempDir d;
        auto pool = SegmentStore::open(env, d.path());
        pool->append(make_cell(0));
        std::vector<Cell> batch;
        for (CellId id = 1; id <= 20; ++id) {
            Cell c = make_cell(id, Tier::Draft, 262144);  // 512 KB of halves a record: three chunks
            c.value_precision = ValuePrecision::F16;
            batch.push_back(std::move(c));
        }
        // The bad number is the very last value of the last cell, so it is met when earlier chunks
        // may already be in the file. Failing the second write leaves the first chunk behind, and
        // failing the sync leaves the whole batch; all three have to be cut off again.
        if (fail == Fail::LateValue) batch.back().value.back() = 1e9f;
        if (fail == Fail::SecondWrite) env.arm(IoOp::Write, 2);
        if (fail == Fail::Sync) env.arm(IoOp::Sync, 1);
        const auto before = read_bytes(seg(d, 0));
        EXPECT_THROW(pool->append_batch(batch), Error);
        env.disarm();
        EXPECT_EQ(read_bytes(seg(d, 0)), before);
        EXPECT_EQ(pool->cell_ids(), std::vector<CellId>{0});
        pool->append(make_cell(30));
        // The retry lands exactly where the batch had begun, in the same segment. Had any chunk
        // been left, the offset would be larger or a new segment would have been started.
        EXPECT_EQ(pool->locate(30), (CellLocation{0, before.size()}));
        // Makes the batch valid for the late-value case and changes nothing that matters for the
        // others. The same ids can be appended again because the failed call published none; cells
        // 0 and 30 plus these 20 make 22.
        batch.back().value.back() = 1.0f;
        pool->append_batch(batch);
        auto reopened = SegmentStore::open(Env::posix(), d.path());
        EXPECT_EQ(reopened->cell_count(), 22u);
        expect_same_cell(reopened->get(30), make_cell(30));
    }
}

TEST(SegmentStore, AFailedAppendIntoANewSegmentLeavesItsIdTaken) {
    FaultEnv env;
    TempDir d;
    auto pool = SegmentStore::open(env, d.path(), 0);
    env.arm(IoOp::Sync, 1);
    EXPECT_THROW(pool->append(make_cell(0)), Error);
    // The segment joins the published list only after a successful sync, so the count stays at 1
    // although the file is on disk. The next append has to step over that file and take id 2.
    EXPECT_EQ(pool->segment_count(), 1u);
    EXPECT_TRUE(fs::exists(seg(d, 1)));  // created, written, not acknowledged
    pool->append(make_cell(1));
    EXPECT_EQ(pool->locate(1), (CellLocation{2, 8}));  // segment 1 is neither reused nor truncated
    expect_same_cell(SegmentStore::open(Env::posix(), d.path())->get(1), make_cell(1));
}

}  // namespace
}  // namespace kvl

namespace kvl {
namespace {

// Batches encode a repeated key once; the bytes must be exactly those of encoding each alone.
TEST(CellRecord, KeyMemoGivesTheSameBytesAsEncodingAlone) {
    std::vector<Cell> cells(4);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].id = i;
        cells[i].key = {1.5f, -2.0f, 0.25f, 7.0f};
        cells[i].value = std::vector<float>(40, static_cast<float>(i));
        // Cells 0 and 1 can share one encoded key, but 2 has the same floats under another codec
        // and 3 has a longer key, so a memo that ignored either change would give wrong bytes.
        cells[i].tier = i < 2 ? Tier::Draft : Tier::Core;  // the codec changes half way
    }
    cells[3].key.push_back(9.0f);  // and so does the key
    // Cells sharing a key object, alternating between two keys of one length.
    const std::vector<float> shared = {3.0f, 1.0f, -1.0f, 0.5f}, other = {3.0f, 1.0f, -1.0f, 0.75f};
    // The first repeat can be answered from the memo. The switch to other must not be: it has the
    // same length and differs only in its last element, 0.75 against 0.5, so comparing lengths
    // would not be enough. Returning to shared checks that the memo follows the change back.
    for (const std::vector<float>* ref : {&shared, &shared, &other, &shared}) {
        Cell c;
        c.id = cells.size();
        c.key_ref = ref;
        c.value = std::vector<float>(40, 2.0f);
        cells.push_back(c);
    }
    std::vector<std::byte> alone, memoized;
    // One memo serves all the cells in order, as in a batch, so whatever it keeps from one cell is
    // put to the test by the next.
    cell_record::KeyMemo memo;
    for (const Cell& c : cells) {
        Cell copy = c;  // the same cell carrying its own copy of the key
        // stored_key() gives the key whether the cell owns or borrows it. Clearing key_ref
        // afterwards leaves the copy with its own key alone, so its encoding depends on neither
        // sharing nor the memo.
        copy.key.assign(c.stored_key().begin(), c.stored_key().end());
        copy.key_ref = nullptr;
        cell_record::encode(copy, alone);
        cell_record::encode(c, memoized, &memo);
    }
    EXPECT_EQ(alone, memoized);
}

}  // namespace
}  // namespace kvl
