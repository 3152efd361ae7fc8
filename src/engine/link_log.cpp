#include "engine/link_log.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace tw = trace_wal_format;

namespace {

// Reads whole records from `pos` while they carry the right tag, in chunks so that a large log
// does not need one buffer of its size. Returns the position after the last accepted record.
// Read errors propagate when `quiet` is false and end the walk when it is true.
template <typename F>
std::uint64_t walk_records(const File& f, std::uint64_t pos, std::uint64_t size, bool quiet, F&& on_record) {
    constexpr std::size_t kChunkRecords = 2520;  // about 64 KiB
    std::vector<std::byte> buf;
    while (size - pos >= tw::kRecordSize) {
        const std::uint64_t whole = (size - pos) / tw::kRecordSize;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(whole, kChunkRecords)) * tw::kRecordSize;
        buf.resize(want);
        std::size_t got;
        try {
            got = f.read_at(pos, buf);
        } catch (const Error&) {
            if (quiet) return pos;
            throw;
        }
        for (std::size_t at = 0; at + tw::kRecordSize <= got; at += tw::kRecordSize) {
            const std::byte* r = buf.data() + at;
            if (static_cast<std::uint8_t>(r[0]) != tw::kTag) return pos;
            on_record(Link{load_le<std::uint64_t>(r + tw::kFromOffset), load_le<std::uint64_t>(r + tw::kToOffset),
                                load_le<std::uint64_t>(r + tw::kTimestampOffset),
                                static_cast<EdgeType>(static_cast<std::uint8_t>(r[tw::kTypeOffset]))});
            pos += tw::kRecordSize;
        }
        if (got < want) return pos;  // the file ended early: a short record stops the walk
    }
    return pos;
}

[[noreturn]] void rethrow_as_wal(const Error& e) {
    // The detail of an Io error is the system's text (or the data-format message).
    throw Error::wal_recovery(e.kind() == ErrorKind::Io ? e.text(0) : e.display());
}

}  // namespace

LinkLog LinkLog::open(const fs::path& dir) {
    LinkLog log(dir / tw::kFileName);
    try {
        create_dirs(dir);
        File::open(log.path_, File::Mode::Append);
    } catch (const Error& e) {
        rethrow_as_wal(e);
    }
    return log;
}

void LinkLog::append(const Link& edge) {
    std::array<std::byte, tw::kRecordSize> rec{};
    rec[0] = std::byte{tw::kTag};
    std::memcpy(rec.data() + tw::kFromOffset, &edge.from, 8);
    std::memcpy(rec.data() + tw::kToOffset, &edge.to, 8);
    rec[tw::kTypeOffset] = static_cast<std::byte>(edge.type);
    std::memcpy(rec.data() + tw::kTimestampOffset, &edge.timestamp_ns, 8);
    try {
        File f = File::open(path_, File::Mode::ReadWrite);  // the log must already exist
        const std::uint64_t size = f.size();
        std::uint64_t boundary = size;
        if (size != whole_len_) {
            const std::uint64_t from = whole_len_ < size ? whole_len_ : 0;
            boundary = walk_records(f, from, size, false, [](const Link&) {});
            if (boundary < size) f.truncate(boundary);
        }
        f.seek(boundary);
        f.write_all(rec);
        f.sync();
        whole_len_ = boundary + tw::kRecordSize;
    } catch (const Error& e) {
        rethrow_as_wal(e);
    }
}

std::vector<Link> LinkLog::replay() {
    std::optional<File> f;
    std::uint64_t size = 0;
    try {
        f.emplace(File::open(path_, File::Mode::Read));
        size = f->size();
    } catch (const Error& e) {
        rethrow_as_wal(e);
    }
    std::vector<Link> edges;
    whole_len_ = walk_records(*f, 0, size, true, [&](const Link& e) { edges.push_back(e); });
    return edges;
}

void LinkLog::sync() const {
    // Write access without create or truncate: fsync needs a descriptor, not new bytes.
    File f = File::open(path_, File::Mode::ReadWrite);
    f.sync();
}

void LinkGraph::insert(const Link& edge) {
    out_[edge.from].push_back(edge);
    in_[edge.to].push_back(edge);
    ++count_;
}

void LinkGraph::clear() {
    out_.clear();
    in_.clear();
    count_ = 0;
}

std::size_t LinkGraph::rebuild(const std::vector<Link>& edges) {
    clear();
    std::size_t n = 0;
    for (const Link& e : edges) {
        if (!edge_type_from_byte(static_cast<std::uint8_t>(e.type))) continue;  // unknown types skipped
        insert(e);
        ++n;
    }
    return n;
}

std::span<const Link> LinkGraph::outgoing(CellId cell) const {
    auto it = out_.find(cell);
    if (it == out_.end()) return {};
    return it->second;
}

std::span<const Link> LinkGraph::incoming(CellId cell) const {
    auto it = in_.find(cell);
    if (it == in_.end()) return {};
    return it->second;
}

}  // namespace kvl
