#include "retrieval/slb.hpp"

#include <algorithm>
#include <cmath>

#include "retrieval/simd_distance.hpp"

namespace kvl {

Slb::Slb(std::size_t capacity, std::size_t dim) : capacity_(capacity), dim_(dim) {}

void Slb::recompute_victim() {
    victim_.reset();
    std::uint64_t best = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const SlbSlot& s = slots_[i];
        if (!s.active) continue;
        const std::uint64_t t = s.last_access.load(std::memory_order_relaxed);
        if (!victim_ || t < best) {
            victim_ = i;
            best = t;
        }
    }
}

void Slb::insert(CellId cell_id, OwnerId owner, std::span<const float> vector) {
    const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto it = index_.find(cell_id); it != index_.end()) {
        const std::size_t v = it->second;
        SlbSlot& s = slots_[v];
        QuantizedVector q = quantize_i8(vector);
        s.codes = std::move(q.codes);
        s.scale = q.scale;
        s.last_access.store(stamp, std::memory_order_relaxed);
        if (victim_ == v) recompute_victim();
        return;
    }
    if (occupancy_ >= capacity_) {
        if (victim_ && !slots_[*victim_].active) recompute_victim();
        if (victim_) {
            SlbSlot& s = slots_[*victim_];
            s.active = false;
            index_.erase(s.cell_id);
            if (occupancy_ > 0) --occupancy_;
            recompute_victim();
        }
    }
    QuantizedVector q = quantize_i8(vector);
    SlbSlot& s = slots_.emplace_back();
    s.codes = std::move(q.codes);
    s.scale = q.scale;
    s.cell_id = cell_id;
    s.owner = owner;
    s.last_access.store(stamp, std::memory_order_relaxed);
    index_[cell_id] = slots_.size() - 1;
    ++occupancy_;
    // Stamps only grow, so an existing victim is never younger than the new slot.
    if (!victim_) victim_ = slots_.size() - 1;
    if (slots_.size() > 2 * capacity_ + 64) compact_slots();
}

void Slb::compact_slots() {
    // Evicted and removed slots are never used again; dropping them keeps the slot list, and
    // with it every victim scan, proportional to the capacity. Order is kept, so ties still go
    // to the older slot; an inactive victim is kept as it is, since the next eviction checks it.
    std::deque<SlbSlot> kept;
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        SlbSlot& s = slots_[i];
        if (!s.active && victim_ != i) continue;
        if (victim_ == i) victim = kept.size();
        SlbSlot& t = kept.emplace_back();
        t.codes = std::move(s.codes);
        t.scale = s.scale;
        t.cell_id = s.cell_id;
        t.owner = s.owner;
        t.last_access.store(s.last_access.load(std::memory_order_relaxed), std::memory_order_relaxed);
        t.active = s.active;
    }
    slots_.swap(kept);
    victim_ = victim;
    index_.clear();
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].active) index_[slots_[i].cell_id] = i;
}

std::vector<Hit> Slb::search(std::span<const float> query, std::size_t k) const {
    struct Scored {
        float score;
        std::size_t slot;
    };
    std::vector<Scored> scored;
    if (query.size() == dim_ && k > 0) {
        const QuantizedVector q = quantize_i8(query);
        const float r = 1.0f / std::sqrt(static_cast<float>(dim_));
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const SlbSlot& s = slots_[i];
            if (!s.active || s.len() != query.size()) continue;
            scored.push_back({r * (s.scale * (q.scale * dot_i8(q.codes, s.codes))), i});
        }
    }
    // Score first, then slot order: the same result as a stable sort by score, and a total order
    // so that partial selection is deterministic.
    auto before = [](const Scored& a, const Scored& b) {
        if (score_before(a.score, b.score)) return true;
        if (score_before(b.score, a.score)) return false;
        return a.slot < b.slot;
    };
    const std::size_t m = std::min(k, scored.size());
    if (m == 1) {
        scored[0] = *std::min_element(scored.begin(), scored.end(), before);
    } else if (m < scored.size()) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(m), scored.end(), before);
        scored.resize(m);
        std::sort(scored.begin(), scored.end(), before);
    } else {
        std::sort(scored.begin(), scored.end(), before);
    }
    scored.resize(m);
    const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<Hit> hits;
    hits.reserve(m);
    for (const Scored& sc : scored) {
        const SlbSlot& s = slots_[sc.slot];
        s.last_access.store(stamp, std::memory_order_relaxed);
        hits.push_back({s.cell_id, s.owner, sc.score});
    }
    return hits;
}

void Slb::remove(CellId cell_id) {
    auto it = index_.find(cell_id);
    if (it == index_.end()) return;
    SlbSlot& s = slots_[it->second];
    if (s.active) {
        s.active = false;
        if (occupancy_ > 0) --occupancy_;
    }
    index_.erase(it);
}

}  // namespace kvl
