// A map bounded by entry count that evicts its least recently used entry. Not synchronised:
// each user guards it with its own mutex.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace kvl {

template <class K, class V>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

    // The value, marked most recently used; null when absent.
    V* get(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    bool contains(const K& key) const { return index_.count(key) != 0; }

    // Inserts or replaces, as most recently used; a new key evicts the least recently used entry
    // when the map is full. A capacity of 0 holds nothing.
    void put(const K& key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (capacity_ == 0) return;
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    void erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        order_.erase(it->second);
        index_.erase(it);
    }

    // Visits every value, most recently used first, without changing the order.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& kv : order_) f(kv.second);
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Order = std::list<std::pair<K, V>>;
    std::size_t capacity_;
    Order order_;  // most recently used first
    std::unordered_map<K, typename Order::iterator> index_;
};

}  // namespace kvl
