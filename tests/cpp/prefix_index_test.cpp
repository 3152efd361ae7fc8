/*
 * Checks an index that maps token id prefixes to packs and keeps its records in one append-only
 * file. Most tests add packs through a fixture, sometimes damage or extend the file by hand,
 * reload, and then compare lookups and exact file sizes. The fixture's owner map decides which
 * packs a reload keeps, so a pack missing from it vanishes from memory while its record stays on
 * disk until compaction. Weak hash functions are plugged in to show that ids, not hashes, decide a
 * match. The checksum and the block posting table are tested directly at the end.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <unordered_map>

#include "core/error.hpp"
#include "engine/block_postings.hpp"
#include "engine/pack_image.hpp"
#include "engine/prefix_index.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using namespace scratch;
namespace pf = prefix_index_format;

// Gives n consecutive ids beginning at from, so iota(100, 20) is 100..119.
std::vector<std::uint32_t> iota(std::uint32_t from, std::size_t n) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Takes a by value, so the caller's vector is left unchanged.
std::vector<std::uint32_t> cat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ModelIdentity model(std::string m, ModelKind kind = ModelKind::Text) { return ModelIdentity{std::move(m), kind}; }

// An index over a scratch directory whose served packs (and their owners) the test decides.
struct Fixture {
    // The first reload runs here, before a test adds anything, and finds no owners yet.
    explicit Fixture(BlockHashFn hash = &default_block_hash) : index(Env::posix(), dir.path(), hash) { reload(); }

    void add(PackId pack, std::vector<std::uint32_t> ids, OwnerId owner = 1, std::string m = "m", std::string meta = {}) {
        // The owner is noted here as well as in the index, because a later reload keeps only packs
        // found in this map. A test that calls index.add directly must set the owner itself if it
        // reloads.
        owners[pack] = owner;
        index.add(pack, owner, model(std::move(m)), std::move(ids), std::move(meta));
    }
    void reload() {
        index.reload([this](PackId p) -> std::optional<OwnerId> {
            auto it = owners.find(p);
            // An empty result tells the index that the pack is not served, and its record is then
            // left out.
            return it == owners.end() ? std::nullopt : std::optional<OwnerId>(it->second);
        });
    }
    // Without an owner the search covers the packs of all owners, but still only one model.
    PrefixMatch match(const std::vector<std::uint32_t>& prompt, std::optional<OwnerId> owner = std::nullopt,
                      std::string m = "m") const {
        return index.match(m, prompt, owner);
    }
    std::filesystem::path file() const { return dir / pf::kFileName; }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the index takes its path, and the owner map before the constructor's reload reads it.
    ScratchDir dir;
    std::unordered_map<PackId, OwnerId> owners;
    PrefixIndex index;
};

TEST(PrefixIndex, RecordLayoutIsHeaderModelIdsAndChecksum) {
    Fixture f;
    f.index.add(0x0102030405060708ull, 1, model("ab", ModelKind::Bytes), {7, 0xFFFFFFFFu});
    const auto bytes = read_bytes(f.file());
    // The file has no header of its own: the first record starts at byte 0 and makes up the whole
    // size.
    ASSERT_EQ(bytes.size(), pf::record_size(2, 2));
    EXPECT_EQ(bytes[0], 1);   // tag
    EXPECT_EQ(bytes[1], 0);   // bytes kind
    EXPECT_EQ(bytes[2], 2);   // model length
    EXPECT_EQ(bytes[4], 2);   // token count
    // The pack id is stored low byte first in bytes 8..15. The model follows at 16, and the ids,
    // four bytes each, at 18 and 22.
    EXPECT_EQ(bytes[8], 0x08);
    EXPECT_EQ(bytes[15], 0x01);
    EXPECT_EQ(bytes[16], 'a');
    EXPECT_EQ(bytes[18], 7);
    EXPECT_EQ(bytes[22], 0xFF);
}

TEST(PrefixIndex, IdsAndModelSurviveAReopenExactly) {
    Fixture f;
    // Holds both ends of the 32-bit range, so no id value can be reserved as a marker.
    f.add(1, {0, 1, 4294967295u});
    f.owners[2] = 9;
    // The explicit length 4 matters: built from a plain C string, this identity would stop at its
    // leading zero byte and be empty.
    f.index.add(2, 9, model(std::string("\0bin", 4), ModelKind::Bytes), iota(5, 100));
    f.reload();
    ASSERT_NE(f.index.tokens(1), nullptr);
    EXPECT_EQ(f.index.tokens(1)->ids, (std::vector<std::uint32_t>{0, 1, 4294967295u}));
    EXPECT_EQ(f.index.tokens(1)->model.kind, ModelKind::Text);
    EXPECT_EQ(f.index.tokens(2)->model.bytes, std::string("\0bin", 4));
    EXPECT_EQ(f.index.tokens(2)->model.kind, ModelKind::Bytes);
    EXPECT_EQ(f.index.tokens(2)->ids, iota(5, 100));
    EXPECT_EQ(f.index.tokens(3), nullptr);
    // The prompt runs on to id 204, but the pack ends at 104, so 100 ids are shared.
    EXPECT_EQ(f.match(iota(5, 200), 9, std::string("\0bin", 4)), (PrefixMatch{2, 100}));
}

TEST(PrefixIndex, RecordsOfPacksNotServedAreLeftOutAtReload) {
    Fixture f;
    f.add(1, iota(0, 20));
    f.add(2, iota(0, 30));
    // The record of pack 2 stays in the file. Were it still loaded, it would win the match below
    // with 30 ids.
    f.owners.erase(2);
    f.reload();
    EXPECT_EQ(f.index.size(), 1u);
    EXPECT_EQ(f.match(iota(0, 40)), (PrefixMatch{1, 20}));
}

TEST(PrefixIndex, TornTailIsIgnoredAndTheNextAppendCutsIt) {
    Fixture f;
    f.add(1, iota(0, 20));
    f.add(2, iota(100, 20));
    auto bytes = read_bytes(f.file());
    // Cuts into the end of pack 2's record, as a write that stopped early would.
    bytes.resize(bytes.size() - 3);
    write_bytes(f.file(), bytes);
    f.reload();
    EXPECT_EQ(f.index.size(), 1u);
    EXPECT_EQ(f.index.tokens(2), nullptr);
    f.add(3, iota(200, 5));
    f.reload();
    EXPECT_EQ(f.index.size(), 2u);
    EXPECT_EQ(f.index.tokens(3)->ids, iota(200, 5));
    // Exactly two records remain. Had the torn one not been cut first, pack 3's record would sit
    // behind it and could not be found on replay.
    EXPECT_EQ(std::filesystem::file_size(f.file()), pf::record_size(1, 20) + pf::record_size(1, 5));
}

TEST(PrefixIndex, ChecksumDamageSkipsThatRecordOnly) {
    Fixture f;
    f.add(1, iota(0, 20));
    f.add(2, iota(100, 20));
    f.add(3, iota(200, 20));
    auto bytes = read_bytes(f.file());
    // Skips pack 1's record, the head, one model byte and two ids, so it hits the low byte of the
    // third id: 102 (0x66) becomes 38 (0x26). The lengths stay intact, which lets the replay step
    // over this record to pack 3.
    bytes[pf::record_size(1, 20) + pf::kHeadSize + 1 + 8] ^= 0x40;  // an id of pack 2
    write_bytes(f.file(), bytes);
    f.reload();
    EXPECT_EQ(f.index.damaged_records(), 1u);
    EXPECT_EQ(f.index.tokens(2), nullptr);
    EXPECT_NE(f.index.tokens(1), nullptr);
    EXPECT_NE(f.index.tokens(3), nullptr);
    EXPECT_EQ(f.match(iota(100, 20)), PrefixMatch{});
    // The pack lost its record, so it may be given one again; compaction drops the damaged one.
    f.add(2, iota(100, 20));
    // The damaged record and the new one for pack 2 are both in the file at this point; only the
    // damaged one goes.
    EXPECT_GT(f.index.compact(), 0u);
    f.reload();
    EXPECT_EQ(f.index.damaged_records(), 0u);
    EXPECT_EQ(f.match(iota(100, 30)), (PrefixMatch{2, 20}));
}

TEST(PrefixIndex, BadTagEndsTheReplayAndIsCutBeforeTheNextAppend) {
    Fixture f;
    f.add(1, iota(0, 20));
    // No record has this tag, so its length is unknown and the replay cannot step past it as it
    // does after a checksum mismatch.
    append_bytes(f.file(), std::vector<std::uint8_t>(40, 0x7F));
    f.reload();
    EXPECT_EQ(f.index.size(), 1u);
    // Needs the junk cut first: a record written behind it would be lost at the next reload.
    f.add(2, iota(0, 4));
    f.reload();
    EXPECT_EQ(f.index.size(), 2u);
}

TEST(PrefixIndex, RefusedAddsWriteNothing) {
    Fixture f;
    f.add(1, iota(0, 20));
    const auto size = std::filesystem::file_size(f.file());
    // Expects InvalidArgument; an add that returns normally is reported as a failure. The file
    // size is compared once, after all the calls.
    auto refused = [&](PackId pack, ModelIdentity m, std::vector<std::uint32_t> ids) {
        try {
            f.index.add(pack, 1, std::move(m), std::move(ids));
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        }
    };
    refused(1, model("m"), iota(0, 3));               // a second record for the pack
    refused(2, model(""), iota(0, 3));                // empty identity
    refused(2, model(std::string(257, 'x')), iota(0, 3));  // too long
    refused(2, model("m"), {});                       // no ids
    EXPECT_EQ(std::filesystem::file_size(f.file()), size);
    EXPECT_EQ(f.index.tokens(1)->ids, iota(0, 20));
    f.index.add(2, 1, model(std::string(256, 'x')), {1});  // the longest identity is fine
}

// Packs (id: ids): 1: 0..39, 2: 0..39 (a copy), 3: 0..20 then 1000.., 4: 0..36 (a partial third block).
TEST(PrefixIndex, LongestSharedPrefixWinsAndTiesGoToTheNewest) {
    Fixture f;
    // Blocks hold 16 ids, so 40 ids make two full blocks and a partial one of 8.
    f.add(1, iota(0, 40));
    f.add(2, iota(0, 40));
    f.add(3, cat(iota(0, 21), iota(1000, 30)));
    f.add(4, iota(0, 37));
    struct Case {
        std::vector<std::uint32_t> prompt;
        PrefixMatch want;
    };
    // In the third case the prompt is 0..37 and then 7: packs 1 and 2 share 38 ids, pack 4 ends
    // after 37, and 2 is newer than 1. In the fourth, packs 1, 2 and 4 all share 36 ids, so the
    // newest, 4, wins. A match may thus end anywhere inside a block.
    const std::vector<Case> cases = {
        {iota(0, 100), {2, 40}},                       // whole packs 1 and 2: the newer
        {iota(0, 40), {2, 40}},                        // the prompt ends where they do
        {cat(iota(0, 38), {7}), {2, 38}},              // into the partial last block
        {cat(iota(0, 36), {7}), {4, 36}},              // 1, 2 and 4 share 36: the newest
        {cat(iota(0, 21), iota(1000, 4)), {3, 25}},    // diverges inside the second block
        {cat(iota(0, 17), {9999}), {4, 17}},           // one block and one token
        {{0, 1, 2}, {4, 3}},                           // shorter than a block
        {{0, 5}, {4, 1}},                              // only the first id agrees
        {{5, 6, 7}, {}},                               // nothing starts so
        {cat(iota(1, 16), iota(0, 16)), {}},           // a known block, but not first
    };
    for (const Case& c : cases) EXPECT_EQ(f.match(c.prompt), c.want) << "prompt of " << c.prompt.size();
    EXPECT_EQ(f.match({}), PrefixMatch{});
}

TEST(PrefixIndex, MatchesAreScopedByOwnerAndModel) {
    Fixture f;
    f.add(1, iota(0, 40), /*owner=*/1, "a");
    f.add(2, iota(0, 20), /*owner=*/2, "a");
    f.add(3, iota(0, 64), /*owner=*/1, "b");
    // With no owner given, the longest match of the model wins across owners; pack 3 shares 64 ids
    // but belongs to model "b".
    EXPECT_EQ(f.match(iota(0, 80), std::nullopt, "a"), (PrefixMatch{1, 40}));
    // Owner 2 gets its own 20 ids although another owner's pack shares 40.
    EXPECT_EQ(f.match(iota(0, 80), 2, "a"), (PrefixMatch{2, 20}));
    EXPECT_EQ(f.match(iota(0, 80), 1, "b"), (PrefixMatch{3, 64}));
    EXPECT_EQ(f.match(iota(0, 80), 2, "b"), PrefixMatch{});
    EXPECT_EQ(f.match(iota(0, 80), 3, "a"), PrefixMatch{});
    EXPECT_EQ(f.match(iota(0, 80), std::nullopt, "c"), PrefixMatch{});
}

TEST(PrefixIndex, RemovedPacksAreGoneAtOnceAndCompactionDropsTheirRecords) {
    Fixture f;
    f.add(1, iota(0, 40));
    f.add(2, iota(0, 48));
    f.add(3, iota(500, 10));
    // Takes effect in memory without a reload; the space in the file is won back only by compact()
    // below.
    f.index.remove(2);
    EXPECT_EQ(f.match(iota(0, 100)), (PrefixMatch{1, 40}));
    f.index.remove(1);
    EXPECT_EQ(f.match(iota(0, 100)), PrefixMatch{});
    EXPECT_EQ(f.index.tokens(1), nullptr);
    f.owners.erase(1);
    f.owners.erase(2);
    const auto before = std::filesystem::file_size(f.file());
    // The return value is the number of bytes saved: everything except the record of pack 3, whose
    // model name is one byte and which has 10 ids.
    EXPECT_EQ(f.index.compact(), before - pf::record_size(1, 10));
    EXPECT_EQ(std::filesystem::file_size(f.file()), pf::record_size(1, 10));
    EXPECT_EQ(f.index.compact(), 0u);  // nothing left to drop
    f.owners[1] = 1;                   // even a pack served again finds no record
    f.reload();
    EXPECT_EQ(f.index.size(), 1u);
    EXPECT_EQ(f.match(iota(500, 12)), (PrefixMatch{3, 10}));
}

// Order-insensitive and weak: a block and any permutation of it collide, as do many others.
std::uint64_t sum_hash(std::uint64_t prev, std::span<const std::uint32_t> ids) {
    // The blocks 0..15 and 15..0 both add up to 120, so with the same prev they get the same hash.
    return prev + std::accumulate(ids.begin(), ids.end(), std::uint64_t{0});
}
// Ignores prev too, so all blocks of all packs share one hash and only comparing the ids can tell
// them apart.
std::uint64_t constant_hash(std::uint64_t, std::span<const std::uint32_t>) { return 42; }

TEST(PrefixIndex, HashCollisionsNeverServeAWrongPack) {
    std::vector<std::uint32_t> reversed = iota(0, 16);
    std::reverse(reversed.begin(), reversed.end());
    // Packs with and without a metadata blob (tag 2 and tag 1 records) are decided the same way.
    for (const std::string meta : {std::string(), std::string("\x04meta", 5)})
    for (BlockHashFn hash : {&sum_hash, &constant_hash}) {
        Fixture f(hash);
        f.add(1, cat(iota(0, 16), iota(100, 16)), 1, "m", meta);
        // Collides with pack 1's first block but shares nothing with it.
        EXPECT_EQ(f.match(cat(reversed, iota(100, 16))), PrefixMatch{});
        // Pack 2 now has the same first block hash as pack 1 but opens with 15 instead of 0.
        f.add(2, cat(reversed, {1, 2, 3}), 1, "m", meta);
        // The first block agrees, then 100 meets 1, so the match stops at 16.
        EXPECT_EQ(f.match(cat(reversed, iota(100, 16))), (PrefixMatch{2, 16}));
        // Two ids past the block agree before 4 meets 3: 16 + 2 = 18.
        EXPECT_EQ(f.match(cat(reversed, {1, 2, 4})), (PrefixMatch{2, 18}));
        EXPECT_EQ(f.match(cat(iota(0, 16), iota(100, 20))), (PrefixMatch{1, 32}));
        f.add(3, cat(iota(0, 16), iota(100, 8)), /*owner=*/2, "m", meta);  // same ids, another owner
        // Pack 1 shares 32 ids but has another owner, so the 24 of pack 3 are the best for owner
        // 2.
        EXPECT_EQ(f.match(cat(iota(0, 16), iota(100, 20)), 2), (PrefixMatch{3, 24}));
        EXPECT_EQ(f.match(cat(iota(0, 16), iota(100, 20)), 1), (PrefixMatch{1, 32}));
        f.index.remove(1);
        // Only pack 2 is left for owner 1. It has the same hash but not the same first id, so
        // nothing matches.
        EXPECT_EQ(f.match(cat(iota(0, 16), iota(100, 20)), 1), PrefixMatch{});
        f.reload();  // pack 1 is still served by the fixture: reload brings it back
        EXPECT_EQ(f.match(cat(iota(0, 16), iota(100, 20)), 1), (PrefixMatch{1, 32}));
        EXPECT_EQ(f.index.tokens(2)->meta, meta);
        EXPECT_EQ(f.match(cat(reversed, {1, 2, 4})), (PrefixMatch{2, 18}));
    }
}

// ---- metadata blobs (tag 2) and model records (tag 3) -----------------------------------------

TEST(PrefixIndex, MetadataRecordLayoutAndExactRoundTrip) {
    Fixture f;
    // The explicit length keeps the zero byte in the middle from ending the blob.
    const std::string meta("\x04\x00\xff", 3);
    // Set by hand because index.add bypasses the fixture, and the reload further down would
    // otherwise drop the pack.
    f.owners[0x0102030405060708ull] = 1;
    f.index.add(0x0102030405060708ull, 1, model("ab", ModelKind::Bytes), {7, 0xFFFFFFFFu}, meta);
    const auto bytes = read_bytes(f.file());
    ASSERT_EQ(bytes.size(), pf::record_size(2, 2, 3));
    // Head 17, model 2, metadata 3, two ids 8, checksum 4: 34 bytes in all.
    ASSERT_EQ(bytes.size(), 17u + 2 + 3 + 8 + 4);
    EXPECT_EQ(bytes[0], 2);   // tag
    // Byte 1 holds the kind in a tag 1 record but the metadata length here, so the kind moves to
    // byte 16 and the model starts one byte later.
    EXPECT_EQ(bytes[1], 3);   // metadata length
    EXPECT_EQ(bytes[2], 2);   // model length
    EXPECT_EQ(bytes[4], 2);   // token count
    EXPECT_EQ(bytes[8], 0x08);
    EXPECT_EQ(bytes[16], 0);  // bytes kind
    EXPECT_EQ(bytes[17], 'a');
    EXPECT_EQ(bytes[19], 0x04);
    EXPECT_EQ(bytes[21], 0xFF);
    EXPECT_EQ(bytes[22], 7);
    // The longest blob, all byte values, beside a tag 1 record (no blob: the old layout).
    const std::string longest = [] {
        std::string s(pf::kMaxMetaBytes, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i);
        return s;
    }();
    f.add(2, iota(0, 40), 1, "m", longest);
    f.add(3, iota(0, 20));
    EXPECT_EQ(std::filesystem::file_size(f.file()),
              pf::record_size(2, 2, 3) + pf::record_size(1, 40, pf::kMaxMetaBytes) + pf::record_size(1, 20));
    f.reload();
    EXPECT_EQ(f.index.tokens(0x0102030405060708ull)->meta, meta);
    EXPECT_EQ(f.index.tokens(0x0102030405060708ull)->model.kind, ModelKind::Bytes);
    EXPECT_EQ(f.index.tokens(2)->meta, longest);
    EXPECT_EQ(f.index.tokens(2)->ids, iota(0, 40));
    EXPECT_EQ(f.index.tokens(3)->meta, "");
    EXPECT_EQ(f.match(iota(0, 50)), (PrefixMatch{2, 40}));
    // Lists each pack with its id count. The first pack is absent because its model is "ab".
    EXPECT_EQ(f.index.packs_of("m", 1), (std::vector<std::pair<PackId, std::uint64_t>>{{2, 40}, {3, 20}}));
    EXPECT_TRUE(f.index.packs_of("m", 2).empty());
    EXPECT_TRUE(f.index.packs_of("other", 1).empty());
}

TEST(PrefixIndex, ModelRecordsReplaceEachOtherAndCompactionKeepsTheNewest) {
    Fixture f;
    EXPECT_EQ(f.index.model_record("m"), nullptr);
    f.add(1, iota(0, 20), 1, "m", "x");
    f.index.set_model_record(model("m"), "first");
    f.index.set_model_record(model("n", ModelKind::Bytes), "");  // empty data is a record too
    // Seven bytes, with a zero byte at the end that must survive the reload.
    f.index.set_model_record(model("m"), std::string("second\0", 7));
    f.reload();
    ASSERT_NE(f.index.model_record("m"), nullptr);
    EXPECT_EQ(*f.index.model_record("m"), std::string("second\0", 7));
    EXPECT_EQ(*f.index.model_record("n"), "");
    // Model records are not a pack's: a reload that serves no pack keeps them.
    f.owners.clear();
    f.reload();
    EXPECT_EQ(f.index.size(), 0u);
    // What must remain is the newest data for "m", 7 bytes, and the empty data for "n".
    const std::uint64_t kept = pf::model_record_size(1, 7) + pf::model_record_size(1, 0);
    const auto before = std::filesystem::file_size(f.file());
    // Drops both the record of pack 1, which is no longer served, and the older "first" record.
    EXPECT_EQ(f.index.compact(), before - kept);
    EXPECT_EQ(std::filesystem::file_size(f.file()), kept);
    f.reload();
    EXPECT_EQ(*f.index.model_record("m"), std::string("second\0", 7));
    EXPECT_EQ(f.index.compact(), 0u);
}

TEST(PrefixIndex, DamagedMetadataOrModelRecordIsNeverServed) {
    Fixture f;
    f.add(1, iota(0, 20), 1, "m", "meta-1");
    f.add(2, iota(0, 40), 1, "m", "meta-2");
    f.index.set_model_record(model("m"), "cfg");
    auto bytes = read_bytes(f.file());
    // Steps over pack 1's record, the longer head, one model byte and two blob bytes, and so
    // changes the third character of "meta-2".
    bytes[pf::record_size(1, 20, 6) + pf::kMetaHeadSize + 1 + 2] ^= 0x01;  // a byte of pack 2's blob
    // The last four bytes of the file are the checksum, so the fifth from the end is the last byte
    // of "cfg".
    bytes[bytes.size() - 5] ^= 0x01;                                        // the model record's data
    write_bytes(f.file(), bytes);
    f.reload();
    EXPECT_EQ(f.index.damaged_records(), 2u);
    EXPECT_EQ(f.index.tokens(2), nullptr);
    EXPECT_TRUE(f.index.damaged(2));
    EXPECT_FALSE(f.index.damaged(1));
    EXPECT_EQ(f.index.model_record("m"), nullptr);
    // Pack 2 would have matched 40 ids; with its record damaged, the match falls back to pack 1.
    EXPECT_EQ(f.match(iota(0, 50)), (PrefixMatch{1, 20}));
    EXPECT_EQ(f.index.packs_of("m", 1), (std::vector<std::pair<PackId, std::uint64_t>>{{1, 20}}));
    // A pack no longer served is not reported damaged; one given a sound record again is not either.
    f.owners.erase(2);
    f.reload();
    EXPECT_FALSE(f.index.damaged(2));
    f.owners[2] = 1;
    f.reload();
    // Accepted because the pack has no sound record. For a pack that has one, a second add is
    // refused.
    f.add(2, iota(0, 30), 1, "m", "again");
    EXPECT_FALSE(f.index.damaged(2));
    // The damaged record still comes first in the file, and the replay must get past it to the new
    // one.
    f.reload();
    EXPECT_EQ(f.index.tokens(2)->meta, "again");
}

TEST(PrefixIndex, BadMetadataOrModelRecordLengthsWriteNothing) {
    Fixture f;
    f.add(1, iota(0, 4));
    const auto size = std::filesystem::file_size(f.file());
    auto refused = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        }
    };
    // One byte over the limit. The other calls try an empty identity, one of 257 bytes and model
    // data one byte too long.
    refused([&] { f.index.add(2, 1, model("m"), {1}, std::string(pf::kMaxMetaBytes + 1, 'x')); });
    refused([&] { f.index.set_model_record(model(""), "x"); });
    refused([&] { f.index.set_model_record(model(std::string(257, 'x')), "x"); });
    refused([&] { f.index.set_model_record(model("m"), std::string(pf::kMaxModelRecordBytes + 1, 'x')); });
    // The checks come before the write, so a refused call leaves the file as long as it was.
    EXPECT_EQ(std::filesystem::file_size(f.file()), size);
    EXPECT_EQ(f.index.tokens(2), nullptr);
    EXPECT_EQ(f.index.model_record("m"), nullptr);
    f.index.set_model_record(model("m"), std::string(pf::kMaxModelRecordBytes, 'x'));  // the largest is fine
    f.reload();
    EXPECT_EQ(f.index.model_record("m")->size(), pf::kMaxModelRecordBytes);
}

TEST(PrefixIndex, ImpossibleLengthsInNewRecordsEndTheReplay) {
    // A tag 2 record that claims no metadata and a tag 3 record over the data limit are not
    // records: what follows them is a torn tail.
    for (const std::vector<std::uint8_t>& head : {std::vector<std::uint8_t>{2, 0, 1, 0, 1, 0, 0, 0},
                                                  std::vector<std::uint8_t>{3, 0, 1, 0, 0, 0, 0x20, 0}}) {
        Fixture f;
        f.add(1, iota(0, 20), 1, "m", "x");
        auto tail = head;
        // Pads the tail with zeros so that the tag 2 record would fit: 17 + 1 + 0 + 4 + 4 = 26
        // bytes. It is turned down for its zero metadata length, not for being cut short. The tag
        // 3 head claims 0x200000 bytes of data.
        tail.resize(64, 0);
        append_bytes(f.file(), tail);
        f.reload();
        EXPECT_EQ(f.index.size(), 1u);
        // A tail that is not a record is not counted as damage; that count is for records with a
        // wrong checksum.
        EXPECT_EQ(f.index.damaged_records(), 0u);
        f.index.set_model_record(model("m"), "cfg");
        f.reload();
        EXPECT_EQ(*f.index.model_record("m"), "cfg");
        // The model record took the place of the 64 stray bytes, so this kind of append cuts the
        // tail as well.
        EXPECT_EQ(std::filesystem::file_size(f.file()), pf::record_size(1, 20, 1) + pf::model_record_size(1, 3));
    }
}

TEST(Crc32c, MatchesTheCheckValueAndTheBytewiseDefinitionAtEveryLength) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32c(std::as_bytes(std::span(check.data(), check.size()))), 0xE3069283u);
    std::vector<std::byte> data(70);
    // 37 is odd, so the 70 bytes all differ and a swapped or skipped byte cannot go unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 37 + 11);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        // Works out the reference bit by bit: start with all ones, shift right, xor in the
        // reflected polynomial when a one drops out, and invert at the end. For length 0 both
        // inversions cancel and the result is 0.
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= static_cast<std::uint8_t>(data[i]);
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        EXPECT_EQ(crc32c(std::span(data).first(n)), c ^ 0xFFFFFFFFu) << n;
    }
}

// Collects the packs in the order for_each visits them, so the comparisons below check the order
// too.
std::vector<PackId> filed(const BlockPostings& p, std::uint64_t key) {
    std::vector<PackId> out;
    p.for_each(key, [&](PackId pack) { out.push_back(pack); });
    return out;
}

TEST(BlockPostings, KeepsEveryFilingThroughGrowthAndRemoval) {
    BlockPostings p;
    for (std::uint64_t k = 0; k < 5000; ++k) {  // grows from empty many times; keys collide in the low bits
        // The low 40 bits of these keys are all zero, so a table that picked slots by low bits
        // alone would put them all in one place.
        p.add(k << 40, k + 1);
        if (k % 3 == 0) p.add(k << 40, k + 2);
    }
    p.add(0, 2);  // the key's newest already: not filed twice
    // Counts keys, not filings: every third key has two packs, yet the size is 5000.
    EXPECT_EQ(p.size(), 5000u);
    // The newest filing comes first: pack 1 was added before pack 2.
    EXPECT_EQ(filed(p, 0), (std::vector<PackId>{2, 1}));
    EXPECT_EQ(filed(p, std::uint64_t{4} << 40), (std::vector<PackId>{5}));
    p.remove(0, 2);
    p.remove(0, 1);
    p.remove(0, 1);  // nothing left: no effect
    EXPECT_TRUE(filed(p, 0).empty());
    EXPECT_EQ(p.find(0), BlockPostings::kEnd);
    // A key whose last pack is removed no longer counts.
    EXPECT_EQ(p.size(), 4999u);
    p.add(0, 9);  // an emptied key takes filings again
    EXPECT_EQ(filed(p, 0), (std::vector<PackId>{9}));
    for (std::uint64_t k = 0; k < 5000; ++k) p.add((k << 40) | 1, 1);  // grow again, dropping nothing live
    // Key 3 is a multiple of three, so it got packs 4 and 5, and both must outlive the second
    // growth in the same order.
    EXPECT_EQ(filed(p, std::uint64_t{3} << 40), (std::vector<PackId>{5, 4}));
    // 4999 keys were left, key 0 came back, and 5000 new ones were added.
    EXPECT_EQ(p.size(), 10000u);
    EXPECT_TRUE(filed(p, 12345).empty());
}

}  // namespace
}  // namespace kvl
