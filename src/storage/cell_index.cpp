/*
 * Keeps cell ids in sorted chunks behind shared pointers, so that a copied index shares its chunks
 * with the source until one of the two changes. Lookups and inserts ask chunk_for for the one
 * chunk that can hold an id, then search inside it. upsert serves both assign and insert and
 * writes through writable, which first copies a chunk that is shared. erase_if builds filtered
 * chunks beside the old ones.
 */
#include "storage/cell_index.hpp"

#include <algorithm>
#include <atomic>

namespace kvl {

namespace {

bool entry_less(const CellIndex::Entry& e, CellId id) { return e.first < id; }

}  // namespace

// Callers test for an empty chunks_ first, since 0 would then name no chunk. With chunks starting
// at 10 and 50, id 30 gives 0, id 60 gives 1 and id 5 gives 0.
std::size_t CellIndex::chunk_for(CellId id) const {
    // The last chunk whose first id is <= id; the first chunk for smaller ids.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), id,
                               [](CellId v, const std::shared_ptr<Chunk>& c) { return v < c->front().first; });
    return it == chunks_.begin() ? 0 : static_cast<std::size_t>(it - chunks_.begin()) - 1;
}

std::optional<CellLocation> CellIndex::find(CellId id) const {
    if (chunks_.empty()) return std::nullopt;
    const Chunk& c = *chunks_[chunk_for(id)];
    auto it = std::lower_bound(c.begin(), c.end(), id, entry_less);
    if (it == c.end() || it->first != id) return std::nullopt;
    return it->second;
}

CellIndex::Chunk& CellIndex::writable(std::size_t i) {
    std::shared_ptr<Chunk>& p = chunks_[i];
    if (p.use_count() != 1) {
        p = std::make_shared<Chunk>(*p);
    } else {
        // The count fell to 1 when the last other holder released it; pair with that release
        // before writing memory it may have read.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p;
}

void CellIndex::upsert(CellId id, CellLocation loc, bool replace, bool& inserted) {
    inserted = false;
    if (chunks_.empty()) {
        chunks_.push_back(std::make_shared<Chunk>(Chunk{{id, loc}}));
        size_ = 1;
        inserted = true;
        return;
    }
    const std::size_t ci = chunk_for(id);
    {
        const Chunk& c = *chunks_[ci];
        auto it = std::lower_bound(c.begin(), c.end(), id, entry_less);
        if (it != c.end() && it->first == id) {
            // Returning before writable spares a chunk copy when nothing would change.
            if (!replace || it->second == loc) return;
            Chunk& w = writable(ci);
            w[static_cast<std::size_t>(it - c.begin())].second = loc;
            return;
        }
    }
    Chunk& w = writable(ci);
    // Searched again because writable may have moved the entries into a new chunk.
    auto it = std::lower_bound(w.begin(), w.end(), id, entry_less);
    w.insert(it, Entry{id, loc});
    ++size_;
    inserted = true;
    // At 1025 entries the lower 512 stay and the upper 513 become a new chunk right after, which
    // keeps chunks_ ascending.
    if (w.size() > MAX_CHUNK) {
        auto upper = std::make_shared<Chunk>(w.begin() + static_cast<std::ptrdiff_t>(w.size() / 2), w.end());
        w.resize(w.size() / 2);
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(ci) + 1, std::move(upper));
    }
}

void CellIndex::assign(CellId id, CellLocation loc) {
    bool inserted;
    upsert(id, loc, true, inserted);
}

bool CellIndex::insert(CellId id, CellLocation loc) {
    bool inserted;
    upsert(id, loc, false, inserted);
    return inserted;
}

void CellIndex::erase_if(const std::function<bool(const Entry&)>& pred) {
    std::vector<std::shared_ptr<Chunk>> kept;
    kept.reserve(chunks_.size());
    std::size_t size = 0;
    for (auto& chunk : chunks_) {
        // pred can be asked twice about one entry, here and in the filtering below, so its answer
        // must not change between calls.
        if (std::none_of(chunk->begin(), chunk->end(), pred)) {
            size += chunk->size();
            kept.push_back(std::move(chunk));
            continue;
        }
        auto filtered = std::make_shared<Chunk>();
        for (const Entry& e : *chunk)
            if (!pred(e)) filtered->push_back(e);
        if (filtered->empty()) continue;
        size += filtered->size();
        kept.push_back(std::move(filtered));
    }
    chunks_ = std::move(kept);
    size_ = size;
}

std::vector<CellId> CellIndex::ids() const {
    std::vector<CellId> out;
    out.reserve(size_);
    for_each([&](const Entry& e) { out.push_back(e.first); });
    return out;
}

}  // namespace kvl
