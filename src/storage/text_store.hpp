// The text store: at most one UTF-8 text per pack, kept in an append-only log `text_store.bin`
// and served from a complete in-memory copy. Readers take the current map snapshot without any
// lock (so `get` never waits, not even for the engine's guard); writers serialise on the store's
// own write lock, build a new map aside and publish it with one atomic store, so a reader sees
// the map before a batch or after all of it. The engine and the binding share one instance.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "storage/record_log.hpp"

namespace kvl {

// text_store.bin: no header; records back to back, the last record for an id wins:
//
//   +0  u64 pack id
//   +8  u32 text length in bytes
//   +12 the text, UTF-8 (a record that is not valid UTF-8 is skipped on load)
namespace text_store_format {
inline constexpr const char* kFileName = "text_store.bin";
inline constexpr std::size_t kHeaderSize = 12;
}  // namespace text_store_format

// The text map, held as an immutable snapshot. It is split into shards so that publishing a
// change copies only the shards it touches, not every text of the store.
struct TextMap {
    static constexpr std::size_t kShards = 256;
    using Shard = std::unordered_map<PackId, std::string>;
    static std::size_t shard_of(PackId id) { return static_cast<std::size_t>(id % kShards); }

    const std::string* find(PackId id) const {
        const auto& shard = shards[shard_of(id)];
        if (!shard) return nullptr;
        auto it = shard->find(id);
        return it == shard->end() ? nullptr : &it->second;
    }
    bool contains(PackId id) const { return find(id) != nullptr; }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards) n += s ? s->size() : 0;
        return n;
    }

    std::array<std::shared_ptr<const Shard>, kShards> shards;  // null: empty shard
};

// Builds the next snapshot from a base one; each shard is copied on its first change.
class TextMapEditor {
public:
    explicit TextMapEditor(const TextMap& base) : next_(base) {}
    void set(PackId id, std::string text) { shard(id)[id] = std::move(text); }
    void erase(PackId id) { shard(id).erase(id); }
    std::shared_ptr<const TextMap> finish() { return std::make_shared<const TextMap>(std::move(next_)); }

private:
    TextMap::Shard& shard(PackId id) {
        const std::size_t i = TextMap::shard_of(id);
        if (!owned_[i]) {
            auto copy = next_.shards[i] ? std::make_shared<TextMap::Shard>(*next_.shards[i])
                                        : std::make_shared<TextMap::Shard>();
            owned_[i] = copy.get();
            next_.shards[i] = std::move(copy);
        }
        return *owned_[i];
    }

    TextMap next_;
    std::array<TextMap::Shard*, TextMap::kShards> owned_{};
};

class TextStore {
public:

    // Opens the store of an engine directory; creates neither the directory nor the file. A
    // missing file is an empty store; a file that cannot be examined or read is Io.
    static std::shared_ptr<TextStore> open(Env& env, const std::filesystem::path& dir);

    // Stores every pair durably with one write and one sync, then publishes them all at once (a
    // later pair for the same id wins). An empty batch touches nothing. A text longer than
    // 4294967295 bytes fails the whole batch before anything is written. On a write or sync
    // failure nothing is published.
    void put_batch(const std::vector<std::pair<PackId, std::string>>& batch);
    // put_batch whose sync runs on a helper thread at the same time as `alongside` (which runs on
    // the calling thread, the text records already written): one wait for both files' syncs
    // instead of one after the other. The texts are published only when both succeeded; when
    // either failed its records are cut off again and the first error (alongside's) is thrown.
    void put_batch_alongside(const std::vector<std::pair<PackId, std::string>>& batch,
                             const std::function<void()>& alongside);
    void put(PackId id, std::string text);

    // A copy of the pack's text, or nothing. Lock-free; safe from any thread at any time.
    std::optional<std::string> get(PackId id) const;

    // Drops the id from memory only; the file keeps its records.
    void remove(PackId id);

    // Re-reads the file and replaces the map (a missing file gives an empty map).
    // A read failure leaves the old map in place and is returned as Io.
    void reload();

    // The current map snapshot, for listings that want many texts at once.
    std::shared_ptr<const TextMap> snapshot() const { return map_.load(std::memory_order_acquire); }

    const std::filesystem::path& path() const { return log_.path(); }

    // Bytes of the file as this store knows it (the end of its last whole record), and the bytes
    // the records of the texts it serves would take on their own. Neither waits for a write in
    // progress (a status read never waits for a text sync).
    std::uint64_t file_bytes() const { return file_bytes_.load(std::memory_order_relaxed); }
    std::uint64_t live_bytes() const;
    // Rewrites the file with one record per text served (ascending pack id), dropping the records
    // of removed texts and replaced ones (RecordLog::rewrite). Assumes no other handle appends
    // meanwhile. Returns the bytes the file shrank by; on failure nothing changed.
    std::uint64_t compact();

private:
    TextStore(Env& env, std::filesystem::path path);

    // Replays the file into a new map and publishes it; on a read failure nothing changes.
    void load();
    void publish(std::shared_ptr<const TextMap> map) { map_.store(std::move(map), std::memory_order_release); }
    // Publishes durable pairs (caller holds write_lock_).
    void publish_batch(const std::vector<std::pair<PackId, std::string>>& batch);
    // Copies the log's valid end into file_bytes_ when it goes out of scope, whatever the change
    // in between did (caller holds write_lock_).
    struct NoteFileBytes {
        TextStore& store;
        ~NoteFileBytes() { store.file_bytes_.store(store.log_.valid_end(), std::memory_order_relaxed); }
    };

    std::atomic<std::shared_ptr<const TextMap>> map_;
    // Serialises put_batch, remove and reload: the file appends, the log's valid end and every
    // publish.
    mutable std::mutex write_lock_;
    // The file (guarded by write_lock_; open() uses it before the store is shared).
    RecordLog log_;
    // The log's valid end as of the last change, readable without write_lock_.
    std::atomic<std::uint64_t> file_bytes_{0};
};

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const char* data, std::size_t n);

}  // namespace kvl
