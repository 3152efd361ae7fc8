#include "storage/segment_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

namespace {

constexpr std::string_view NAME_PREFIX = "segment_";
constexpr std::string_view NAME_SUFFIX = ".kvl";

// The scan reads the file through a window so that a segment of many small records costs a
// few large reads rather than two small ones per record.
constexpr std::size_t SCAN_WINDOW = 64 * 1024;
// Bytes needed at a record start to learn its length and cell id.
constexpr std::size_t RECORD_HEAD = cell_record::LEN_FIELD + 8;

// First positioned read of a point read: big enough for most cells (a 1,024-float key and
// value take about 2.6 KB raw), so that one read usually brings the whole record.
constexpr std::size_t FIRST_READ = 8 * 1024;

[[noreturn]] void throw_bad_magic(const fs::path& path) {
    throw Error::invalid_data("invalid segment magic in " + path.string());
}

}  // namespace

std::string segment_file_name(std::uint32_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "segment_%06u.kvl", static_cast<unsigned>(id));
    return buf;
}

fs::path segment_path(const fs::path& dir, std::uint32_t id) { return dir / segment_file_name(id); }

std::optional<std::uint32_t> parse_segment_id(std::string_view name) {
    if (name.size() <= NAME_PREFIX.size() + NAME_SUFFIX.size() || !name.starts_with(NAME_PREFIX) ||
        !name.ends_with(NAME_SUFFIX))
        return std::nullopt;
    std::string_view digits = name.substr(NAME_PREFIX.size(), name.size() - NAME_PREFIX.size() - NAME_SUFFIX.size());
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        if (v > 0xffffffffull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::vector<std::uint32_t> list_segment_ids(Env& env, const fs::path& dir) {
    std::vector<std::uint32_t> ids;
    for (const std::string& name : list_dir_names(env, dir))
        if (auto id = parse_segment_id(name)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    // "segment_7.kvl" beside "segment_000007.kvl" names the same segment once.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Segment open_segment(Env& env, const fs::path& dir, std::uint32_t id) {
    Segment seg;
    seg.id = id;
    seg.path = segment_path(dir, id);
    File f = File::open(env, seg.path, File::Mode::Read);
    seg.size = f.size();
    if (seg.size < SEGMENT_HEADER_BYTES) {
        seg.sealed = true;  // headerless: records written behind it would fail the magic check
        return seg;
    }
    std::byte header[SEGMENT_HEADER_BYTES];
    f.read_exact_at(0, header);
    if (std::memcmp(header, SEGMENT_MAGIC, 4) != 0) throw_bad_magic(seg.path);
    seg.version = load_le<std::uint32_t>(header + 4);
    if (seg.version != 1 && seg.version != 2)
        throw Error::invalid_data("segment " + std::to_string(id) + " has unsupported format version " +
                                  std::to_string(seg.version));
    // Version-2 records cannot go into a version-1 file.
    seg.sealed = seg.version != SEGMENT_VERSION;
    return seg;
}

Segment create_segment(Env& env, const fs::path& dir, std::uint32_t id) {
    Segment seg;
    seg.id = id;
    seg.path = segment_path(dir, id);
    {
        File f = File::open(env, seg.path, File::Mode::CreateExcl);
        std::byte header[SEGMENT_HEADER_BYTES];
        std::memcpy(header, SEGMENT_MAGIC, 4);
        std::uint32_t version = SEGMENT_VERSION;
        std::memcpy(header + 4, &version, 4);
        f.write_all(header, sizeof header);
    }
    // The records' own sync covers the header; the new name needs the directory synced, or a
    // crash could lose the whole file along with records already acknowledged.
    sync_dir(env, dir);
    seg.size = SEGMENT_HEADER_BYTES;
    seg.version = SEGMENT_VERSION;
    return seg;
}

SegmentScan scan_segment(Env& env, const fs::path& dir, std::uint32_t id) {
    SegmentScan scan;
    const fs::path path = segment_path(dir, id);
    File f = File::open(env, path, File::Mode::Read);
    scan.length = f.size();
    if (scan.length < SEGMENT_HEADER_BYTES) return scan;
    std::byte magic[4];
    f.read_exact_at(0, magic);
    if (std::memcmp(magic, SEGMENT_MAGIC, 4) != 0) throw_bad_magic(path);

    std::uint64_t pos = SEGMENT_HEADER_BYTES;
    scan.end = pos;
    std::vector<std::byte> window(SCAN_WINDOW);
    std::uint64_t win_off = 0;
    std::size_t win_len = 0;
    {
        // A read failure propagates: ending the scan quietly would hide records of this segment
        // whose cell ids a later write would then hand out again.
        while (pos < scan.length) {
            if (pos + RECORD_HEAD > win_off + win_len) {
                win_len = f.read_at(pos, window);
                win_off = pos;
            }
            const std::uint64_t avail = win_off + win_len - pos;
            if (avail < cell_record::LEN_FIELD) break;  // the file ends inside a length field
            const std::byte* head = window.data() + (pos - win_off);
            const std::uint64_t next = pos + cell_record::LEN_FIELD + load_le<std::uint32_t>(head);
            if (next > scan.length) break;  // cut off at the end of the file
            if (avail < RECORD_HEAD) break;
            scan.entries.emplace_back(load_le<std::uint64_t>(head + cell_record::OFF_CELL_ID), pos);
            pos = next;
            scan.end = pos;
        }
    }
    return scan;
}

Cell read_cell_record(Env& env, const Segment& seg, std::uint64_t offset, CellId expected) {
    return read_cell_record(File::open(env, seg.path, File::Mode::Read), seg, offset, expected);
}

Cell read_cell_record(const File& f, const Segment& seg, std::uint64_t offset, CellId expected) {
    // Ask for no more than the segment holds, so that a record near the end of the file costs
    // one read call rather than a second one that finds the end of the file. (A known segment
    // may have grown since its size was recorded; the second read below covers that.)
    std::uint64_t want = FIRST_READ;
    if (offset + cell_record::LEN_FIELD <= seg.size) want = std::min<std::uint64_t>(want, seg.size - offset);
    std::vector<std::byte> buf(static_cast<std::size_t>(want));
    const std::size_t got = f.read_at(offset, buf);
    if (got < cell_record::LEN_FIELD) throw Error::unexpected_eof();
    const std::uint64_t total = cell_record::LEN_FIELD + load_le<std::uint32_t>(buf.data());
    if (total > got) {
        if (got < buf.size()) throw Error::unexpected_eof();  // the file ends inside the record
        // The length comes from the file: check it against the file before allocating by it.
        if (offset + total > f.size()) throw Error::unexpected_eof();
        buf.resize(static_cast<std::size_t>(total));
        f.read_exact_at(offset + got, std::span(buf).subspan(got));
    }
    Cell cell = cell_record::decode(std::span<const std::byte>(buf).first(static_cast<std::size_t>(total)), seg.version);
    if (cell.id != expected)
        throw Error::invalid_data("record at offset " + std::to_string(offset) + " in " + seg.path.string() +
                                  " holds cell " + std::to_string(cell.id) + ", not " + std::to_string(expected));
    return cell;
}

}  // namespace kvl
