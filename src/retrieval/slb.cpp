#include "retrieval/slb.hpp"

#include <algorithm>
#include <cmath>

#include "retrieval/simd_distance.hpp"

namespace kvl {

Slb::Slb(std::size_t capacity, std::size_t dim) : capacity_(capacity), dim_(dim) {}

void Slb::set_codes(std::size_t slot, std::vector<std::int8_t>&& codes) {
    SlbSlot& s = slots_[slot];
    if (rows_.size() < (slot + 1) * dim_) rows_.resize((slot + 1) * dim_, std::int8_t{0});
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
        set_codes(v, std::move(q.codes));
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
    set_codes(slots_.size() - 1, std::move(q.codes));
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
    std::vector<std::int8_t> kept_rows;
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        SlbSlot& s = slots_[i];
        if (!s.active && victim_ != i) continue;
        if (victim_ == i) victim = kept.size();
        SlbSlot& t = kept.emplace_back();
        kept_rows.insert(kept_rows.end(), rows_.begin() + static_cast<std::ptrdiff_t>(i * dim_),
                         rows_.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim_));
        t.odd_codes = std::move(s.odd_codes);
        t.in_rows = s.in_rows;
        t.scale = s.scale;
        t.cell_id = s.cell_id;
        t.owner = s.owner;
        t.last_access.store(s.last_access.load(std::memory_order_relaxed), std::memory_order_relaxed);
        t.active = s.active;
    }
    slots_.swap(kept);
    rows_.swap(kept_rows);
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
        // Every row at once: with whole groups of codes the group kernel gives each row's exact
        // integer dot as the sum of its group sums (the same integer dot_i8 gives); otherwise
        // row by row.
        const std::size_t n = slots_.size();
        std::vector<std::int32_t> dots;
        const std::size_t groups = dim_ / simd::kDotGroup;
        if (dim_ % simd::kDotGroup == 0 && groups > 0 && dim_ <= simd::kDotI8ChunkMax && n > 0) {
            std::vector<std::int32_t> sums(n * groups);
            simd::active().dot_i8_groups(q.codes.data(), 1, rows_.data(), n, groups, sums.data());
            dots.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int32_t d = 0;
                for (std::size_t g = 0; g < groups; ++g) d += sums[i * groups + g];
                dots[i] = d;
            }
        }
        scored.reserve(occupancy_);
        for (std::size_t i = 0; i < n; ++i) {
            const SlbSlot& s = slots_[i];
            if (!s.active || !s.in_rows) continue;
            const float d = dots.empty() ? dot_i8(q.codes, std::span<const std::int8_t>(rows_.data() + i * dim_, dim_))
                                         : static_cast<float>(dots[i]);
            scored.push_back({r * (s.scale * (q.scale * d)), i});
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
