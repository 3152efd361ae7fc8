/*
 * Looks cells up by id in a segment store and reads back their metadata, their keys or whole
 * records. Each read first resolves its ids to locations against one snapshot of the segment list,
 * then goes through a reader that holds that snapshot and one open file. Metadata and keys are
 * read record by record in the caller's order, while whole records are sorted by position and
 * fetched in runs, with results put back in the caller's order. On each path the id found in the
 * record is compared with the id asked for before anything is returned.
 */
#include "storage/bulk_read.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/error.hpp"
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
        // The returned pointer refers into the list that segments_ shares ownership of, so it
        // stays usable as long as this reader lives.
        for (const Segment& s : *segments_)
            if (s.id == id) return &s;
        return nullptr;
    }

    File& file(const Segment& seg) {
        // file_ is tested first because open_id_ starts at 0, which alone could match a segment
        // with id 0. Switching segments destroys the previous File, so a reference returned
        // earlier must not be used after a call for another segment.
        if (!file_ || open_id_ != seg.id) {
            file_.emplace(File::open(env_, seg.path, File::Mode::Read));
            open_id_ = seg.id;
        }
        return *file_;
    }

private:
    Env& env_;
    std::shared_ptr<const SegmentStore::SegmentList> segments_;
    std::optional<File> file_;
    std::uint32_t open_id_ = 0;
};

// A resolved id. seg points into the snapshot held by the SegmentReader, so a Located must not
// outlive that reader.
struct Located {
    CellLocation loc;
    const Segment* seg = nullptr;
};

// Gives one slot per id, in the order of ids, so callers can pair located[i] with ids[i]. A slot
// is empty when the index has no location or the snapshot lacks its segment. The reader is built
// in the caller's optional because the returned segment pointers depend on it.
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

cell_record::Head read_head(SegmentReader& reader, const Located& at, CellId expected, std::vector<std::byte>& buf,
                            std::size_t want) {
    File& f = reader.file(*at.seg);
    buf.resize(want);
    const std::size_t got = f.read_at(at.loc.offset, buf);
    // A read near the end of the file may return less than want. Shrinking buf to what arrived
    // lets key_from tell from buf.size() how much of the record it already has.
    buf.resize(got);
    const std::size_t fixed = at.seg->version >= 2 ? cell_record::FIXED_V2 : cell_record::FIXED_V1;
    if (got < fixed) throw Error::unexpected_eof();
    cell_record::Head h = cell_record::decode_head(buf, at.seg->version);
    if (h.cell.id != expected)
        throw Error::invalid_data("record at offset " + std::to_string(at.loc.offset) + " in " +
                                  at.seg->path.string() + " holds cell " + std::to_string(h.cell.id) + ", not " +
                                  std::to_string(expected));
    return h;
}

// These overloads let read_records check the id of either result type with the same code.
const Cell& cell_of(const Cell& c) { return c; }
const Cell& cell_of(const cell_record::StoredCell& c) { return c.cell; }

CellMeta meta_of(const cell_record::Head& h, const Located& at) {
    const Cell& c = h.cell;
    return {c.id,         c.owner,  c.layer, c.pack_id,         c.view_marker, c.created_ns,
            c.importance, c.reserved, c.tier, at.loc.segment_id, h.total};
}

// Reads the key without the rest of the record, in one read when it fits. With key_end() at 6000
// and 4096 bytes already in buf, the second read fetches the remaining 1904 bytes from offset +
// 4096.
std::vector<float> key_from(SegmentReader& reader, const Located& at, CellId id, std::vector<std::byte>& buf) {
    cell_record::Head h = read_head(reader, at, id, buf, FIRST_READ);
    const std::uint64_t end = h.key_end();
    if (end > h.total) throw Error::invalid_data("cell record of " + std::to_string(h.total) + " bytes ends inside its key");
    if (end > buf.size()) {
        File& f = reader.file(*at.seg);
        // Checked before the resize, so a corrupt length cannot make buf grow past what the file
        // could fill.
        if (at.loc.offset + end > f.size()) throw Error::unexpected_eof();
        const std::size_t have = buf.size();
        buf.resize(static_cast<std::size_t>(end));
        f.read_exact_at(at.loc.offset + have, std::span(buf).subspan(have));
    }
    return cell_record::decode_key(buf, h);
}

}  // namespace

// With skip_unreadable, missing cells and those whose read throws an Error are left out, so the
// result can be shorter than ids and must be matched by cell id, not by position. Without it, the
// first such cell ends the call with an exception.
std::vector<CellMeta> read_cell_meta(const SegmentStore& pool, std::span<const CellId> ids, bool skip_unreadable) {
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);
    std::vector<CellMeta> out;
    out.reserve(ids.size());
    std::vector<std::byte> buf;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!located[i]) {
            if (skip_unreadable) continue;
            throw Error::cell_not_found(ids[i]);
        }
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
        // Ids are handled one at a time, so fn may already have received earlier keys when a later
        // id throws.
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

// Hands decode(record, version) every record of `ids` that the pool holds, visiting them segment
// by segment in file order, in runs of nearby records; out[i] gets the result for ids[i].
template <typename T, typename Decode>
std::vector<std::optional<T>> read_records(const SegmentStore& pool, std::span<const CellId> ids, Decode decode) {
    SegmentReader* reader = nullptr;
    std::optional<SegmentReader> holder;
    auto located = locate_all(pool, ids, reader, holder);
    std::vector<std::optional<T>> out(ids.size());

    std::vector<std::size_t> order;
    // Ids that were not located are left out here and keep their empty slot in out; unlike in
    // for_each_key, they are not an error.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (located[i]) order.push_back(i);
    // Ascending offsets within a segment keep the unsigned subtraction in the run test from
    // wrapping, and make the run's last entry the one furthest into the file. A repeated id sorts
    // next to itself with a gap of 0, and each occurrence fills its own slot.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& la = located[a]->loc;
        const auto& lb = located[b]->loc;
        return la.segment_id != lb.segment_id ? la.segment_id < lb.segment_id : la.offset < lb.offset;
    });
    std::vector<std::byte> buf;
    std::size_t r = 0;
    while (r < order.size()) {
        const Segment& seg = *located[order[r]]->seg;
        std::size_t end = r + 1;
        // The gap is measured between the starts of neighbouring records and limits each step, not
        // the whole run: offsets 0, 600000 and 1500000 form one run, since the steps are 600000
        // and 900000.
        while (end < order.size() && located[order[end]]->seg == &seg &&
               located[order[end]]->loc.offset - located[order[end - 1]]->loc.offset <= MAX_RUN_GAP)
            ++end;
        File& f = reader->file(seg);
        const std::uint64_t first = located[order[r]]->loc.offset;
        const std::uint64_t last = located[order[end - 1]]->loc.offset;
        // The last record's length decides how far the run reaches; check it against the file
        // before sizing a buffer by it.
        std::byte len_bytes[4];
        f.read_exact_at(last, len_bytes);
        // The stored length does not count its own field, hence the addition. With first at 1000,
        // last at 5000 and last_total 300, the run ends at 5300 and buf takes 4300 bytes.
        const std::uint64_t last_total = cell_record::LEN_FIELD + load_le<std::uint32_t>(len_bytes);
        const std::uint64_t span_end = last + last_total;
        if (span_end > f.size()) throw Error::unexpected_eof();
        buf.resize(static_cast<std::size_t>(span_end - first));
        f.read_exact_at(first, buf);
        for (std::size_t j = r; j < end; ++j) {
            const std::size_t i = order[j];
            const std::uint64_t off = located[i]->loc.offset - first;
            // The span begins at this record but reaches to the end of the run, so it can also
            // contain the records after it.
            T c = decode(std::span<const std::byte>(buf).subspan(static_cast<std::size_t>(off)), seg.version);
            const CellId got = cell_of(c).id;
            if (got != ids[i])
                throw Error::invalid_data("record at offset " + std::to_string(located[i]->loc.offset) + " in " +
                                          seg.path.string() + " holds cell " + std::to_string(got) + ", not " +
                                          std::to_string(ids[i]));
            out[i] = std::move(c);
        }
        r = end;
    }
    return out;
}

}  // namespace

// The result has one slot per id, empty where the id was not located. A failed read or a
// mismatched id throws and discards the whole result.
std::vector<std::optional<Cell>> read_cells(const SegmentStore& pool, std::span<const CellId> ids) {
    return read_records<Cell>(pool, ids, cell_record::decode);
}

std::vector<std::optional<cell_record::StoredCell>> read_stored_cells(const SegmentStore& pool,
                                                                      std::span<const CellId> ids) {
    return read_records<cell_record::StoredCell>(pool, ids, cell_record::decode_stored);
}

}  // namespace kvl
