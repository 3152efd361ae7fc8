/*
 * Hands out reference-counted rows of one flat float array. Adding reuses a freed row before
 * growing, and releasing the last reference puts the row on the free list, so a slot keeps its
 * vector while a reference is held.
 */
#include "retrieval/pooled_store.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace kvl {

PooledStore::Slot PooledStore::add(std::span<const float> vector) {
    if (!width_) {
        if (vector.empty()) return NO_SLOT;
        width_ = vector.size();
        stride_ = vector.size();
    }
    if (vector.size() != *width_) return NO_SLOT;
    if (!free_.empty()) {
        const Slot slot = free_.back();
        free_.pop_back();
        std::copy(vector.begin(), vector.end(), rows_.begin() + static_cast<std::ptrdiff_t>(slot * *width_));
        refs_[slot] = 1;
        return slot;
    }
    // The highest slot value means no slot, so indexes stop one below it.
    if (refs_.size() >= NO_SLOT) return NO_SLOT;
    // Grow both arrays first, so that a failed allocation changes nothing.
    // free_ never holds more entries than there are slots: with its room reserved here, release
    // never allocates.
    if (refs_.size() == refs_.capacity()) {
        const std::size_t cap = std::max<std::size_t>(64, refs_.capacity() * 2);
        // Reserved before refs_: if refs_ grew and this then threw, the next add would see spare
        // capacity and skip it.
        free_.reserve(cap);
        refs_.reserve(cap);
    }
    // At width 128 the first reservation is 64 * 128 = 8192 floats; later ones at least double.
    if (rows_.size() + *width_ > rows_.capacity())
        rows_.reserve(std::max(rows_.size() + *width_, std::max<std::size_t>(64 * *width_, rows_.capacity() * 2)));
    rows_.insert(rows_.end(), vector.begin(), vector.end());
    refs_.push_back(1);
    return static_cast<Slot>(refs_.size() - 1);
}

void PooledStore::release(Slot slot) {
    if (slot == NO_SLOT) return;
    assert(slot < refs_.size() && refs_[slot] > 0);
    // Only the drop to zero goes on, so a slot enters free_ once per use.
    if (--refs_[slot] != 0) return;
    std::fill_n(rows_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(slot) * stride_), stride_, 0.0f);
    free_.push_back(slot);
}

std::size_t PooledStore::heap_bytes() const {
    return rows_.capacity() * sizeof(float) + refs_.capacity() * sizeof(std::uint32_t) + free_.capacity() * sizeof(Slot);
}

}  // namespace kvl
