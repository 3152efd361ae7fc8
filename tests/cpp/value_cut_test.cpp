// Engine::load_pack_rows: layer payloads cut to element ranges, equal to the whole read cut, and
// refusals (of the request, of damaged records) that leave the pack's governance as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "core/half.hpp"
#include "engine/engine.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;

// What a test compares against: the id of the pack and its payloads in the order the engine
// returns them, which is by layer and not the order they were written in.
struct Written {
    PackId pack;
    std::vector<std::vector<float>> values;  // as load_pack_by_id gives them
};

// Each test gets its own directory and engine. Tests call write() to store a pack and keep its
// full read, then compare load_pack_rows with slices of that read.
class ValueCutTest : public ::testing::Test {
protected:
    // Two payloads of layer 1 (cell order kept), one of layer 0, of different lengths.
    Written write(ValuePrecision p, float salience) {
        // Must come before the write below, which is to store its values at precision p.
        e->set_value_storage({p});
        // Seeded from the arguments alone, so a failing combination draws the same values on every
        // run.
        std::mt19937 rng(static_cast<unsigned>(salience) + static_cast<unsigned>(p));
        std::normal_distribution<float> d;
        PackWrite w;
        w.owner = 3;
        w.retrieval_key = std::vector<float>(16, 0.5f);
        // Written as layers 1, 0, 1 with 70, 65 and 66 values, read back as 0, 1, 1 with 65, 70
        // and 66. The distinct lengths show which payload landed where.
        for (auto [layer, n] : {std::pair<LayerIndex, std::size_t>{1, 70}, {0, 65}, {1, 66}}) {
            std::vector<float> v(n);
            for (float& x : v) x = 4.0f * d(rng);
            w.layer_payloads.push_back({layer, std::move(v)});
        }
        w.salience = salience;
        Written out{e->mem_write_pack(std::move(w)), {}};
        // The expected values are read back rather than kept from v, since Q4 and F16 storage can
        // round them.
        for (auto& l : e->load_pack_by_id(out.pack).layers) out.values.push_back(std::move(l.data));
        return out;
    }

    std::optional<float> importance(PackId p) const { return e->pack_importance(p); }

    // A fresh engine in a directory of its own.
    void reopen_at(const std::string& name) {
        // Ends the old engine before the next one opens, so two are never open together.
        e.reset();
        path = dir.path() / name;
        e = Engine::open(path);
    }

    // The order of these three members matters: path needs dir and e needs path. Destruction runs
    // in reverse, so the engine is gone before its directory is removed.
    ScratchDir dir;
    std::filesystem::path path = dir.path() / "e";
    std::unique_ptr<Engine> e = Engine::open(path);
};

// Only for a cut requested as F32: it copies four bytes per element, twice what an F16 cut holds.
std::vector<float> floats_of(const ValueCut& c) {
    std::vector<float> out(c.elems);
    std::memcpy(out.data(), c.data, c.elems * 4);
    return out;
}

std::vector<Half> halves_of(const ValueCut& c) {
    std::vector<Half> out(c.elems);
    std::memcpy(out.data(), c.data, c.elems * 2);
    return out;
}

// The reference cut: the ranges' values joined in order, with no bounds check, so each range must
// end within v. The shared list {0,3}, {3,4}, {10,1}, {64,1} gives nine values: 0 to 6, 10 and 64.
std::vector<float> cut(const std::vector<float>& v, const std::vector<ElementRange>& ranges) {
    std::vector<float> out;
    for (const ElementRange& r : ranges) out.insert(out.end(), v.begin() + r.start, v.begin() + r.start + r.count);
    return out;
}

TEST_F(ValueCutTest, CutsAreTheWholeReadCutAtEveryPrecisionAndTier) {
    // Adjacent ranges joined into one read, a single element, the last one of the shortest payload.
    const std::vector<ElementRange> shared = {{0, 3}, {3, 4}, {10, 1}, {64, 1}};
    for (ValuePrecision p : {ValuePrecision::Q4, ValuePrecision::F16, ValuePrecision::F32}) {
        for (float salience : {10.0f, 60.0f, 95.0f}) {
            const Written w = write(p, salience);
            for (CutType type : {CutType::F32, CutType::F16}) {
                // With false, the single list applies to all three payloads; with true, as further
                // down, there is one list for each.
                CutRequest req{{shared}, false, type};
                const PackRowsResult r = e->load_pack_rows(w.pack, req);
                ASSERT_EQ(r.layers.size(), 3u);
                EXPECT_EQ(r.owner, 3u);
                const LayerIndex layers[] = {0, 1, 1};
                for (std::size_t j = 0; j < 3; ++j) {
                    SCOPED_TRACE(testing::Message() << "precision " << int(p) << " salience " << salience << " payload "
                                                    << j << " type " << int(type));
                    EXPECT_EQ(r.layers[j].layer, layers[j]);
                    EXPECT_EQ(r.layers[j].payload_elems, w.values[j].size());
                    const std::vector<float> want = cut(w.values[j], shared);
                    if (type == CutType::F32) {
                        EXPECT_EQ(floats_of(r.layers[j]), want);
                    } else {
                        std::vector<Half> h(want.size());
                        // An F16 cut must equal the full read's floats converted to halves, bit
                        // rounding included, whatever the stored precision.
                        floats_to_halves(want, h);
                        EXPECT_EQ(halves_of(r.layers[j]), h);
                    }
                }
            }
            // One list per payload, the whole of each.
            CutRequest whole{{{{0, 65}}, {{0, 70}}, {{0, 66}}}, true, CutType::F32};
            const PackRowsResult r = e->load_pack_rows(w.pack, whole);
            for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(floats_of(r.layers[j]), w.values[j]);
        }
    }
}

TEST_F(ValueCutTest, RefusedRequestsChangeNothing) {
    const Written w = write(ValuePrecision::F16, 30.0f);
    const std::optional<float> before = importance(w.pack);
    // The first request fits the payloads of 70 and 66 values but not the one of 65, and that
    // alone refuses it all. In the third, {4,2} covers 4 and 5, and {5,1} starts at 5.
    const CutRequest refused[] = {
        {{{{0, 66}}}, false, CutType::F32},              // past the 65 values of payload 0
        {{{{0, 1}}, {{0, 1}}}, true, CutType::F32},       // two lists for three payloads
        {{{{4, 2}, {5, 1}}}, false, CutType::F32},        // overlapping
        {{{}}, false, CutType::F32},                      // no ranges
    };
    for (const CutRequest& req : refused) {
        try {
            e->load_pack_rows(w.pack, req);
            ADD_FAILURE() << "accepted";
        } catch (const Error& err) {
            EXPECT_TRUE(err.is_bad_value()) << err.what();
        }
    }
    try {
        e->load_pack_rows(w.pack + 100, CutRequest{{{{0, 1}}}, false, CutType::F32});
        ADD_FAILURE() << "accepted";
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::PackNotFound);
    }
    EXPECT_EQ(importance(w.pack), before);
    // An accepted load does raise the importance, so the equality above is not met merely because
    // loads never change it.
    e->load_pack_rows(w.pack, CutRequest{{{{0, 1}}}, false, CutType::F32});
    EXPECT_GT(*importance(w.pack), *before);
}

TEST_F(ValueCutTest, ARecordCutShortIsAnErrorNotARead) {
    for (float salience : {10.0f, 95.0f}) {  // read range by range; decoded whole
        // A new directory for each pass keeps the first pass's damaged segment away from the
        // second.
        reopen_at("e" + std::to_string(static_cast<int>(salience)));
        const Written w = write(ValuePrecision::F16, salience);
        const std::optional<float> before = importance(w.pack);
        // The last record of the pack (layer 1's second payload) loses its tail under the engine.
        std::filesystem::path seg;
        for (const auto& f : std::filesystem::directory_iterator(path))
            if (f.path().filename().string().starts_with("segment_")) seg = f.path();
        ASSERT_FALSE(seg.empty());
        ASSERT_EQ(::truncate(seg.c_str(), static_cast<off_t>(std::filesystem::file_size(seg) - 20)), 0);
        try {
            // Asks for just the first value of each payload, not the lost tail, and must still
            // fail.
            e->load_pack_rows(w.pack, CutRequest{{{{0, 1}}}, false, CutType::F32});
            ADD_FAILURE() << "read a record cut short";
        } catch (const Error& err) {
            EXPECT_EQ(err.kind(), ErrorKind::Io) << err.what();
        }
        EXPECT_EQ(importance(w.pack), before);
    }
}

}  // namespace
}  // namespace kvl
