// The cell-level API: single key/value cells (pack id 0), written singly or in batches and
// read back top-k with refinement and hot-key promotion.
#include <algorithm>

#include "engine/engine.hpp"
#include "engine/segment_key_loader.hpp"
#include "retrieval/key_view.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

namespace {

Cell make_cell(const CellWrite& w, CellId id, std::uint64_t now) {
    Cell c;
    c.id = id;
    c.owner = w.owner;
    c.layer = w.layer;
    c.key = w.key;
    c.value = w.value;
    c.pack_id = NO_PACK;
    c.created_ns = c.updated_ns = now;
    c.importance = importance_at_write(w.salience);
    c.tier = tier_at_write(c.importance);
    return c;
}

// Cells are stored in 4-bit groups: a NaN or an infinity in the value is refused before the
// cell takes an id (cell_record::value_refusal).
void check_cell_value(const CellWrite& w, const std::string& prefix = {}) {
    if (auto e = cell_record::value_refusal_error(w.value, w.layer, ValuePrecision::Q4, false))
        throw e->prefixed(prefix);
}

}  // namespace

void Engine::index_written_cell(const Cell& c, const std::optional<CellId>& parent) {
    index_.insert(c.id, c.owner, c.key);
    store_->add_loose_cell(c.id);
    governance_.set(c.id, {c.importance, 0.0f, c.tier});
    if (parent) links_->add(Link{c.id, *parent, c.created_ns, EdgeType::CausedBy});
}

CellId Engine::mem_write(CellWrite w) {
    check_cell_value(w);
    claim_writer();
    const CellId id = next_cell_id_++;
    index_.adopt_hot_dim(w.key);
    Cell c = make_cell(w, id, now_unix_ns());
    const std::uint64_t bytes = store_->append(c);
    space_.add_loose({store_->segment_of(id).value_or(0), id, bytes});
    index_written_cell(c, w.parent);
    maybe_activate_graph(false);
    return id;
}

std::vector<CellId> Engine::mem_write_batch(std::vector<CellWrite> writes) {
    if (writes.empty()) return {};
    for (std::size_t i = 0; i < writes.size(); ++i) check_cell_value(writes[i], "cell " + std::to_string(i) + " of the batch: ");
    claim_writer();
    index_.adopt_hot_dim(writes.front().key);
    const std::uint64_t now = now_unix_ns();
    std::vector<Cell> cells;
    cells.reserve(writes.size());
    for (const CellWrite& w : writes) cells.push_back(make_cell(w, next_cell_id_++, now));
    EncodedBatch records = store_->encode(cells);
    std::vector<std::uint64_t> sizes(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) sizes[i] = records.record_bytes(i);
    const std::uint32_t segment = store_->write(records);
    for (std::size_t i = 0; i < cells.size(); ++i) space_.add_loose({segment, cells[i].id, sizes[i]});
    for (std::size_t i = 0; i < cells.size(); ++i) issue_offset();
    mark_issued_durable();
    std::vector<CellId> ids;
    ids.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        index_written_cell(cells[i], writes[i].parent);
        ids.push_back(cells[i].id);
    }
    maybe_activate_graph(false);
    return ids;
}

std::vector<CellReadResult> Engine::mem_read(std::span<const float> query, std::size_t k,
                                             std::optional<OwnerId> owner) {
    if (query.empty()) return {};
    const SegmentKeyLoader loader(store_->segments());
    const std::vector<Hit> hits = index_.cell_candidates(query, k, owner, loader);

    // The weighted scores need only the governance entries, so the candidates are ranked first
    // and only those that make the result are read from storage (reading every candidate was
    // most of a plain read's time). Cells that are gone or of another owner drop out, and the
    // next ones in rank order are read in their place: the result is the stable ranking of the
    // readable cells, cut to k. One positioned read per cell (hot cells lie scattered over the
    // segments, where a bulk read would fetch everything between them), each segment's file
    // opened once for all of them.
    struct Ranked {
        CellId id;
        float score;
        Tier tier;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(hits.size());
    for (const Hit& h : hits) {
        if (auto a = governance_.peek(h.cell_id)) {
            ranked.push_back({h.cell_id, (a->recency * h.score) * a->multiplier, a->tier});
        } else {
            ranked.push_back({h.cell_id, h.score, Tier::Draft});
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return score_before(a.score, b.score); });

    std::vector<CellReadResult> results;
    SegmentStore::Reader reader = store_->cell_reader();
    for (const Ranked& r : ranked) {
        if (results.size() >= k) break;
        Cell cell;
        try {
            cell = reader.get(r.id);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::CellNotFound) continue;
            throw;
        }
        if (owner && cell.owner != *owner) continue;
        results.push_back({std::move(cell), r.score, r.tier});
    }

    for (const CellReadResult& r : results) {
        governance_.access(r.cell.id);
        index_.promote(r.cell.id, r.cell.owner, r.cell.key);
    }
    return results;
}

std::vector<CellReadResult> Engine::mem_read_tokens(std::span<const float> tokens, std::uint64_t n_tokens,
                                                    std::uint64_t dim, std::size_t k, std::optional<OwnerId> owner) {
    if (n_tokens == 0 || dim == 0 || tokens.size() % dim != 0 || tokens.size() / dim != n_tokens) return {};
    std::vector<float> key = build_per_token_key(tokens, dim);
    return mem_read(key, k, owner);
}

}  // namespace kvl
