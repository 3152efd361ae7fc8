#include "storage/text_store.hpp"

#include <limits>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace tf = text_store_format;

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

// Walks whole records of `buf` from its start, calling on_record(id, text bytes, length) for
// each; returns the offset just past the last whole record.
template <typename F>
std::size_t walk_records(std::span<const std::byte> buf, F&& on_record) {
    std::size_t pos = 0;
    while (buf.size() - pos >= tf::kHeaderSize) {
        const auto id = load_le<std::uint64_t>(buf.data() + pos);
        const auto len = load_le<std::uint32_t>(buf.data() + pos + 8);
        if (len > buf.size() - pos - tf::kHeaderSize) break;  // cut off: ignored with all after it
        on_record(id, reinterpret_cast<const char*>(buf.data() + pos + tf::kHeaderSize), len);
        pos += tf::kHeaderSize + len;
    }
    return pos;
}

std::optional<std::uint64_t> size_or_missing(const fs::path& p) {
    try {
        return file_size_if_exists(p);
    } catch (const Error&) {
        return std::nullopt;  // unreadable metadata counts as a missing file
    }
}

}  // namespace

TextStore::TextStore(fs::path path) : path_(std::move(path)), map_(std::make_shared<const TextMap>()) {}

TextStore::Loaded TextStore::load_file() const {
    File f = File::open(path_, File::Mode::Read);
    std::vector<std::byte> buf(f.size());
    // A file that shrank since its size was taken fails here instead of loading half a record.
    f.read_exact_at(0, buf);
    TextMapEditor map{TextMap{}};
    const std::size_t whole = walk_records(buf, [&](PackId id, const char* text, std::uint32_t len) {
        if (is_valid_utf8(text, len)) map.set(id, std::string(text, len));
    });
    return {map.finish(), whole};
}

std::shared_ptr<TextStore> TextStore::open(const fs::path& dir) {
    std::shared_ptr<TextStore> store(new TextStore(dir / tf::kFileName));
    if (size_or_missing(store->path_)) {
        Loaded l = store->load_file();
        store->publish(std::move(l.map));
        store->whole_len_ = l.whole_len;
    }
    return store;
}

void TextStore::put_batch(const std::vector<std::pair<PackId, std::string>>& batch) {
    if (batch.empty()) return;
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

    std::lock_guard lock(write_lock_);
    File f = File::open(path_, File::Mode::Append);
    const std::uint64_t size = f.size();
    if (size != whole_len_) {
        // Either another handle appended, or a crash left a torn record at the end. Walk the
        // records after the last known boundary (all of them if the file is now shorter) and cut
        // off a torn tail, or the new records would be read as that record's missing bytes.
        const std::uint64_t from = whole_len_ < size ? whole_len_ : 0;
        std::vector<std::byte> tail(size - from);
        File::open(path_, File::Mode::Read).read_exact_at(from, tail);
        const std::uint64_t boundary = from + walk_records(tail, [](PackId, const char*, std::uint32_t) {});
        if (boundary < size) f.truncate(boundary);
        whole_len_ = boundary;
    }
    f.write_all(buf);
    f.sync();
    whole_len_ += buf.size();

    // Durable: publish all pairs in one step.
    TextMapEditor next(*map_.load(std::memory_order_acquire));
    for (const auto& [id, text] : batch) next.set(id, text);
    publish(next.finish());
}

void TextStore::put(PackId id, std::string text) { put_batch({{id, std::move(text)}}); }

std::optional<std::string> TextStore::get(PackId id) const {
    auto map = map_.load(std::memory_order_acquire);
    const std::string* text = map->find(id);
    if (!text) return std::nullopt;
    return *text;
}

void TextStore::remove(PackId id) {
    std::lock_guard lock(write_lock_);
    auto current = map_.load(std::memory_order_acquire);
    if (!current->find(id)) return;
    TextMapEditor next(*current);
    next.erase(id);
    publish(next.finish());
}

void TextStore::reload() {
    std::lock_guard lock(write_lock_);
    if (!size_or_missing(path_)) {
        publish(std::make_shared<const TextMap>());
        whole_len_ = 0;
        return;
    }
    Loaded l = load_file();
    publish(std::move(l.map));
    whole_len_ = l.whole_len;
}

}  // namespace kvl
