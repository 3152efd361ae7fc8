/*
 * Turns cell ids into metadata, keys, whole cells or cuts of values by positioned reads from
 * segment files. The readers first resolve ids with locate_all, which leaves the caller holding a
 * SegmentReader that pins the segment list and keeps one file open. Metadata and keys are then
 * read in the order of the ids; whole cells and value cuts are read in file order, and their
 * results are put back by index or slot. Each record read is checked to hold the id that was asked
 * for, since the index and the file are separate sources. A value cut is checked entirely against
 * the record heads before its buffer is allocated.
 */
#include "storage/bulk_read.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/half.hpp"
#include "core/page_buffer.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

namespace {

// Enough for the fixed part and a typical key in one read.
constexpr std::size_t FIRST_READ = 4096;
// Records closer than this are fetched in one read even with other records between them.
constexpr std::uint64_t MAX_RUN_GAP = 1u << 20;

// Keeps the file of the segment last used open, so a run of cells in one segment costs one open.
class SegmentReader {
public:
    SegmentReader(Env& env, std::shared_ptr<const SegmentStore::SegmentList> segments)
        : env_(env), segments_(std::move(segments)) {}

    // The segment of a location, or null when the snapshot has none with that id.
    const Segment* segment(std::uint32_t id) const {
        // A linear scan by id. The pointer returned points into the list that segments_ shares, so
        // it stays valid as long as this reader lives.
        for (const Segment& s : *segments_)
            if (s.id == id) return &s;
        return nullptr;
    }

    File& file(const Segment& seg) {
        // Testing file_ first makes the initial open_id_ of 0 harmless, even for a segment whose
        // id is 0. Alternating between two segments reopens a file on each call, which is why the
        // bulk readers sort by segment.
        if (!file_ || open_id_ != seg.id) {
            // File::open runs before emplace touches the old file, so a failed open leaves file_
            // and open_id_ still matching each other. After a successful switch, references
            // returned earlier for the other segment refer to the new file.
            file_.emplace(File::open(env_, seg.path, File::Mode::Read));
            open_id_ = seg.id;
        }
        return *file_;
    }

private:
    Env& env_;
    // Shared ownership keeps the snapshot alive for every Segment pointer handed out by segment().
    std::shared_ptr<const SegmentStore::SegmentList> segments_;
    std::optional<File> file_;
    std::uint32_t open_id_ = 0;
};

// A record's index entry paired with its segment. seg points into the list held by the
// SegmentReader, so a Located must not outlive that reader.
struct Located {
    CellLocation loc;
    const Segment* seg = nullptr;
};

// Gives one entry per id, in the same order, empty where the index has no location or the list has
// no such segment. The caller owns the reader in the optional; reader_out merely points into it,
// so the optional must stay in place while either is used.
std::vector<std::optional<Located>> locate_all(const SegmentStore& pool, std::span<const CellId> ids,
                                               SegmentReader*& reader_out,
                                               std::optional<SegmentReader>& reader) {
    // Index first, then the segment list: writers publish the list before the index, so every
    // location found has its segment in the list taken afterwards.
    std::vector<std::optional<CellLocation>> locs;
    locs.reserve(ids.size());
    for (CellId id : ids) locs.push_back(pool.locate(id));
    reader.emplace(pool.env(), pool.segments());
    reader_out = &*reader;
    std::vector<std::optional<Located>> out;
    out.reserve(ids.size());
    for (const auto& l : locs) {
        if (!l) {
            out.emplace_back();
            continue;
        }
        const Segment* seg = reader->segment(l->segment_id);
        if (!seg) {
            out.emplace_back();
            continue;
        }
        out.push_back(Located{*l, seg});
    }
    return out;
}

// Reads `want` bytes from the record's start and decodes the fixed part. On return buf holds
// exactly the bytes that were read, beginning at the record's first byte, and key_from continues
// from there. `want` has to cover the fixed part of the segment's version, or the length test
// below fails.
cell_record::Head read_head(SegmentReader& reader, const Located& at, CellId expected, std::vector<std::byte>& buf,
                            std::size_t want) {
    File& f = reader.file(*at.seg);
    buf.resize(want);
    // A read near the end of the file may come back short, which is fine as long as the fixed part
    // is complete. With a `want` of 4096, a 600-byte record at the end of the file gives 600
    // bytes.
    const std::size_t got = f.read_at(at.loc.offset, buf);
    buf.resize(got);
    const std::size_t fixed = at.seg->version >= 2 ? cell_record::FIXED_V2 : cell_record::FIXED_V1;
    if (got < fixed) throw Error::unexpected_eof();
    cell_record::Head h = cell_record::decode_head(buf, at.seg->version);
    // A well-formed record can still be the wrong one if the index points elsewhere, so the id is
    // compared before anything from the head is used.
    if (h.cell.id != expected)
        throw Error::invalid_data("record at offset " + std::to_string(at.loc.offset) + " in " +
                                  at.seg->path.string() + " holds cell " + std::to_string(h.cell.id) + ", not " +
                                  std::to_string(expected));
    return h;
}

// These overloads let read_records check the id of either decoded form without knowing which one
// it has.
const Cell& cell_of(const Cell& c) { return c; }
const Cell& cell_of(const cell_record::StoredCell& c) { return c.cell; }

CellMeta meta_of(const cell_record::Head& h, const Located& at) {
    const Cell& c = h.cell;
    // Aggregate initialisation by position: the order must follow the fields of CellMeta. The last
    // two are not fields of the cell itself but the segment from the index entry and the record's
    // total size.
    return {c.id,         c.owner,  c.layer, c.pack_id,         c.view_marker, c.created_ns,
            c.importance, c.reserved, c.tier, at.loc.segment_id, h.total};
}

std::vector<float> key_from(SegmentReader& reader, const Located& at, CellId id, std::vector<std::byte>& buf) {
    cell_record::Head h = read_head(reader, at, id, buf, FIRST_READ);
    const std::uint64_t end = h.key_end();
    // Without this bound, a damaged key length would make the read below run on into the records
    // that follow.
    if (end > h.total) throw Error::invalid_data("cell record of " + std::to_string(h.total) + " bytes ends inside its key");
    // Only the missing tail is fetched. If the key ends at byte 6000 and the first read gave 4096,
    // the second read takes 1904 bytes from the record's offset plus 4096.
    if (end > buf.size()) {
        File& f = reader.file(*at.seg);
        // Checked before the resize, so that a length reaching past the file raises an error
        // instead of a large allocation.
        if (at.loc.offset + end > f.size()) throw Error::unexpected_eof();
        const std::size_t have = buf.size();
        buf.resize(static_cast<std::size_t>(end));
        f.read_exact_at(at.loc.offset + have, std::span(buf).subspan(have));
    }
    return cell_record::decode_key(buf, h);
}

}  // namespace

std::vector<CellMeta> read_cell_meta(const SegmentStore& pool, std::span<const CellId> ids, bool skip_unreadable) {
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);
    std::vector<CellMeta> out;
    out.reserve(ids.size());
    std::vector<std::byte> buf;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // With skip_unreadable the result can be shorter than ids, so entries have to be matched
        // by their id field and not by position.
        if (!located[i]) {
            if (skip_unreadable) continue;
            throw Error::cell_not_found(ids[i]);
        }
        // Only Error counts as unreadable here; other exceptions, such as a failed allocation,
        // leave the call even with skip_unreadable.
        try {
            const std::size_t fixed = located[i]->seg->version >= 2 ? cell_record::FIXED_V2 : cell_record::FIXED_V1;
            out.push_back(meta_of(read_head(*reader, *located[i], ids[i], buf, fixed), *located[i]));
        } catch (const Error&) {
            if (!skip_unreadable) throw;
        }
    }
    return out;
}

void for_each_key(const SegmentStore& pool, std::span<const CellId> ids,
                  const std::function<void(std::size_t, std::vector<float>&&)>& fn) {
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);
    std::vector<std::byte> buf;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A missing cell is noticed only when its turn comes, so fn has already run for the ids
        // before it.
        if (!located[i]) throw Error::cell_not_found(ids[i]);
        fn(i, key_from(*reader, *located[i], ids[i], buf));
    }
}

std::vector<float> read_key(const SegmentStore& pool, CellId id) {
    std::vector<float> key;
    for_each_key(pool, std::span<const CellId>(&id, 1), [&](std::size_t, std::vector<float>&& k) { key = std::move(k); });
    return key;
}

namespace {

// The indices of the located records (those the pool holds), segment by segment in file order.
template <typename Located>
std::vector<std::size_t> in_file_order(const Located& located) {
    // An id given twice yields two indices with the same location; both are kept, so each position
    // of the output gets its own result.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < located.size(); ++i)
        if (located[i]) order.push_back(i);
    // The result holds indices into `located`, not records, which lets callers visit the file
    // front to back and still store under the original position.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& la = located[a]->loc;
        const auto& lb = located[b]->loc;
        return la.segment_id != lb.segment_id ? la.segment_id < lb.segment_id : la.offset < lb.offset;
    });
    return order;
}

// Hands decode(record, version) every record of `ids` that the pool holds, visiting them segment
// by segment in file order, in runs of nearby records; out[i] gets the result for ids[i].
template <typename T, typename Decode>
std::vector<std::optional<T>> read_records(const SegmentStore& pool, std::span<const CellId> ids, Decode decode) {
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);
    // Ids that were not located are absent from `order`, so their entries simply stay empty.
    std::vector<std::optional<T>> out(ids.size());

    const std::vector<std::size_t> order = in_file_order(located);
    std::vector<std::byte> buf;
    std::size_t r = 0;
    while (r < order.size()) {
        const Segment& seg = *located[order[r]]->seg;
        std::size_t end = r + 1;
        // The gap is measured between the starts of neighbouring records, not across the whole
        // run. Starts at 0, 600 KiB and 1500 KiB form one run, as the steps are 600 and 900 KiB,
        // while a step of 1100 KiB would begin a new one. Comparing segment pointers is enough
        // because all of them come from the same list.
        while (end < order.size() && located[order[end]]->seg == &seg &&
               located[order[end]]->loc.offset - located[order[end - 1]]->loc.offset <= MAX_RUN_GAP)
            ++end;
        File& f = reader->file(seg);
        const std::uint64_t first = located[order[r]]->loc.offset;
        const std::uint64_t last = located[order[end - 1]]->loc.offset;
        // The last record's length decides how far the run reaches; check it against the file
        // before sizing a buffer by it.
        std::byte len_bytes[4];
        // The index gives only starts, so the length field of the last record is read on its own
        // first. With a first start of 1000, a last start of 5000 and a last size of 300, the run
        // ends at 5300 and takes 4300 bytes.
        f.read_exact_at(last, len_bytes);
        const std::uint64_t last_total = cell_record::LEN_FIELD + load_le<std::uint32_t>(len_bytes);
        const std::uint64_t span_end = last + last_total;
        if (span_end > f.size()) throw Error::unexpected_eof();
        buf.resize(static_cast<std::size_t>(span_end - first));
        f.read_exact_at(first, buf);
        for (std::size_t j = r; j < end; ++j) {
            const std::size_t i = order[j];
            const std::uint64_t off = located[i]->loc.offset - first;
            // The span begins at this record but goes on to the end of the run, so it can include
            // later records as well.
            T c = decode(std::span<const std::byte>(buf).subspan(static_cast<std::size_t>(off)), seg.version);
            const CellId got = cell_of(c).id;
            if (got != ids[i])
                throw Error::invalid_data("record at offset " + std::to_string(located[i]->loc.offset) + " in " +
                                          seg.path.string() + " holds cell " + std::to_string(got) + ", not " +
                                          std::to_string(ids[i]));
            // Written to the position of the id, not of the visit, which restores the caller's
            // order.
            out[i] = std::move(c);
        }
        r = end;
    }
    return out;
}

}  // namespace

std::vector<std::optional<Cell>> read_cells(const SegmentStore& pool, std::span<const CellId> ids) {
    return read_records<Cell>(pool, ids, cell_record::decode);
}

std::vector<std::optional<cell_record::StoredCell>> read_stored_cells(const SegmentStore& pool,
                                                                      std::span<const CellId> ids) {
    return read_records<cell_record::StoredCell>(pool, ids, cell_record::decode_stored);
}

}  // namespace kvl

namespace kvl {

namespace {

// Elements widened or narrowed per positioned read: the scratch stays in the cache.
constexpr std::size_t CONVERT_CHUNK = 32 * 1024;
constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};

std::string range_text(std::size_t i, const ElementRange& r) {
    return "range " + std::to_string(i) + " (" + std::to_string(r.start) + ", " + std::to_string(r.count) + ")";
}

std::string number_text(float x) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

// A layer cell waiting to be cut. `at` points into the located vector, which must stay unchanged
// while payloads exist. `slot` is 0 until the layers have been sorted.
struct Payload {
    std::size_t index = 0;  // into ids
    const Located* at = nullptr;
    cell_record::Head head;
    cell_record::ValueSpan span;
    std::size_t slot = 0;  // its place among the cuts
};

// Narrows `in` to half bits at `out`; a finite value that half precision cannot hold is refused
// (`first` is the index of in[0] within the payload).
void narrow_into(std::span<const float> in, std::byte* out, std::uint64_t first, LayerIndex layer) {
    // The converter reports a position within `in`, and a value below in.size() means an overflow
    // was found. Adding `first` makes it an index into the payload: position 5 of a chunk that
    // starts at 32768 is reported as 32773.
    const HalfNarrowing n = floats_to_half_bytes(in, out);
    if (n.first_overflow < in.size())
        throw Error::bad_value("value " + number_text(in[n.first_overflow]) + " at index " +
                               std::to_string(first + n.first_overflow) + " of layer " + std::to_string(layer) +
                               " is beyond half precision's range (65504); read it as float32");
}

// Ranges with the adjacent ones joined: what is read in one go (the cut is contiguous anyway).
std::vector<ElementRange> joined(std::span<const ElementRange> ranges) {
    // Relies on ascending ranges without overlap, as cut_request_problem demands. (0, 4), (4, 4),
    // (10, 2) become (0, 8), (10, 2): two reads instead of three, with the same output bytes.
    std::vector<ElementRange> out;
    for (const ElementRange& r : ranges) {
        if (!out.empty() && out.back().start + out.back().count == r.start)
            out.back().count += r.count;
        else
            out.push_back(r);
    }
    return out;
}

// Writes the ranges back to back from `out`, which must have room for all their elements in the
// requested type. The caller must have checked the ranges against the payload's element count,
// because nothing here does so again.
void cut_payload(SegmentReader& reader, const Payload& p, std::span<const ElementRange> ranges, CutType type,
                 std::byte* out, std::vector<std::byte>& buf) {
    const cell_record::Head& h = p.head;
    File& f = reader.file(*p.at->seg);
    const std::uint64_t rec = p.at->loc.offset;
    // Ahead of both paths, so neither sizes a buffer nor reads by a record length that the file
    // cannot hold.
    if (rec + h.total > f.size()) throw Error::unexpected_eof();
    const std::size_t out_width = cut_width(type);
    const bool plain = h.codec == Codec::None && h.value_precision != ValuePrecision::Q4;
    if (!plain) {
        // Compressed or 4-bit: the whole value decoded, then cut.
        buf.resize(static_cast<std::size_t>(h.total));
        f.read_exact_at(rec, buf);
        const std::vector<float> values = cell_record::decode_value(buf, h);
        for (const ElementRange& r : ranges) {
            // Stored elements cannot be addressed by offset in these forms, so the ranges index
            // the decoded floats instead. They are not joined, since joining would save no read.
            const std::span<const float> part(values.data() + r.start, static_cast<std::size_t>(r.count));
            if (type == CutType::F32)
                std::memcpy(out, part.data(), part.size_bytes());
            else
                narrow_into(part, out, r.start, h.cell.layer);
            out += part.size() * out_width;
        }
        return;
    }
    const bool half = h.value_precision == ValuePrecision::F16;
    const std::size_t width = half ? 2 : 4;
    // Offsets below are computed as element index times width, which holds only if the value is a
    // bare array of that width. For example, 1000 half values must occupy exactly 2000 bytes and
    // have no group scales.
    if (h.value_scales != 0 || p.span.length != std::uint64_t{h.value_elems} * width)
        throw Error::invalid_data("value data of " + std::to_string(p.span.length) + " bytes and " +
                                  std::to_string(h.value_scales) + " group scales does not match " +
                                  std::to_string(h.value_elems) + " values of " + std::to_string(width) + " bytes");
    const std::uint64_t values_at = rec + p.span.offset;
    thread_local std::vector<std::uint32_t> scratch;  // halves or floats, 4-byte aligned either way
    for (const ElementRange& r : joined(ranges)) {
        // For half values, a range starting at element 100 begins 200 bytes after values_at.
        const std::uint64_t at = values_at + r.start * width;
        const std::size_t n = static_cast<std::size_t>(r.count);
        if (width == out_width) {
            // Stored as asked: the bytes go straight into the cut.
            f.read_exact_at(at, std::span<std::byte>(out, n * width));
            out += n * width;
            continue;
        }
        scratch.resize(CONVERT_CHUNK);
        // A range of 70000 elements is converted in steps of 32768, 32768 and 4464.
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(CONVERT_CHUNK, n - done);
            std::byte* raw = reinterpret_cast<std::byte*>(scratch.data());
            f.read_exact_at(at + done * width, std::span<std::byte>(raw, k * width));
            // The widths differ at this point, so stored halves are being widened to float32, or
            // stored floats narrowed to half.
            if (half) {
                halves_to_floats_streaming(std::span<const Half>(reinterpret_cast<const Half*>(raw), k),
                                           std::span<float>(reinterpret_cast<float*>(out), k));
            } else {
                narrow_into(std::span<const float>(reinterpret_cast<const float*>(raw), k), out, r.start + done,
                            h.cell.layer);
            }
            out += k * out_width;
            done += k;
        }
    }
}

}  // namespace

// Reports the first problem met, list by list. The other functions count on what it establishes:
// at least one list, no empty range, no sum of start and count that wraps, and ascending order.
std::optional<std::string> cut_request_problem(const CutRequest& req) {
    if (req.ranges.empty()) return std::string(req.per_payload ? "no range lists given" : "no ranges given");
    if (!req.per_payload && req.ranges.size() != 1) return std::string("one list of ranges expected for every payload");
    for (std::size_t l = 0; l < req.ranges.size(); ++l) {
        const std::vector<ElementRange>& list = req.ranges[l];
        const std::string where = req.per_payload ? "payload " + std::to_string(l) + ": " : "";
        if (list.empty()) return where + "no ranges given";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ElementRange& r = list[i];
            if (r.count == 0) return where + range_text(i, r) + " holds no elements";
            // Compared by subtraction because the sum itself could wrap. It precedes the order
            // test, so the previous range's end, computed there, is already known not to wrap.
            if (r.count > U64_MAX - r.start) return where + range_text(i, r) + " ends past 2**64";
            // A start equal to the previous end is allowed: after (0, 4), the range (4, 2) passes
            // and (3, 2) is refused.
            if (i > 0 && r.start < list[i - 1].start + list[i - 1].count)
                return where + range_text(i, r) + " starts before the end of range " + std::to_string(i - 1) +
                       " (" + std::to_string(list[i - 1].start + list[i - 1].count) +
                       "): ranges must be ascending and must not overlap";
        }
    }
    return std::nullopt;
}

std::vector<ValueCut> read_value_cuts(const SegmentStore& pool, std::span<const CellId> ids, const CutRequest& req) {
    // Comes first because the code below indexes req.ranges and adds start to count without
    // further tests.
    if (auto problem = cut_request_problem(req)) throw Error::bad_value(*problem);
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);

    // Heads in file order.
    const std::vector<std::size_t> order = in_file_order(located);
    std::vector<Payload> payloads;
    std::vector<std::byte> buf;
    for (std::size_t i : order) {
        const std::size_t fixed = located[i]->seg->version >= 2 ? cell_record::FIXED_V2 : cell_record::FIXED_V1;
        cell_record::Head h = read_head(*reader, *located[i], ids[i], buf, fixed);
        if (h.cell.layer == KEY_ONLY_LAYER) continue;
        // Taken while h is still whole, as the next line moves it into the payload.
        const cell_record::ValueSpan span = cell_record::value_span(h);
        payloads.push_back({i, &*located[i], std::move(h), span, 0});
    }

    // Their places among the cuts: by layer, equal layers in the order of ids.
    std::vector<std::size_t> by_layer(payloads.size());
    for (std::size_t j = 0; j < by_layer.size(); ++j) by_layer[j] = j;
    std::sort(by_layer.begin(), by_layer.end(), [&](std::size_t a, std::size_t b) {
        const Payload& pa = payloads[a];
        const Payload& pb = payloads[b];
        return pa.head.cell.layer != pb.head.cell.layer ? pa.head.cell.layer < pb.head.cell.layer
                                                        : pa.index < pb.index;
    });
    // Can be checked only now, because missing cells and key-only cells do not count as payloads.
    if (req.per_payload && req.ranges.size() != payloads.size())
        throw Error::bad_value(std::to_string(req.ranges.size()) + " range lists for the pack's " +
                               std::to_string(payloads.size()) + " payloads");
    auto ranges_of = [&](std::size_t slot) -> const std::vector<ElementRange>& {
        return req.ranges[req.per_payload ? slot : 0];
    };

    // Every range against its payload before anything is read or allocated.
    std::vector<ValueCut> cuts(payloads.size());
    for (std::size_t slot = 0; slot < by_layer.size(); ++slot) {
        Payload& p = payloads[by_layer[slot]];
        p.slot = slot;
        const std::vector<ElementRange>& list = ranges_of(slot);
        std::size_t elems = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The end is exclusive, so with 1000 values (990, 10) fits and (990, 11) is refused.
            if (list[i].start + list[i].count > p.head.value_elems)
                throw Error::bad_value(range_text(i, list[i]) + " runs past the " +
                                       std::to_string(p.head.value_elems) + " values of payload " +
                                       std::to_string(slot) + " (layer " + std::to_string(p.head.cell.layer) + ")");
            elems += static_cast<std::size_t>(list[i].count);
        }
        cuts[slot].cell = p.head.cell.id;
        cuts[slot].layer = p.head.cell.layer;
        cuts[slot].elems = elems;
        cuts[slot].payload_elems = p.head.value_elems;
    }

    // One buffer for every cut, not zeroed (every byte is written below): a large one comes in
    // huge pages, and from the pool of released ones (core/page_buffer), which one buffer per
    // payload (1.5 MB for a 2,048-token cache of 3 heads of 64) would never reach; those fault
    // in each 4 KiB page on every load.
    const std::size_t width = cut_width(req.type);
    std::size_t bytes = 0;
    for (const ValueCut& c : cuts) bytes += c.elems * width;
    const std::shared_ptr<std::byte[]> buffer = allocate_buffer(bytes);
    // Places follow slot order and are fixed before any value is read. Float32 cuts of 10 and 6
    // elements start at bytes 0 and 40 of a 64-byte buffer.
    std::size_t at = 0;
    for (ValueCut& c : cuts) {
        c.buffer = buffer;
        c.data = buffer.get() + at;
        at += c.elems * width;
    }

    // Goes through payloads in file order, so a segment is opened once and read forwards, while
    // p.slot leads to the right destination. If one payload fails, the exception discards all the
    // cuts, and no partly filled result reaches the caller.
    for (const Payload& p : payloads) cut_payload(*reader, p, ranges_of(p.slot), req.type, cuts[p.slot].data, buf);
    return cuts;
}

}  // namespace kvl
