// Request fingerprint -> pack id, least recently used first out. An inference server sizes it to
// the number of requests it runs at once. Nothing is persisted. Not synchronised: the engine
// calls it under its guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "core/ids.hpp"

namespace kvl {

class FingerprintCache {
public:
    explicit FingerprintCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    std::size_t capacity() const { return capacity_; }
    // Shrinking drops least recently used entries until the new capacity holds.
    void set_capacity(std::size_t capacity);
    // Marks the entry most recently used.
    std::optional<PackId> get(std::uint64_t fingerprint);
    void put(std::uint64_t fingerprint, PackId pack);
    void release(std::uint64_t fingerprint);
    std::size_t size() const { return map_.size(); }

private:
    using Order = std::list<std::pair<std::uint64_t, PackId>>;  // front = most recently used
    std::size_t capacity_;
    Order order_;
    std::unordered_map<std::uint64_t, Order::iterator> map_;
};

}  // namespace kvl
