// A map bounded by entry count that evicts its least recently used entry. Not synchronised:
// each user guards it with its own mutex.
//
// Entries live in one array, linked by index in recency order, and are found through an open
// addressed table (linear probing) that keeps a part of each key's hash beside the index: a
// lookup touches the table and then only the entry it wants, and no entry is a heap node of its
// own (the int8 tier holds one per stored pack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kvl {

template <class K, class V>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

    // The value, marked most recently used; null when absent. The pointer is valid until the
    // next put or erase.
    V* get(const K& key) {
        const std::size_t at = find(key);
        if (at == kAbsent) return nullptr;
        const std::uint32_t e = table_[at].entry;
        to_front(e);
        return &entries_[e].value;
    }

    bool contains(const K& key) const { return find(key) != kAbsent; }

    // Starts loading the table's part for `key` into the cache, for a get soon after.
    void prefetch(const K& key) const {
        if (!table_.empty()) __builtin_prefetch(&table_[home(tag_of(key))]);
    }

    // Inserts or replaces, as most recently used; a new key evicts the least recently used entry
    // when the map is full. A capacity of 0 holds nothing.
    void put(const K& key, V value) {
        if (const std::size_t at = find(key); at != kAbsent) {
            const std::uint32_t e = table_[at].entry;
            entries_[e].value = std::move(value);
            to_front(e);
            return;
        }
        if (capacity_ == 0) return;
        if (count_ >= capacity_) {
            const K victim = entries_[tail_].key;
            erase(victim);
        }
        if ((count_ + 1) * 2 > table_.size()) grow();
        std::uint32_t e;
        if (free_ != kNone) {
            e = free_;
            free_ = entries_[e].next;
            entries_[e].key = key;
            entries_[e].value = std::move(value);
        } else {
            e = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back(Entry{key, std::move(value), kNone, kNone});
        }
        link_front(e);
        place(tag_of(key), e);
        ++count_;
    }

    void erase(const K& key) {
        const std::size_t at = find(key);
        if (at == kAbsent) return;
        const std::uint32_t e = table_[at].entry;
        unlink(e);
        entries_[e].value = V{};  // release what the value holds now, not when the slot is reused
        entries_[e].next = free_;
        free_ = e;
        remove_at(at);
        --count_;
    }

    // Visits every value, most recently used first, without changing the order.
    template <class F>
    void for_each(F&& f) const {
        for (std::uint32_t e = head_; e != kNone; e = entries_[e].next) f(entries_[e].value);
    }

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return capacity_; }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::size_t kAbsent = SIZE_MAX;

    struct Entry {
        K key;
        V value;
        std::uint32_t prev;  // toward the most recently used
        std::uint32_t next;  // toward the least recently used; the free list's link when unused
    };
    struct Bucket {
        std::uint32_t entry = kNone;  // kNone: empty
        std::uint32_t tag = 0;        // the hash's high 32 bits; its top bits are the home bucket
    };

    static std::uint32_t tag_of(const K& key) {
        // Fibonacci mixing: keys that differ only in high bits (cell ids carry the layer in their
        // low bits) still spread over the table.
        const std::uint64_t h = static_cast<std::uint64_t>(std::hash<K>{}(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::uint32_t>(h >> 32);
    }
    std::size_t home(std::uint32_t tag) const { return shift_ == 32 ? 0 : tag >> shift_; }

    std::size_t find(const K& key) const {
        if (table_.empty()) return kAbsent;
        const std::uint32_t tag = tag_of(key);
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = home(tag);; i = (i + 1) & mask) {
            const Bucket& b = table_[i];
            if (b.entry == kNone) return kAbsent;
            if (b.tag == tag && entries_[b.entry].key == key) return i;
        }
    }

    void place(std::uint32_t tag, std::uint32_t e) {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = home(tag);
        while (table_[i].entry != kNone) i = (i + 1) & mask;
        table_[i] = Bucket{e, tag};
    }

    // Empties bucket i, moving later buckets of the same probe run back so that every key stays
    // reachable from its home without tombstones.
    void remove_at(std::size_t i) {
        const std::size_t mask = table_.size() - 1;
        for (std::size_t j = (i + 1) & mask; table_[j].entry != kNone; j = (j + 1) & mask) {
            const std::size_t h = home(table_[j].tag);
            // The key at j may move to i unless its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (stays) continue;
            table_[i] = table_[j];
            i = j;
        }
        table_[i] = Bucket{};
    }

    void grow() {
        const std::size_t size = table_.empty() ? 16 : table_.size() * 2;
        std::vector<Bucket> old(size);
        old.swap(table_);
        shift_ = 32;
        for (std::size_t s = size; s > 1; s >>= 1) --shift_;
        for (const Bucket& b : old)
            if (b.entry != kNone) place(b.tag, b.entry);
    }

    void unlink(std::uint32_t e) {
        Entry& x = entries_[e];
        (x.prev == kNone ? head_ : entries_[x.prev].next) = x.next;
        (x.next == kNone ? tail_ : entries_[x.next].prev) = x.prev;
    }
    void link_front(std::uint32_t e) {
        Entry& x = entries_[e];
        x.prev = kNone;
        x.next = head_;
        (head_ == kNone ? tail_ : entries_[head_].prev) = e;
        head_ = e;
    }
    void to_front(std::uint32_t e) {
        if (e == head_) return;
        unlink(e);
        link_front(e);
    }

    std::size_t capacity_;
    std::vector<Entry> entries_;
    std::vector<Bucket> table_;  // power-of-two size, at most half full
    unsigned shift_ = 32;        // 32 - log2(table size)
    std::size_t count_ = 0;
    std::uint32_t head_ = kNone;  // most recently used
    std::uint32_t tail_ = kNone;  // least recently used
    std::uint32_t free_ = kNone;  // unused entries, chained through next
};

}  // namespace kvl
