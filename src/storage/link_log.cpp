/*
 * Keeps links as fixed-size tagged records in a log and, in memory, as a graph that can be
 * searched from either end. LinkLog translates between Link and record bytes and leaves file
 * handling to RecordLog. What replay() returns is unfiltered; LinkGraph::rebuild() takes such a
 * vector and drops the edges whose type it doesn't know.
 */
#include "storage/link_log.hpp"

#include <array>
#include <cstring>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace tw = trace_wal_format;

namespace {

// Fixed-size records; a wrong tag is where replay stops and the next append cuts.
std::optional<std::uint64_t> link_record_length(std::span<const std::byte> head) {
    if (static_cast<std::uint8_t>(head[0]) != tw::kTag) return std::nullopt;
    return tw::kRecordSize;
}

constexpr RecordLog::Framing kFraming{tw::kRecordSize, &link_record_length};

[[noreturn]] void rethrow_as_wal(const Error& e) {
    // The detail of an Io error is the system's text (or the data-format message).
    throw Error::wal_recovery(e.kind() == ErrorKind::Io ? e.text(0) : e.display());
}

}  // namespace

LinkLog::LinkLog(Env& env, fs::path path) : log_(env, std::move(path), kFraming, RecordLog::OnMissing::Fail) {}

// Creation happens here because log_ is set to fail on a missing file; the records are not read
// until replay().
LinkLog LinkLog::open(Env& env, const fs::path& dir) {
    LinkLog log(env, dir / tw::kFileName);
    try {
        log.log_.create();
    } catch (const Error& e) {
        rethrow_as_wal(e);
    }
    return log;
}

void LinkLog::append(const Link& edge) {
    // Zero-filled, so a byte that no field covers is written as 0 rather than as stack contents.
    std::array<std::byte, tw::kRecordSize> rec{};
    rec[0] = std::byte{tw::kTag};
    std::memcpy(rec.data() + tw::kFromOffset, &edge.from, 8);
    std::memcpy(rec.data() + tw::kToOffset, &edge.to, 8);
    rec[tw::kTypeOffset] = static_cast<std::byte>(edge.type);
    std::memcpy(rec.data() + tw::kTimestampOffset, &edge.timestamp_ns, 8);
    try {
        log_.append(rec);  // the log must already exist
    } catch (const Error& e) {
        rethrow_as_wal(e);
    }
}

std::vector<Link> LinkLog::replay() {
    std::vector<Link> edges;
    try {
        log_.replay(
            [&](const RecordLog::Record& r) {
                const std::byte* p = r.bytes.data();
                // The type byte is cast unchecked, so an unknown value reaches the caller.
                edges.push_back(Link{load_le<std::uint64_t>(p + tw::kFromOffset), load_le<std::uint64_t>(p + tw::kToOffset),
                                     load_le<std::uint64_t>(p + tw::kTimestampOffset),
                                     static_cast<EdgeType>(static_cast<std::uint8_t>(p[tw::kTypeOffset]))});
            });
    } catch (const Error& e) {
        // A read failure too: stopping quietly would serve a graph without the links behind it.
        rethrow_as_wal(e);
    }
    return edges;
}

// Unlike the other operations, a failure here keeps its original error kind.
void LinkLog::sync() const { log_.sync(); }

// Stores two copies but counts one edge; duplicates are kept, and a link from a cell to itself
// appears in both directions.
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

// Replaces the whole graph and returns how many edges were kept: three edges, one of unknown type,
// give 2.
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

// The span views the graph's own storage, so a later insert() from the same cell, or clear(), can
// invalidate it.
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
