// Block postings: which packs are filed under each 64-bit block hash of the prefix index. An
// open-addressing table of hashes (linear probing, at most 3/4 full) whose slots head singly
// linked lists of packs kept in one array, newest filing first. Millions of keys are filed at
// every open, so it avoids what a node-based map pays per key (an allocation, a pointer chase).
//
// A key whose last pack was taken out keeps its slot, empty, until the table next grows; an
// empty key answers like a missing one. Not synchronised: as the prefix index.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

class BlockPostings {
public:
    static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

    // Room for about `keys` keys before the table grows.
    void reserve(std::size_t keys);
    // Files the pack under the key; nothing when it is already the key's newest pack (a pack
    // files its keys one after another, so a repeated key of its own is caught here).
    void add(std::uint64_t key, PackId pack);
    // Takes every filing of the pack out of the key's list.
    void remove(std::uint64_t key, PackId pack);
    // The first link of the key's list, or kEnd.
    std::uint32_t find(std::uint64_t key) const;
    PackId pack(std::uint32_t link) const { return links_[link].pack; }
    std::uint32_t next(std::uint32_t link) const { return links_[link].next; }
    std::size_t size() const { return live_keys_; }

    template <typename F>
    void for_each(std::uint64_t key, F&& f) const {
        for (std::uint32_t l = find(key); l != kEnd; l = links_[l].next) f(links_[l].pack);
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t head = kEnd;
        bool used = false;
    };
    struct Link {
        PackId pack;
        std::uint32_t next;
    };

    std::size_t slot_of(std::uint64_t key) const;  // the key's slot, or the free one it would take
    void grow(std::size_t capacity);
    std::uint32_t new_link(PackId pack, std::uint32_t next);

    std::vector<Slot> slots_;  // size a power of two, or empty
    std::vector<Link> links_;
    std::vector<std::uint32_t> free_links_;
    std::size_t used_slots_ = 0;  // keys with a slot, empty ones included
    std::size_t live_keys_ = 0;   // keys with at least one pack
};

}  // namespace kvl
