/*
 * Turns text writes into log records and map snapshots. A write encodes its records first, takes
 * the write lock, puts them into the log and only after the sync builds the next map from the
 * current one and publishes it, so no reader is given a text that a crash could lose. Opening and
 * reloading replay the log into an empty map. Reads work from whichever snapshot they load and
 * touch neither the lock nor the file.
 */
#include "storage/text_store.hpp"

#include <algorithm>
#include <limits>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/parallel.hpp"

namespace kvl {

namespace tf = text_store_format;

// The lead byte fixes the sequence length and the range of the second byte; later bytes need only
// lie in 80..BF. E2 82 AC passes as one step of 3. Empty input is valid.
bool is_valid_utf8(const char* data, std::size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII. They end
        // in the final else, as do stray continuation bytes and F5 upwards.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Must precede the reads of s[i + 1] and beyond. As i < n here, the subtraction cannot
        // wrap.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

namespace {

// A record is its 12-byte header and the text length it names; every record is valid framing
// (bad UTF-8 is skipped by the loader, not a reason to stop).
std::optional<std::uint64_t> text_record_length(std::span<const std::byte> head) {
    // Widened before the addition: a length of 4294967295 gives 4294967307 instead of wrapping to
    // 11. The caller must supply at least the 12 header bytes.
    return tf::kHeaderSize + std::uint64_t{load_le<std::uint32_t>(head.data() + 8)};
}

constexpr RecordLog::Framing kFraming{tf::kHeaderSize, &text_record_length};

}  // namespace

// The map starts as an empty snapshot, not null, so readers can dereference it without a check.
TextStore::TextStore(Env& env, std::filesystem::path path)
    : map_(std::make_shared<const TextMap>()), log_(env, std::move(path), kFraming, RecordLog::OnMissing::Create) {}

void TextStore::load() {
    // Declared first, so it is destroyed last and records the valid end even when the replay
    // throws.
    NoteFileBytes note{*this};
    // Starting from nothing means a reload also brings back removed ids whose records are still in
    // the file.
    TextMapEditor map{TextMap{}};
    log_.replay(
        [&](const RecordLog::Record& r) {
            const auto id = load_le<std::uint64_t>(r.bytes.data());
            const char* text = reinterpret_cast<const char*>(r.bytes.data() + tf::kHeaderSize);
            const std::size_t len = r.bytes.size() - tf::kHeaderSize;
            // Replay runs in file order, so a later record replaces an earlier one. A skipped
            // record leaves the previous text of its id in force.
            if (is_valid_utf8(text, len)) map.set(id, std::string(text, len));
        },
        {.missing_is_empty = true});
    publish(map.finish());
}

std::shared_ptr<TextStore> TextStore::open(Env& env, const std::filesystem::path& dir) {
    std::shared_ptr<TextStore> store(new TextStore(env, dir / tf::kFileName));
    store->load();
    return store;
}

namespace {

// The text "hi" takes 12 + 2 = 14 bytes. Repeated ids get a record each, in batch order, so replay
// picks the same winner as publish_batch.
std::vector<std::byte> text_records(const std::vector<std::pair<PackId, std::string>>& batch) {
    std::vector<std::byte> buf;
    ByteWriter w(buf);
    for (const auto& [id, text] : batch) {
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw Error::io(IoKind::InvalidInput, "text record exceeds u32::MAX bytes");
        }
        w.put(id);
        w.put(static_cast<std::uint32_t>(text.size()));
        w.put_str(text);
    }
    return buf;
}

}  // namespace

void TextStore::put_batch(const std::vector<std::pair<PackId, std::string>>& batch) {
    if (batch.empty()) return;
    const std::vector<std::byte> buf = text_records(batch);
    // Taken before the note is made, so the note's destructor reads the log's valid end while the
    // lock is still held.
    std::lock_guard lock(write_lock_);
    NoteFileBytes note{*this};
    log_.append(buf);
    publish_batch(batch);
}

void TextStore::put_batch_alongside(const std::vector<std::pair<PackId, std::string>>& batch,
                                    const std::function<void()>& alongside) {
    if (batch.empty()) {
        alongside();
        return;
    }
    const std::vector<std::byte> buf = text_records(batch);
    // Held while `alongside` runs, so that callback must not call this store's writing methods:
    // the mutex is not recursive.
    std::lock_guard lock(write_lock_);
    NoteFileBytes note{*this};
    const std::uint64_t at = log_.write_unsynced(buf);
    try {
        run_pair(true, alongside, [&] { log_.sync(); });
    } catch (...) {
        log_.cut_back(at);
        throw;
    }
    publish_batch(batch);
}

// The base is loaded under write_lock_, so no other writer's change can slip in between and be
// lost.
void TextStore::publish_batch(const std::vector<std::pair<PackId, std::string>>& batch) {
    // Durable: publish all pairs in one step.
    TextMapEditor next(*map_.load(std::memory_order_acquire));
    for (const auto& [id, text] : batch) next.set(id, text);
    publish(next.finish());
}

void TextStore::put(PackId id, std::string text) { put_batch({{id, std::move(text)}}); }

std::optional<std::string> TextStore::get(PackId id) const {
    // The local pointer keeps the snapshot alive while the text is copied, even if a writer
    // publishes a new one.
    auto map = map_.load(std::memory_order_acquire);
    const std::string* text = map->find(id);
    if (!text) return std::nullopt;
    return *text;
}

void TextStore::remove(PackId id) {
    std::lock_guard lock(write_lock_);
    auto current = map_.load(std::memory_order_acquire);
    // An unknown id returns before any shard is copied or map published.
    if (!current->find(id)) return;
    TextMapEditor next(*current);
    next.erase(id);
    publish(next.finish());
}

std::uint64_t TextStore::live_bytes() const {
    auto map = map_.load(std::memory_order_acquire);
    std::uint64_t total = 0;
    for (const auto& shard : map->shards)
        if (shard)
            for (const auto& [_, text] : *shard) total += tf::kHeaderSize + text.size();
    return total;
}

std::uint64_t TextStore::compact() {
    std::lock_guard lock(write_lock_);
    NoteFileBytes note{*this};
    auto map = map_.load(std::memory_order_acquire);
    // The pointers refer into `map`, which must stay in scope until the buffer is filled.
    std::vector<std::pair<PackId, const std::string*>> texts;
    for (const auto& shard : map->shards)
        if (shard)
            for (const auto& [id, text] : *shard) texts.emplace_back(id, &text);
    // Shards iterate in hash order. Ids are unique in the map, so the comparison never gets as far
    // as the pointers.
    std::sort(texts.begin(), texts.end());
    std::vector<std::byte> buf;
    ByteWriter w(buf);
    for (const auto& [id, text] : texts) {
        w.put(id);
        w.put(static_cast<std::uint32_t>(text->size()));
        w.put_str(*text);
    }
    const std::uint64_t before = log_.valid_end();
    log_.rewrite(buf);
    // Guards the unsigned subtraction: 100 bytes rewritten as 40 give 60, and a file that did not
    // shrink gives 0.
    return before > buf.size() ? before - buf.size() : 0;
}

void TextStore::reload() {
    std::lock_guard lock(write_lock_);
    load();
}

}  // namespace kvl
