/*
 * Each fingerprint's list node carries its pack and its place in the recency order, and the map
 * points at that node; splicing moves a node without invalidating the map's iterator, so touching
 * an entry leaves the map alone.
 */
#include "engine/fingerprint_cache.hpp"

namespace kvl {

void FingerprintCache::set_capacity(std::size_t capacity) {
    capacity_ = capacity < 1 ? 1 : capacity;
    while (map_.size() > capacity_) {
        // The key is read from the back node, so the map entry goes before the node does.
        map_.erase(order_.back().first);
        order_.pop_back();
    }
}

std::optional<PackId> FingerprintCache::get(std::uint64_t fingerprint) {
    auto it = map_.find(fingerprint);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void FingerprintCache::put(std::uint64_t fingerprint, PackId pack) {
    if (auto it = map_.find(fingerprint); it != map_.end()) {
        it->second->second = pack;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    // Capacity is at least 1, so a full map has a back entry to drop.
    if (map_.size() >= capacity_) {
        map_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(fingerprint, pack);
    map_.emplace(fingerprint, order_.begin());
}

void FingerprintCache::release(std::uint64_t fingerprint) {
    auto it = map_.find(fingerprint);
    if (it == map_.end()) return;
    order_.erase(it->second);
    map_.erase(it);
}

}  // namespace kvl
