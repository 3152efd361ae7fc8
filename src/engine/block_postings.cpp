/*
 * Maps 64-bit keys to lists of packs through a slot table and one shared array of links. add,
 * remove and find all probe with slot_of; add takes links from new_link, which first reuses those
 * remove has freed. Slots and lists name links by index, so grow can rebuild the table without
 * touching a list.
 */
#include "engine/block_postings.hpp"

#include <bit>
#include <stdexcept>

namespace kvl {

namespace {

// Keys are hashes, but a test's weak hash function may make them anything: mix before probing.
inline std::uint64_t spread(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

// Needs a non-empty table, since the mask comes from its size, and at least one unused slot, or
// the probe for a missing key would never end.
std::size_t BlockPostings::slot_of(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(spread(key)) & mask;
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
    return i;
}

void BlockPostings::reserve(std::size_t keys) {
    // The extra third keeps the load under 3/4: 300 keys ask for 401 slots, rounded up to 512.
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, keys + keys / 3 + 1));
    if (want > slots_.size()) grow(want);
    links_.reserve(keys);
}

void BlockPostings::grow(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    used_slots_ = 0;
    for (const Slot& s : old) {
        if (!s.used || s.head == kEnd) continue;  // emptied keys go now
        Slot& to = slots_[slot_of(s.key)];
        to = s;
        ++used_slots_;
    }
}

std::uint32_t BlockPostings::new_link(PackId pack, std::uint32_t next) {
    if (!free_links_.empty()) {
        const std::uint32_t l = free_links_.back();
        free_links_.pop_back();
        links_[l] = Link{pack, next};
        return l;
    }
    if (links_.size() >= kEnd) throw std::length_error("block postings: too many filings");
    links_.push_back(Link{pack, next});
    return static_cast<std::uint32_t>(links_.size() - 1);
}

void BlockPostings::add(std::uint64_t key, PackId pack) {
    // Runs before slot_of because it also creates the first 16 slots; with 12 of 16 used, 52 > 48
    // doubles the table.
    if ((used_slots_ + 1) * 4 > slots_.size() * 3) grow(std::max<std::size_t>(16, slots_.size() * 2));
    Slot& s = slots_[slot_of(key)];
    if (!s.used) {
        s.used = true;
        s.key = key;
        ++used_slots_;
    }
    if (s.head != kEnd && links_[s.head].pack == pack) return;
    if (s.head == kEnd) ++live_keys_;
    s.head = new_link(pack, s.head);
}

void BlockPostings::remove(std::uint64_t key, PackId pack) {
    if (slots_.empty()) return;
    Slot& s = slots_[slot_of(key)];
    if (!s.used || s.head == kEnd) return;
    // Points at the index that leads to the current link, so the head and later links are unlinked
    // alike.
    std::uint32_t* at = &s.head;
    while (*at != kEnd) {
        const std::uint32_t l = *at;
        if (links_[l].pack == pack) {
            *at = links_[l].next;
            free_links_.push_back(l);
        } else {
            at = &links_[l].next;
        }
    }
    if (s.head == kEnd) --live_keys_;
}

std::uint32_t BlockPostings::find(std::uint64_t key) const {
    if (slots_.empty()) return kEnd;
    const Slot& s = slots_[slot_of(key)];
    return s.used ? s.head : kEnd;
}

}  // namespace kvl
