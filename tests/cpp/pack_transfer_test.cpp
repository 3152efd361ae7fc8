// Pack export and import between two engines: a round trip at each value precision that keeps
// blocks, text, view keys and governance (scores and decay equal to the original's, before and
// after a reopen), the owner override, and a table of damaged images that are refused with
// nothing written.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>
#include <string>

#include "core/bytes.hpp"
#include "engine/engine.hpp"
#include "engine/pack_image.hpp"
#include "retrieval/key_view.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;
using Bytes = std::vector<std::byte>;

std::vector<float> random_vec(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::vector<float> token_key(std::mt19937& rng, std::size_t n_tokens, std::size_t dim) {
    return build_per_token_key(random_vec(rng, n_tokens * dim), dim);
}

PackWrite pack(std::mt19937& rng, OwnerId owner, std::size_t dim, float salience, std::optional<std::string> text) {
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = token_key(rng, 4, dim);
    // Values of different sizes, one of them not a whole number of 4-bit groups.
    for (LayerIndex l = 0; l < 3; ++l) w.layer_payloads.push_back({l, random_vec(rng, 40 + 24 * l)});
    w.salience = salience;
    w.text = std::move(text);
    return w;
}

void expect_same_layers(const std::vector<LayerPayload>& a, const std::vector<LayerPayload>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].layer_idx, b[i].layer_idx);
        ASSERT_EQ(a[i].data.size(), b[i].data.size());
        EXPECT_EQ(std::memcmp(a[i].data.data(), b[i].data.data(), a[i].data.size() * sizeof(float)), 0);
    }
}

float score_of(Engine& e, std::span<const float> query, OwnerId owner) {
    auto hits = e.mem_read_pack(query, 1, owner);
    EXPECT_EQ(hits.size(), 1u);
    return hits.empty() ? -1.0f : hits[0].score;
}

class PackTransfer : public ::testing::TestWithParam<ValuePrecision> {
protected:
    ScratchDir dir;
    std::mt19937 rng{11};
    std::unique_ptr<Engine> open(const char* name) { return Engine::open(dir.path() / name); }
};

TEST_P(PackTransfer, RoundTripKeepsBlocksTextViewsAndGovernanceAcrossReopen) {
    std::vector<float> view = token_key(rng, 3, 16);
    std::vector<float> query = token_key(rng, 2, 16);
    PackId original;
    {
        auto src = open("src");
        src->set_value_storage({.precision = GetParam()});
        // Stored as Validated: its records are compressed.
        original = src->mem_write_pack(pack(rng, 7, 16, 62.0f, "the prompt"));
        src->add_view_keys(original, {view});
    }
    // Reopened, the source indexes its keys as stored, which is what an import indexes too.
    auto src = open("src");
    auto dst = open("dst");
    dst->mem_write_pack(pack(rng, 3, 16, 10.0f, std::nullopt));  // other ids on the other side
    // Governance moved away from the stored values: accesses (Validated to Core) and a
    // fractional age.
    for (int i = 0; i < 6; ++i) src->load_pack_by_id(original);
    src->advance_days(2.5f);
    ASSERT_EQ(src->list_packs(7).at(0).tier, Tier::Core);

    const float importance = *src->pack_importance(original);
    const Bytes image = src->export_pack(original);
    EXPECT_EQ(*src->pack_importance(original), importance);  // an export is no access
    const PackId copy = dst->import_pack(image, std::nullopt);
    EXPECT_NE(copy, original);
    // Everything the image carries came back bit for bit: a re-export is the same bytes.
    EXPECT_EQ(dst->export_pack(copy), image);
    EXPECT_EQ(dst->view_count(copy), 1u);
    EXPECT_EQ(dst->list_packs(7).size(), 1u);
    EXPECT_EQ(dst->text_store()->get(copy), std::optional<std::string>("the prompt"));

    // It reads, scores and ages as the original: by key and by view key, now and days later.
    EXPECT_EQ(score_of(*dst, query, 7), score_of(*src, query, 7));
    EXPECT_EQ(score_of(*dst, view, 7), score_of(*src, view, 7));
    src->advance_days(3.0f);
    dst->advance_days(3.0f);
    EXPECT_EQ(score_of(*dst, query, 7), score_of(*src, query, 7));
    EXPECT_EQ(*dst->pack_importance(copy), *src->pack_importance(original));
    expect_same_layers(dst->load_pack_by_id(copy).layers, src->load_pack_by_id(original).layers);

    // After a reopen both re-derive governance from what they store, which is the same.
    src.reset();
    dst.reset();
    src = open("src");
    dst = open("dst");
    EXPECT_EQ(dst->export_pack(copy), src->export_pack(original));
    EXPECT_EQ(score_of(*dst, query, 7), score_of(*src, query, 7));
    expect_same_layers(dst->load_pack_by_id(copy).layers, src->load_pack_by_id(original).layers);

    // Another owner on request; the owner is the only difference in the image.
    const PackId mine = dst->import_pack(image, 99);
    EXPECT_EQ(dst->list_packs(99).size(), 1u);
    PackImage a = read_pack_image(dst->export_pack(mine));
    EXPECT_EQ(a.owner, 99u);
}

INSTANTIATE_TEST_SUITE_P(Engine, PackTransfer,
                         ::testing::Values(ValuePrecision::Q4, ValuePrecision::F16, ValuePrecision::F32),
                         [](const auto& info) { return std::string(value_precision_name(info.param)); });

// ---- refusals ---------------------------------------------------------------------------------

// The checksum made right again after a deliberate change, so that the check behind it is reached.
Bytes reseal(Bytes b) {
    const std::uint32_t crc = crc32c(std::span<const std::byte>(b).first(b.size() - PACK_IMAGE_TRAILER));
    std::memcpy(b.data() + b.size() - PACK_IMAGE_TRAILER, &crc, sizeof crc);
    return b;
}

struct DamageCase {
    const char* name;
    Bytes (*damage)(Bytes);
    const char* message;  // part of the error's text
};

const DamageCase DAMAGE[] = {
    {"Empty", [](Bytes) { return Bytes{}; }, "of 0 bytes is shorter"},
    {"CutInsideTheHeader", [](Bytes b) { b.resize(20); return b; }, "shorter than its 36-byte frame"},
    {"CutAfterTheHeader", [](Bytes b) { b.resize(PACK_IMAGE_HEADER + 4); return b; }, "(truncated)"},
    {"CutInTheMiddle", [](Bytes b) { b.resize(b.size() / 2); return b; }, "(truncated)"},
    {"LastByteMissing", [](Bytes b) { b.pop_back(); return b; }, "(truncated)"},
    {"ByteAppended", [](Bytes b) { b.push_back(std::byte{0}); return b; }, "holds"},
    {"FlippedPayloadByte", [](Bytes b) { b[b.size() - 40] ^= std::byte{0x10}; return b; }, "checksum"},
    {"FlippedOwnerByte", [](Bytes b) { b[24] ^= std::byte{1}; return b; }, "checksum"},
    {"FlippedChecksum", [](Bytes b) { b.back() ^= std::byte{0x80}; return b; }, "checksum"},
    {"WrongMagic", [](Bytes b) { b[0] = std::byte{'X'}; return b; }, "not a pack export"},
    {"ForeignBytes", [](Bytes b) { std::memset(b.data(), 0x5A, b.size()); return b; }, "not a pack export"},
    {"WrongVersion", [](Bytes b) { b[8] = std::byte{2}; return reseal(b); }, "version 2 is not supported"},
    {"CellCountTooHigh", [](Bytes b) { b[12] = std::byte{50}; return reseal(b); }, "cells"},
    {"KeyCellNotFirst", [](Bytes b) { b[PACK_IMAGE_HEADER + 5 + 10] = std::byte{1}; return reseal(b); },
     "key cell"},
};

class PackImportDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PackImportDamage, IsRefusedWithNothingWritten) {
    ScratchDir dir;
    std::mt19937 rng{5};
    auto src = Engine::open(dir.path() / "src");
    const Bytes image = src->export_pack(src->mem_write_pack(pack(rng, 1, 16, 20.0f, "0123456789")));
    auto dst = Engine::open(dir.path() / "dst");
    dst->mem_write_pack(pack(rng, 2, 16, 20.0f, std::nullopt));
    const EngineStatus before = dst->status();
    try {
        dst->import_pack(GetParam().damage(image), std::nullopt);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    const EngineStatus after = dst->status();
    EXPECT_EQ(after.cell_count, before.cell_count);
    EXPECT_EQ(after.arena_bytes, before.arena_bytes);
    EXPECT_EQ(after.pack_count, before.pack_count);
    // The ids it would have used are still the next ones.
    EXPECT_EQ(dst->import_pack(image, std::nullopt), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engine, PackImportDamage, ::testing::ValuesIn(DAMAGE),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackTransferErrors, TokenMetadataAndTheModelRecordTravelWithThePack) {
    ScratchDir dir;
    std::mt19937 rng{9};
    auto src = Engine::open(dir.path() / "src");
    const PackId p = src->mem_write_pack(pack(rng, 1, 16, 20.0f, std::nullopt));
    const std::string meta("\x04\x00binary", 8);
    src->add_pack_tokens(p, ModelIdentity{"model-x", ModelKind::Text}, {5, 6, 7}, meta);
    src->set_model_record(ModelIdentity{"model-x", ModelKind::Text}, "config of x");
    const Bytes image = src->export_pack(p);
    EXPECT_EQ(load_le<std::uint16_t>(image.data() + 10),
              PACK_IMAGE_HAS_TOKENS | PACK_IMAGE_HAS_META | PACK_IMAGE_HAS_MODEL_RECORD);

    // Into an engine without the model's record: the record comes along.
    auto bare = Engine::open(dir.path() / "bare");
    const PackId a = bare->import_pack(image, std::nullopt);
    EXPECT_EQ(bare->pack_meta(a)->meta, meta);
    EXPECT_EQ(bare->pack_meta(a)->n_tokens, 3u);
    EXPECT_EQ(bare->model_record("model-x"), std::optional<std::string>("config of x"));
    EXPECT_EQ(bare->export_pack(a), image);
    // Into one that has a record of its own: that one stays.
    auto own = Engine::open(dir.path() / "own");
    own->set_model_record(ModelIdentity{"model-x", ModelKind::Text}, "its own");
    const PackId b = own->import_pack(image, std::nullopt);
    EXPECT_EQ(own->pack_meta(b)->meta, meta);
    EXPECT_EQ(own->model_record("model-x"), std::optional<std::string>("its own"));
    bare.reset();
    bare = Engine::open(dir.path() / "bare");
    EXPECT_EQ(bare->pack_meta(a)->meta, meta);
    EXPECT_EQ(bare->model_record("model-x"), std::optional<std::string>("config of x"));

    // Ids without a blob or a record: flag bit 0 only, as before.
    const PackId plain = src->mem_write_pack(pack(rng, 1, 16, 20.0f, std::nullopt));
    src->add_pack_tokens(plain, ModelIdentity{"model-y", ModelKind::Text}, {1}, {});
    EXPECT_EQ(load_le<std::uint16_t>(src->export_pack(plain).data() + 10), PACK_IMAGE_HAS_TOKENS);
    // Metadata flags without ids are refused.
    Bytes bad = src->export_pack(src->mem_write_pack(pack(rng, 1, 16, 20.0f, std::nullopt)));
    bad[10] = std::byte{PACK_IMAGE_HAS_META};
    try {
        bare->import_pack(reseal(bad), std::nullopt);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("metadata without token ids"), std::string::npos) << e.what();
    }
}

TEST(PackTransferErrors, UnknownPackAndConflictingKeyDimension) {
    ScratchDir dir;
    std::mt19937 rng{3};
    auto src = Engine::open(dir.path() / "src");
    auto dst = Engine::open(dir.path() / "dst");
    try {
        src->export_pack(42);
        FAIL() << "exported a pack that does not exist";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::PackNotFound);
    }
    const Bytes wide = src->export_pack(src->mem_write_pack(pack(rng, 1, 32, 20.0f, std::nullopt)));
    dst->mem_write_pack(pack(rng, 1, 16, 20.0f, std::nullopt));
    const std::uint64_t bytes = dst->status().arena_bytes;
    try {
        dst->import_pack(wide, std::nullopt);
        FAIL() << "imported a key of another dimension";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::DimensionMismatch);
        EXPECT_STREQ(e.what(), "dimension mismatch: expected 16, got 32 for imported pack key");
    }
    EXPECT_EQ(dst->status().arena_bytes, bytes);
    EXPECT_EQ(dst->pack_count(), 1u);
}

// A layer cell under the key cells' layer index would be read back as a key cell, its payload
// lost: refused, with nothing written.
TEST(PackTransferErrors, ALayerCellUnderTheKeyLayerIndexIsRefused) {
    ScratchDir dir;
    std::mt19937 rng{9};
    auto src = Engine::open(dir.path() / "src");
    PackWrite w = pack(rng, 1, 16, 20.0f, std::nullopt);
    w.layer_payloads.assign(1, {0xABCD, std::vector<float>(64, 0.0f)});  // zero codes: 0xABCD occurs once
    Bytes image = src->export_pack(src->mem_write_pack(std::move(w)));
    const std::byte mark[] = {std::byte{0xCD}, std::byte{0xAB}};
    const auto at = std::search(image.begin(), image.end(), std::begin(mark), std::end(mark));
    ASSERT_NE(at, image.end());
    ASSERT_EQ(std::search(at + 1, image.end(), std::begin(mark), std::end(mark)), image.end());
    at[0] = std::byte{0xFE};
    at[1] = std::byte{0xFF};
    auto dst = Engine::open(dir.path() / "dst");
    try {
        dst->import_pack(reseal(image), std::nullopt);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find("layer index 65534"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dst->status().pack_count, 0u);
}

TEST(PackTransferErrors, AnImportCutShortByACrashIsNotServed) {
    ScratchDir dir;
    std::mt19937 rng{9};
    Bytes image;
    {
        auto src = Engine::open(dir.path() / "src");
        const PackId p = src->mem_write_pack(pack(rng, 1, 16, 20.0f, std::nullopt));
        src->add_view_keys(p, {token_key(rng, 2, 16)});
        image = src->export_pack(p);
        auto dst = Engine::open(dir.path() / "dst");
        dst->import_pack(image, std::nullopt);
    }
    // Cut the segment inside the batch: the key cell and the view key survive, a layer does not.
    fs::path seg = dir.path() / "dst" / "segment_000000.kvl";
    auto bytes = scratch::read_bytes(seg);
    bytes.resize(bytes.size() - 60);
    scratch::write_bytes(seg, bytes);
    auto dst = Engine::open(dir.path() / "dst");
    EXPECT_EQ(dst->pack_count(), 0u);
    EXPECT_EQ(dst->import_pack(image, std::nullopt), 2u);
    EXPECT_EQ(dst->pack_count(), 1u);
}

}  // namespace
}  // namespace kvl
