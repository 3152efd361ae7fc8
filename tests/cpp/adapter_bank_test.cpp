/*
 * Checks AdapterBank through its file synaptic.kvl: the byte layout, what survives a reopen,
 * lookup by owner, damaged contents, and stores that are refused or fail. Each test works in its
 * own scratch directory, and some rewrite the file by hand before opening a bank or beneath an
 * open one. Expected sizes follow from the layout: a record takes 4 length bytes, 38 fixed bytes
 * and two arrays of rank * d_model half values, so 42 + 4 * rank * d_model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/half.hpp"
#include "storage/adapter_bank.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

// lora_b mirrors lora_a with the sign flipped: base 1, rank 1 and d_model 2 give {1, 2} and {-1,
// -2}. Different bases let a test tell entries with equal ids apart. The scale 0.5 and quality
// 0.25 are exact in binary, so they can be compared with equality.
AdapterEntry make_entry(std::uint64_t id, OwnerId owner, std::uint32_t rank, std::uint32_t d_model,
                         float base = 1.0f) {
    AdapterEntry e;
    e.id = id;
    e.owner = owner;
    e.rank = rank;
    e.d_model = d_model;
    for (std::uint32_t i = 0; i < rank * d_model; ++i) {
        e.lora_a.push_back(float_to_half(base + static_cast<float>(i)));
        e.lora_b.push_back(float_to_half(-base - static_cast<float>(i)));
    }
    e.scale = float_to_half(0.5f);
    e.last_used = 99;
    e.quality = 0.25f;
    return e;
}

// Neither nested directory exists beforehand, so open has to create the whole path. The size of 0
// shows that the file has no header and the first record will start at offset 0.
TEST(AdapterBank, FreshDirectoryGetsAnEmptyFileAndNoEntries) {
    ScratchDir d;
    auto bank = AdapterBank::open(Env::posix(), d / "nested" / "engine");
    EXPECT_TRUE(std::filesystem::exists(d / "nested" / "engine" / "synaptic.kvl"));
    EXPECT_EQ(std::filesystem::file_size(d / "nested" / "engine" / "synaptic.kvl"), 0u);
    EXPECT_TRUE(bank.load_for_owner(1).empty());
}

TEST(AdapterBank, RecordLayoutIsPackedLittleEndianByteForByte) {
    ScratchDir d;
    auto bank = AdapterBank::open(Env::posix(), d.path());
    AdapterEntry e;
    // Every byte of the id, owner and last_used differs, so a swapped field or a reversed byte
    // order changes the result.
    e.id = 0x0102030405060708ull;
    e.owner = 0x1112131415161718ull;
    e.rank = 2;
    e.d_model = 3;
    e.lora_a = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600};
    e.lora_b = {0xBC00, 0xC000, 0xC200, 0xC400, 0xC500, 0xC600};
    e.scale = float_to_half(0.1f);
    e.last_used = 0x2122232425262728ull;
    e.quality = 1.5f;
    bank.store(e);

    std::vector<std::uint8_t> want;
    // The length does not count its own 4 bytes: 8 + 8 + 4 + 4 + 2 + 8 + 4 = 38 fixed bytes plus
    // two arrays of 12 give 62, and the file holds 66.
    put_u32(want, 62);  // 38 + 2 * 12
    put_u64(want, e.id);
    put_u64(want, e.owner);
    put_u32(want, 2);
    put_u32(want, 3);
    put_u16(want, 0x2E66);  // 0.1 in half precision
    put_u64(want, e.last_used);  // at offset 30, unaligned
    put_u32(want, 0x3FC00000u);  // 1.5f
    for (Half h : e.lora_a) put_u16(want, h);
    for (Half h : e.lora_b) put_u16(want, h);
    ASSERT_EQ(want.size(), 66u);
    EXPECT_EQ(read_bytes(d / "synaptic.kvl"), want);
}

TEST(AdapterBank, ValuesRoundTripThroughHalfPrecisionAcrossReopen) {
    ScratchDir d;
    {
        // This bank goes out of scope before the second one opens, so the values checked below can
        // come only from the file.
        auto bank = AdapterBank::open(Env::posix(), d.path());
        AdapterEntry e = make_entry(1, 7, 1, 2);
        // 70000 is above the largest finite half value, 65504, and becomes infinity. The
        // replacement still has rank * d_model = 2 values, as store requires.
        e.lora_a = {float_to_half(70000.0f), float_to_half(0.1f)};
        e.scale = float_to_half(0.1f);
        bank.store(e);
    }
    auto bank = AdapterBank::open(Env::posix(), d.path());
    auto got = bank.load_for_owner(7);
    ASSERT_EQ(got.size(), 1u);
    // The half nearest to 0.1 is 1638/16384, which a float holds exactly, so equality is the right
    // check.
    EXPECT_EQ(half_to_float(got[0].scale), 0.0999755859375f);
    EXPECT_TRUE(std::isinf(half_to_float(got[0].lora_a[0])));
    EXPECT_EQ(half_to_float(got[0].lora_a[1]), 0.0999755859375f);
    EXPECT_EQ(got[0].last_used, 99u);
    EXPECT_EQ(got[0].quality, 0.25f);
    EXPECT_EQ(got[0].lora_b, make_entry(1, 7, 1, 2).lora_b);
}

TEST(AdapterBank, OwnersSeeOnlyTheirEntriesInStoreOrderIncludingDuplicateIds) {
    ScratchDir d;
    {
        auto bank = AdapterBank::open(Env::posix(), d.path());
        bank.store(make_entry(5, 1, 1, 1, 1.0f));
        bank.store(make_entry(9, 2, 1, 1, 2.0f));
        // Same id and owner as the first entry: the bank must keep both instead of replacing one,
        // and the bases 1 and 3 show their order.
        bank.store(make_entry(5, 1, 1, 1, 3.0f));
    }
    auto bank = AdapterBank::open(Env::posix(), d.path());
    // Stored after the reopen, so it must follow the entries indexed from the file. Its 2 by 2
    // shape also mixes record sizes.
    bank.store(make_entry(6, 1, 2, 2, 4.0f));
    auto got = bank.load_for_owner(1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 5u);
    EXPECT_EQ(half_to_float(got[0].lora_a[0]), 1.0f);
    EXPECT_EQ(got[1].id, 5u);
    EXPECT_EQ(half_to_float(got[1].lora_a[0]), 3.0f);
    EXPECT_EQ(got[2].id, 6u);
    EXPECT_EQ(got[2].lora_a.size(), 4u);
    ASSERT_EQ(bank.load_for_owner(2).size(), 1u);
    EXPECT_TRUE(bank.load_for_owner(3).empty());
}

TEST(AdapterBank, TornTailIsIgnoredThenCutBeforeTheNextStore) {
    ScratchDir d;
    {
        auto bank = AdapterBank::open(Env::posix(), d.path());
        bank.store(make_entry(1, 1, 2, 3));
    }
    // A crash in the middle of a second record, and tails shorter than a length field.
    for (std::size_t torn : {1u, 3u, 10u, 50u}) {
        auto bytes = read_bytes(d / "synaptic.kvl");
        // Drops what the previous round stored, leaving only the first 66-byte record.
        bytes.resize(66);
        auto second = bytes;  // the same record again, cut short
        // The source is a separate copy because a vector must not insert a range of its own
        // elements. With 10 bytes the length field is whole but only 6 of the 62 bytes it
        // announces follow; with 50 the fixed fields are whole and the values are cut.
        bytes.insert(bytes.end(), second.begin(), second.begin() + static_cast<long>(torn));
        write_bytes(d / "synaptic.kvl", bytes);

        auto bank = AdapterBank::open(Env::posix(), d.path());
        ASSERT_EQ(bank.load_for_owner(1).size(), 1u) << torn;
        bank.store(make_entry(2, 1, 1, 1));
        // The new 1 by 1 record takes 42 + 4 = 46 bytes. Any torn byte left in between would make
        // the file larger.
        EXPECT_EQ(std::filesystem::file_size(d / "synaptic.kvl"), 66u + 46u) << torn;
        // A fresh scan proves that the new record directly follows the first, since leftover bytes
        // would break the framing.
        auto reopened = AdapterBank::open(Env::posix(), d.path());
        auto got = reopened.load_for_owner(1);
        ASSERT_EQ(got.size(), 2u) << torn;
        EXPECT_EQ(got[1].id, 2u);
    }
}

TEST(AdapterBank, HostileLengthsAreNotIndexedAndAllocateNothing) {
    ScratchDir d;
    std::vector<std::uint8_t> bytes;
    // Whole frame whose rank * d_model claims far more values than the frame holds.
    put_u32(bytes, 38);
    put_u64(bytes, 1);
    put_u64(bytes, 7);
    // In 32 bits this product would wrap to 1, so the size check must not be fooled by overflow.
    // The frame's 38 bytes leave no room for even one value.
    put_u32(bytes, 0xFFFFFFFFu);
    put_u32(bytes, 0xFFFFFFFFu);
    put_u16(bytes, 0x7E00);  // a NaN scale
    put_u64(bytes, 0);
    put_u32(bytes, 0);
    // A frame too short for the fixed fields.
    put_u32(bytes, 4);
    put_u32(bytes, 0);
    write_bytes(d / "synaptic.kvl", bytes);
    auto bank = AdapterBank::open(Env::posix(), d.path());
    EXPECT_TRUE(bank.index().empty());
    EXPECT_TRUE(bank.load_for_owner(7).empty());

    // A valid record behind them is still found and a new store lands after the frames.
    bank.store(make_entry(3, 7, 1, 1));
    // The new scan has to pass both bad frames, 42 + 8 = 50 bytes, to reach the stored record.
    auto again = AdapterBank::open(Env::posix(), d.path());
    auto got = again.load_for_owner(7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 3u);
}

TEST(AdapterBank, NanHalfValuesLoadAsNan) {
    ScratchDir d;
    auto bank = AdapterBank::open(Env::posix(), d.path());
    AdapterEntry e = make_entry(1, 1, 1, 1);
    // Set as raw bits, because going through a float conversion could change the NaN's payload.
    e.scale = 0x7C01;  // signalling NaN bits
    e.lora_a = {0xFE00};
    bank.store(e);
    auto got = AdapterBank::open(Env::posix(), d.path()).load_for_owner(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].scale, 0x7C01);  // stored bits come back untouched
    EXPECT_TRUE(std::isnan(half_to_float(got[0].scale)));
    EXPECT_TRUE(std::isnan(half_to_float(got[0].lora_a[0])));
}

TEST(AdapterBank, FileReplacedUnderTheIndexFailsTheLoadWithInvalidData) {
    ScratchDir d;
    auto bank = AdapterBank::open(Env::posix(), d.path());
    bank.store(make_entry(1, 1, 2, 2));
    auto bytes = read_bytes(d / "synaptic.kvl");
    // Offset 20 is the low byte of rank, after the length, id and owner. Rank turns from 2 into
    // 255, claiming 510 values per array where the record has 4. The bank is not reopened, so the
    // load itself must notice.
    bytes[20] = 0xFF;  // rank now disagrees with the record length
    write_bytes(d / "synaptic.kvl", bytes);
    try {
        bank.load_for_owner(1);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    }
    // 30 bytes end just after the scale, while the index still expects a record of 58. Here any
    // Error will do.
    bytes.resize(30);  // and now cut short
    write_bytes(d / "synaptic.kvl", bytes);
    EXPECT_THROW(bank.load_for_owner(1), Error);
}

TEST(AdapterBank, LengthMessagesAndInvariant) {
    // The first two calls break one array each, so the message must name the right one; matching
    // lengths give no message.
    EXPECT_EQ(adapter_length_problem(5, 6, 2, 3), "lora_a length 5 != rank(2) * d_model(3) = 6");
    EXPECT_EQ(adapter_length_problem(6, 7, 2, 3), "lora_b length 7 != rank(2) * d_model(3) = 6");
    EXPECT_FALSE(adapter_length_problem(6, 6, 2, 3).has_value());

    ScratchDir d;
    auto bank = AdapterBank::open(Env::posix(), d.path());
    AdapterEntry e = make_entry(1, 1, 2, 3);
    e.lora_a.pop_back();
    try {
        bank.store(e);
        FAIL();
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(err.text(0), "lora_a length 5 does not match rank(2) \u00d7 d_model(3)");
    }
    // The refused entry left no bytes behind, so the lengths are checked before anything is
    // written.
    EXPECT_EQ(std::filesystem::file_size(d / "synaptic.kvl"), 0u);
}

TEST(AdapterBank, FailedSyncLeavesTheIndexUnchanged) {
    ScratchDir d;
    FaultEnv env;
    auto bank = AdapterBank::open(env, d.path());
    // Armed only after open, so that the fault meets the store's sync and not one made while
    // opening.
    env.arm(IoOp::Sync, 1);
    EXPECT_THROW(bank.store(make_entry(1, 1, 1, 1)), Error);
    // Disarmed before the lookups, so an empty result cannot be blamed on the injected fault.
    env.disarm();
    EXPECT_TRUE(bank.index().empty());
    EXPECT_TRUE(bank.load_for_owner(1).empty());
}

}  // namespace
}  // namespace kvl
