// Writes a few cells into a fresh engine directory through the segment store, opens the directory
// again as a restarted process would, and prints what comes back: the stored floats are the
// 4-bit approximation of what was written, and Validated cells went through zstd.
//
// Usage: demo_cells [DIR]   (default: a new temporary directory, removed afterwards)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "storage/segment_store.hpp"

namespace {

// Builds a cell whose contents depend on its id: id 0 gets the key-only layer, while ids 1 to 3
// get layers 0 to 2.
kvl::Cell example_cell(kvl::CellId id, kvl::Tier tier, std::size_t dim) {
    kvl::Cell c;
    c.id = id;
    c.owner = 7;
    c.layer = id == 0 ? kvl::KEY_ONLY_LAYER : static_cast<kvl::LayerIndex>(id - 1);
    c.pack_id = 1;
    c.tier = tier;
    c.importance = 55.0f;
    c.created_ns = c.updated_ns = kvl::now_unix_ns();
    for (std::size_t i = 0; i < dim; ++i) {
        // Each id shifts the key's phase and stretches the value's frequency: for id 2 at i = 10
        // these are sin(1.2) and cos(1.5). All inputs stay within -1 to 1, which gives the printed
        // errors a scale.
        c.key.push_back(std::sin(0.1f * static_cast<float>(i + id)));
        c.value.push_back(std::cos(0.05f * static_cast<float>(i * (id + 1))));
    }
    return c;
}

const char* tier_name(kvl::Tier t) {
    switch (t) {
        case kvl::Tier::Draft: return "Draft";
        case kvl::Tier::Validated: return "Validated";
        case kvl::Tier::Core: return "Core";
    }
    return "?";
}

// Largest absolute difference over the common prefix; two empty vectors give 0. A length mismatch
// doesn't show here, only in the float counts printed beside it.
float max_error(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    kvl::fs::path dir;
    bool remove_after = false;
    if (argc > 1) {
        dir = argv[1];
    } else {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string
        // rather than a literal.
        std::string tmpl = (kvl::fs::temp_directory_path() / "kvl-demo-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        dir = tmpl;
        // Stays false for a directory named on the command line, which is therefore kept.
        remove_after = true;
    }
    try {
        // Each cell's position must equal its id, because the loop below finds the original with
        // cells[id]. For the same reason the directory must not already hold cells with ids above
        // 3.
        std::vector<kvl::Cell> cells = {example_cell(0, kvl::Tier::Validated, 128),
                                        example_cell(1, kvl::Tier::Validated, 256),
                                        example_cell(2, kvl::Tier::Validated, 256),
                                        example_cell(3, kvl::Tier::Draft, 100)};
        {
            // The inner scope destroys this store before the directory is opened again, so the
            // second open has to rebuild its state from disk.
            auto pool = kvl::SegmentStore::open(kvl::Env::posix(), dir);
            pool->append_batch(std::span(cells).first(3));  // a key cell and two layers: one write, one sync
            pool->append(cells[3]);
            std::printf("wrote %zu cells into %s\n", pool->cell_count(), dir.c_str());
        }
        auto pool = kvl::SegmentStore::open(kvl::Env::posix(), dir);  // as after a restart
        std::size_t raw = 0;
        // Adds up to 1480 floats, or 5920 bytes: 256 floats for cell 0, 512 each for cells 1 and
        // 2, and 200 for cell 3.
        for (const kvl::Cell& c : cells) raw += (c.key.size() + c.value.size()) * sizeof(float);
        std::printf("reopened: %zu segment(s), %llu bytes on disk (headers included) for %zu bytes of floats\n",
                    pool->segment_count(), static_cast<unsigned long long>(pool->arena_bytes()), raw);
        for (kvl::CellId id : pool->cell_ids()) {
            const kvl::Cell c = pool->get(id);
            const kvl::Cell& w = cells[id];
            // The id came from this same store, so the result is dereferenced without a check.
            const auto loc = *pool->locate(id);
            std::printf("cell %llu  pack %llu  layer %u  tier %-9s  key %zu floats (max error %.4f)  "
                        "value %zu floats (max error %.4f)  at segment %u offset %llu\n",
                        static_cast<unsigned long long>(c.id), static_cast<unsigned long long>(c.pack_id),
                        static_cast<unsigned>(c.layer), tier_name(c.tier), c.key.size(), max_error(c.key, w.key),
                        c.value.size(), max_error(c.value, w.value), loc.segment_id,
                        static_cast<unsigned long long>(loc.offset));
        }
        // Id 99 was not written, so a failed lookup is the expected outcome here. The inner
        // handler prints it and lets the program go on to exit with 0; the outer one would return
        // 1.
        try {
            pool->get(99);
        } catch (const kvl::Error& e) {
            std::printf("get(99): %s\n", e.what());
        }
    } catch (const kvl::Error& e) {
        std::fprintf(stderr, "demo_cells: %s\n", e.what());
        return 1;
    }
    // The reopened store went out of scope with the try block, so it is gone before its files are
    // deleted.
    if (remove_after) kvl::fs::remove_all(dir);
    return 0;
}
