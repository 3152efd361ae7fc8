#include "retrieval/slb.hpp"

#include <algorithm>
#include <cmath>

#include "retrieval/simd_distance.hpp"

namespace kvl {

Slb::Slb(std::size_t capacity, std::size_t dim) : capacity_(capacity), dim_(dim) {}

void Slb::set_codes(std::size_t slot, std::vector<std::int8_t>&& codes) {
    SlbSlot& s = slots_[slot];
    if (rows_.size() < (slot + 1) * dim_) rows_.resize((slot + 1) * dim_, std::int8_t{0});
    if (row_live_.size() < slot + 1) {
        row_scales_.resize(slot + 1, 1.0f);
        row_live_.resize(slot + 1, 0);
        row_owners_.resize(slot + 1, 0);
    }
    const auto row = rows_.begin() + static_cast<std::ptrdiff_t>(slot * dim_);
    s.in_rows = codes.size() == dim_;
    if (s.in_rows) {
        std::copy(codes.begin(), codes.end(), row);
        s.odd_codes.clear();
    } else {
        std::fill_n(row, dim_, std::int8_t{0});
        s.odd_codes = std::move(codes);
    }
}

void Slb::sync_row(std::size_t slot) {
    const SlbSlot& s = slots_[slot];
    row_scales_[slot] = s.scale;
    row_live_[slot] = is_active(slot) && s.in_rows ? 1 : 0;
    row_owners_[slot] = s.owner;
}

void Slb::count_searchable(OwnerId owner, bool add) {
    if (add) {
        ++searchable_;
        ++searchable_of_[owner];
        return;
    }
    auto it = searchable_of_.find(owner);
    if (it == searchable_of_.end()) return;
    if (searchable_ > 0) --searchable_;
    if (--it->second == 0) searchable_of_.erase(it);
}

void Slb::note_stamp(std::uint64_t stamp, std::size_t slot) {
    if (victim_heap_.size() > 2 * slots_.size() + 64) {
        rebuild_victim_heap();  // holds every slot's stamp now, this one's included
        return;
    }
    victim_heap_.push_back({stamp, slot});
    std::push_heap(victim_heap_.begin(), victim_heap_.end());
}

void Slb::rebuild_victim_heap() {
    victim_heap_.clear();
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (is_active(i)) victim_heap_.push_back({stamps_[i].load(std::memory_order_relaxed), i});
    std::make_heap(victim_heap_.begin(), victim_heap_.end());
}

void Slb::recompute_victim() {
    // The first active slot with the smallest stamp. Every active slot has an entry no newer than
    // its stamp: the top entry that is still current is the smallest (stamp, slot) there is.
    victim_.reset();
    while (!victim_heap_.empty()) {
        const StampEntry top = victim_heap_.front();
        const std::uint64_t now = stamps_[top.slot].load(std::memory_order_relaxed);
        if (now == top.stamp) {
            victim_ = top.slot;  // its entry stays: the victim until it goes or is touched
            return;
        }
        std::pop_heap(victim_heap_.begin(), victim_heap_.end());
        victim_heap_.pop_back();
        if (now == kInactive) continue;
        victim_heap_.push_back({now, top.slot});
        std::push_heap(victim_heap_.begin(), victim_heap_.end());
    }
}

void Slb::insert(CellId cell_id, OwnerId owner, std::span<const float> vector) {
    const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto it = index_.find(cell_id); it != index_.end()) {
        const std::size_t v = it->second;
        SlbSlot& s = slots_[v];
        QuantizedVector q = quantize_i8(vector);
        const bool was_searchable = s.in_rows;
        set_codes(v, std::move(q.codes));
        if (s.in_rows != was_searchable) count_searchable(s.owner, s.in_rows);
        s.scale = q.scale;
        sync_row(v);
        stamps_[v].store(stamp, std::memory_order_relaxed);
        note_stamp(stamp, v);
        if (victim_ == v) recompute_victim();
        return;
    }
    if (occupancy_ >= capacity_) {
        if (victim_ && !is_active(*victim_)) recompute_victim();
        if (victim_) {
            SlbSlot& s = slots_[*victim_];
            stamps_[*victim_].store(kInactive, std::memory_order_relaxed);
            sync_row(*victim_);
            if (s.in_rows) count_searchable(s.owner, false);
            index_.erase(s.cell_id);
            if (occupancy_ > 0) --occupancy_;
            recompute_victim();
        }
    }
    QuantizedVector q = quantize_i8(vector);
    SlbSlot& s = slots_.emplace_back();
    stamps_.emplace_back(stamp);
    s.cell_id = cell_id;
    s.owner = owner;
    set_codes(slots_.size() - 1, std::move(q.codes));
    s.scale = q.scale;
    sync_row(slots_.size() - 1);
    index_[cell_id] = slots_.size() - 1;
    if (s.in_rows) count_searchable(owner, true);
    note_stamp(stamp, slots_.size() - 1);
    ++occupancy_;
    // Stamps only grow, so an existing victim is never younger than the new slot.
    if (!victim_) victim_ = slots_.size() - 1;
    // Every search scans the inactive slots too: compacting once they are an eighth of the
    // capacity keeps that waste small, at the cost of one pass over the slots per
    // capacity / 8 + 64 new cells.
    if (slots_.size() > capacity_ + capacity_ / 8 + 64) compact_slots();
}

void Slb::compact_slots() {
    // Evicted and removed slots are never used again; dropping them keeps the slot list, and
    // with it every scan, proportional to the capacity. In place and in order (ties still go to
    // the older slot), without new allocations: it runs under the exclusive guard every
    // capacity / 8 + 64 new cells, and readers wait for it. An inactive victim is kept as it is,
    // since the next eviction checks it.
    std::size_t kept = 0;
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::uint64_t stamp = stamps_[i].load(std::memory_order_relaxed);
        if (stamp == kInactive && victim_ != i) continue;
        if (victim_ == i) victim = kept;
        if (kept != i) {
            slots_[kept] = std::move(slots_[i]);
            stamps_[kept].store(stamp, std::memory_order_relaxed);
            // Rows i and kept < i do not overlap: each is dim_ codes long.
            std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                        rows_.begin() + static_cast<std::ptrdiff_t>(kept * dim_));
            sync_row(kept);  // the rows before the first gap are current already
            if (stamp != kInactive) index_.find(slots_[kept].cell_id)->second = kept;
        }
        ++kept;
    }
    while (slots_.size() > kept) slots_.pop_back();
    while (stamps_.size() > kept) stamps_.pop_back();
    rows_.resize(kept * dim_);
    row_scales_.resize(kept);
    row_live_.resize(kept);
    row_owners_.resize(kept);
    victim_ = victim;
    rebuild_victim_heap();
}

namespace {

struct Scored {
    float score;
    std::size_t slot;
};

// Score first, then slot order: the same result as a stable sort by score, and a total order so
// that partial selection is deterministic.
bool scored_before(const Scored& a, const Scored& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.slot < b.slot;
}

// Up to this many hits are kept by insertion into a short sorted list while scoring, which
// rejects most slots with one comparison; larger k keep every score and select at the end.
constexpr std::size_t SMALL_K = 64;
// Rows scored per call of the row kernel.
constexpr std::size_t BLOCK_ROWS = 128;

}  // namespace

std::vector<Hit> Slb::search(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner) const {
    std::vector<Scored> scored;
    const bool bounded = k <= SMALL_K;
    // Bounded: once k are kept, a slot enters only when it ranks before the last kept one.
    // Slots come in ascending order, so an equal score never does: it must be strictly higher
    // (NaN, ranking last, never enters a full list, and any number beats a NaN there).
    bool full = false;
    float worst = 0.0f;
    auto enters = [&](float score) {
        return !full || (std::isnan(worst) ? !std::isnan(score) : score > worst);
    };
    auto keep = [&](float score, std::size_t slot) {
        const Scored s{score, slot};
        if (!bounded) {
            scored.push_back(s);
            return;
        }
        if (scored.size() < k) scored.push_back(s);
        std::size_t at = scored.size() - 1;
        while (at > 0 && scored_before(s, scored[at - 1])) {
            scored[at] = scored[at - 1];
            --at;
        }
        scored[at] = s;
        full = scored.size() == k;
        worst = scored.back().score;
    };
    if (query.size() == dim_ && k > 0) {
        const QuantizedVector q = quantize_i8(query);
        const float r = 1.0f / std::sqrt(static_cast<float>(dim_));
        scored.reserve(bounded ? k : occupancy_);
        const std::size_t n = slots_.size();
        if (dim_ <= simd::kDotI8ChunkMax) {
            // Blocks of rows through the row kernel (each row's exact integer dot, the same
            // integer dot_i8 gives), scored in one pass, then the live ones offered.
            const auto kernel = simd::active().dot_i8_rows;
            std::int32_t dots[BLOCK_ROWS];
            float scores[BLOCK_ROWS];
            for (std::size_t b0 = 0; b0 < n; b0 += BLOCK_ROWS) {
                const std::size_t rows = std::min(BLOCK_ROWS, n - b0);
                kernel(q.codes.data(), rows_.data() + b0 * dim_, rows, dim_, dots);
                const float* scales = row_scales_.data() + b0;
                for (std::size_t i = 0; i < rows; ++i)
                    scores[i] = r * (scales[i] * (q.scale * static_cast<float>(dots[i])));
                const std::uint8_t* live = row_live_.data() + b0;
                if (owner) {
                    const OwnerId* owners = row_owners_.data() + b0;
                    for (std::size_t i = 0; i < rows; ++i)
                        if (live[i] && owners[i] == *owner && enters(scores[i])) keep(scores[i], b0 + i);
                } else {
                    for (std::size_t i = 0; i < rows; ++i)
                        if (live[i] && enters(scores[i])) keep(scores[i], b0 + i);
                }
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (!row_live_[i] || (owner && row_owners_[i] != *owner)) continue;
                const float d = dot_i8(q.codes, std::span<const std::int8_t>(rows_.data() + i * dim_, dim_));
                const float score = r * (row_scales_[i] * (q.scale * d));
                if (enters(score)) keep(score, i);
            }
        }
    }
    const std::size_t m = std::min(k, scored.size());
    if (!bounded) {
        if (m < scored.size()) {
            std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(m), scored.end(), scored_before);
            scored.resize(m);
        }
        std::sort(scored.begin(), scored.end(), scored_before);
    }
    scored.resize(m);
    const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<Hit> hits;
    hits.reserve(m);
    for (const Scored& sc : scored) {
        const SlbSlot& s = slots_[sc.slot];
        stamps_[sc.slot].store(stamp, std::memory_order_relaxed);
        hits.push_back({s.cell_id, s.owner, sc.score});
    }
    return hits;
}

void Slb::touch(std::span<const Hit> hits) const {
    const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    for (const Hit& h : hits) {
        auto it = index_.find(h.cell_id);
        if (it != index_.end()) stamps_[it->second].store(stamp, std::memory_order_relaxed);
    }
}

void Slb::remove(CellId cell_id) {
    auto it = index_.find(cell_id);
    if (it == index_.end()) return;
    if (is_active(it->second)) {
        stamps_[it->second].store(kInactive, std::memory_order_relaxed);
        sync_row(it->second);
        if (occupancy_ > 0) --occupancy_;
        const SlbSlot& s = slots_[it->second];
        if (s.in_rows) count_searchable(s.owner, false);
    }
    index_.erase(it);
}

}  // namespace kvl
