// Links: typed relations between cells (caused by, follows, contradicts, supports). They
// live in an append-only log, `trace.wal`, where every record is synced on its own, and in an
// in-memory graph that the engine rebuilds from the log at open and at every refresh. Neither
// type is internally synchronised: the engine uses them under its guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "storage/record_log.hpp"

namespace kvl {

// One edge. `type` is whatever byte the log held: replay returns records of any type and the
// graph keeps only the four known ones (0..3).
struct Link {
    CellId from = 0;
    CellId to = 0;
    std::uint64_t timestamp_ns = 0;  // wall clock since the Unix epoch, 0 before it
    EdgeType type = EdgeType::CausedBy;

    bool operator==(const Link&) const = default;
};

// trace.wal: no header; fixed 26-byte records, little-endian:
//
//   +0  u8  tag, always 1
//   +1  u64 from cell id
//   +9  u64 to cell id
//   +17 u8  edge type
//   +18 u64 timestamp, nanoseconds since the Unix epoch
namespace trace_wal_format {
inline constexpr const char* kFileName = "trace.wal";
inline constexpr std::size_t kRecordSize = 26;
inline constexpr std::uint8_t kTag = 1;
inline constexpr std::size_t kFromOffset = 1;
inline constexpr std::size_t kToOffset = 9;
inline constexpr std::size_t kTypeOffset = 17;
inline constexpr std::size_t kTimestampOffset = 18;
}  // namespace trace_wal_format

class LinkLog {
public:
    // Creates the directory (with parents) and an empty log when missing. Failures are
    // WalRecovery carrying the system's error text.
    static LinkLog open(Env& env, const std::filesystem::path& dir);

    // Appends one record with one full sync; WalRecovery on failure. The caller inserts the edge
    // into the graph only after this returned. Bytes that replay would not accept at the end of
    // the log (a torn record, or a record with a bad tag and all after it) are cut off first, so
    // the new record is one that replay will find.
    void append(const Link& edge);

    // Every whole record in file order up to the first bad tag or short record. Failing to open,
    // size or read the file is WalRecovery.
    std::vector<Link> replay();

    // Forces the log to stable storage without changing it. Throws the Io error as it is; the
    // callers decide how to report it.
    void sync() const;

    const std::filesystem::path& path() const { return log_.path(); }
    // Bytes of the file up to the end of its last whole record.
    std::uint64_t file_bytes() const { return log_.valid_end(); }

private:
    LinkLog(Env& env, std::filesystem::path path);

    RecordLog log_;
};

// The in-memory graph: outgoing and incoming edges of each cell, in insertion order, and the
// number of edges inserted. Nothing is deduplicated.
class LinkGraph {
public:
    void insert(const Link& edge);
    void clear();
    // Clears the graph and inserts the edges whose type is known (0..3), in order; returns how
    // many were inserted.
    std::size_t rebuild(const std::vector<Link>& edges);

    std::span<const Link> outgoing(CellId cell) const;
    std::span<const Link> incoming(CellId cell) const;
    std::uint64_t edge_count() const { return count_; }

private:
    std::unordered_map<CellId, std::vector<Link>> out_;
    std::unordered_map<CellId, std::vector<Link>> in_;
    std::uint64_t count_ = 0;
};

}  // namespace kvl
