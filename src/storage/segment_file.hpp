// Segment files: naming, listing, header validation, creation and the record scan.
//
// A segment file is an 8-byte header followed by cell records back to back (storage/cell_record.hpp):
//
//   0  "KVLS"          magic
//   4  u32 version     written as 2; 1 and 2 are readable
//   8  records...      no padding, no trailer
//
// Files are named "segment_" + id zero-padded to at least 6 digits + ".kvl". These functions
// open and close their files per call through the Env they are given and keep no state; the segment store builds on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/file.hpp"

namespace kvl {

inline constexpr char SEGMENT_MAGIC[4] = {'K', 'V', 'L', 'S'};
inline constexpr std::uint32_t SEGMENT_VERSION = 2;
inline constexpr std::uint64_t SEGMENT_HEADER_BYTES = 8;

struct Segment {
    fs::path path;
    std::uint64_t size = 0;  // file length when learned of, plus what this pool appended since
    std::uint32_t id = 0;
    std::uint32_t version = SEGMENT_VERSION;
    // No record may be appended: the file is headerless (shorter than 8 bytes), version 1, or
    // ends in a torn record. Appends then start a new segment instead of writing behind it.
    bool sealed = false;
};

// "segment_000012.kvl" for 12; ids of 7 digits and more are written in full.
std::string segment_file_name(std::uint32_t id);
fs::path segment_path(const fs::path& dir, std::uint32_t id);

// Id named by a directory entry, or nullopt for names the pool ignores. The digits may carry a
// leading '+' and need not be canonical ("segment_7.kvl" gives 7).
std::optional<std::uint32_t> parse_segment_id(std::string_view name);

// Ids of every segment-like entry of dir, ascending.
std::vector<std::uint32_t> list_segment_ids(Env& env, const fs::path& dir);

// Opens the canonical file of id and validates its header: Io "invalid segment magic in {path}",
// "segment {id} has unsupported format version {version}", or the system's error (ENOENT for a
// missing canonical file). A file shorter than 8 bytes is accepted unread as a sealed version-2
// segment. `sealed` is not set for a torn tail here; the scan finds that.
Segment open_segment(Env& env, const fs::path& dir, std::uint32_t id);

// Creates the file of a new segment with its header (not synced) and makes the directory entry
// durable. Never truncates an existing file: EEXIST is an Io error.
Segment create_segment(Env& env, const fs::path& dir, std::uint32_t id);

struct SegmentScan {
    std::vector<std::pair<CellId, std::uint64_t>> entries;  // (cell id, record offset) in file order
    std::uint64_t end = 0;     // offset just past the last whole record (0 for a headerless file)
    std::uint64_t length = 0;  // file length
    bool torn() const { return end != length; }
};

// Finds the records of a segment. A record cut off at the end of the file ends the scan
// quietly; open, length, magic and read failures are Io errors.
SegmentScan scan_segment(Env& env, const fs::path& dir, std::uint32_t id);

// Reads and decodes the record at offset: one open, one positioned read of the whole record
// (a second one only when the record is larger than the first read), one close. Io invalid data
// when the record there belongs to another cell than `expected`.
Cell read_cell_record(Env& env, const Segment& seg, std::uint64_t offset, CellId expected);
// The same from the segment's file, opened for reading by the caller (several records of one
// segment, one open).
Cell read_cell_record(const File& f, const Segment& seg, std::uint64_t offset, CellId expected);

}  // namespace kvl
