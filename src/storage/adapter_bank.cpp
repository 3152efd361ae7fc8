#include "storage/adapter_bank.hpp"

#include <limits>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace sf = adapter_format;

void AdapterEntry::check_invariant() const {
    const std::uint64_t expected = std::uint64_t{rank} * d_model;
    auto complain = [&](const char* name, std::size_t len) {
        throw Error::invalid_argument(std::string(name) + " length " + std::to_string(len) + " does not match rank(" +
                                      std::to_string(rank) + ") \u00d7 d_model(" + std::to_string(d_model) + ")");
    };
    if (lora_a.size() != expected) complain("lora_a", lora_a.size());
    if (lora_b.size() != expected) complain("lora_b", lora_b.size());
}

std::optional<std::string> adapter_length_problem(std::uint64_t len_a, std::uint64_t len_b,
                                                  std::uint32_t rank, std::uint32_t d_model) {
    const std::uint64_t expected = std::uint64_t{rank} * d_model;
    auto text = [&](const char* name, std::uint64_t len) {
        return std::string(name) + " length " + std::to_string(len) + " != rank(" + std::to_string(rank) +
               ") * d_model(" + std::to_string(d_model) + ") = " + std::to_string(expected);
    };
    if (len_a != expected) return text("lora_a", len_a);
    if (len_b != expected) return text("lora_b", len_b);
    return std::nullopt;
}

namespace {

struct RecordHeader {
    std::uint32_t record_len;
    std::uint64_t id;
    OwnerId owner;
    std::uint32_t rank;
    std::uint32_t d_model;
    Half scale;
    std::uint64_t last_used;
    float quality;
};

RecordHeader decode_header(const std::byte* p) {
    return {load_le<std::uint32_t>(p), load_le<std::uint64_t>(p + sf::kIdOffset),
            load_le<std::uint64_t>(p + sf::kOwnerOffset), load_le<std::uint32_t>(p + sf::kRankOffset),
            load_le<std::uint32_t>(p + sf::kDModelOffset), load_le<Half>(p + sf::kScaleOffset),
            load_le<std::uint64_t>(p + sf::kLastUsedOffset), load_le<float>(p + sf::kQualityOffset)};
}

// A record is well formed when its length is exactly what its rank and d_model call for; only
// such records are indexed, so a load never sizes a buffer from a count the file contradicts.
bool well_formed(const RecordHeader& h) {
    if (h.record_len < sf::kFixedAfterLen) return false;
    const unsigned __int128 values = static_cast<unsigned __int128>(h.rank) * h.d_model;
    return static_cast<unsigned __int128>(h.record_len) == sf::kFixedAfterLen + 4 * values;
}

// A frame is the length field and the bytes it counts. Every frame is valid framing: one whose
// fields disagree with its length is skipped by the scan, not a reason to stop.
std::optional<std::uint64_t> adapter_frame_length(std::span<const std::byte> head) {
    return sf::kLenField + std::uint64_t{load_le<std::uint32_t>(head.data())};
}

constexpr RecordLog::Framing kFraming{sf::kLenField, &adapter_frame_length};

}  // namespace

AdapterBank::AdapterBank(Env& env, std::filesystem::path path) : log_(env, std::move(path), kFraming, RecordLog::OnMissing::Fail) {}

AdapterBank AdapterBank::open(Env& env, const std::filesystem::path& dir) {
    AdapterBank bank(env, dir / sf::kFileName);
    bank.log_.create();
    // Only the fixed fields are read here; load_for_owner reads the matrices. A read failure is
    // the open's Io error: a bank missing the adapters behind it would look whole.
    bank.log_.replay(
        [&](const RecordLog::Record& r) {
            if (r.bytes.size() < sf::kHeaderSize) return;  // too short for the fixed fields
            const RecordHeader h = decode_header(r.bytes.data());
            if (well_formed(h)) bank.index_.push_back({h.id, h.owner, r.offset});
        },
        {.visit_prefix = sf::kHeaderSize});
    return bank;
}

void AdapterBank::store(const AdapterEntry& e) {
    e.check_invariant();
    const std::uint64_t n_values = e.lora_a.size() + e.lora_b.size();
    if (n_values > (std::numeric_limits<std::uint32_t>::max() - sf::kFixedAfterLen) / 2) {
        throw Error::io(IoKind::InvalidInput, "record too large");
    }
    const auto record_len = static_cast<std::uint32_t>(sf::kFixedAfterLen + 2 * n_values);

    std::vector<std::byte> buf;
    buf.reserve(sf::kLenField + record_len);
    ByteWriter w(buf);
    w.put(record_len);
    w.put(e.id);
    w.put(e.owner);
    w.put(e.rank);
    w.put(e.d_model);
    w.put(e.scale);
    w.put(e.last_used);
    w.put(e.quality);
    w.put_bytes(e.lora_a.data(), e.lora_a.size() * sizeof(Half));
    w.put_bytes(e.lora_b.data(), e.lora_b.size() * sizeof(Half));

    // The log cuts a torn tail first, so the record does not land behind bytes that would
    // swallow it on the next scan.
    const std::uint64_t at = log_.append(buf);
    // Only a synced record is indexed.
    index_.push_back({e.id, e.owner, at});
}

std::vector<AdapterEntry> AdapterBank::load_for_owner(OwnerId owner) const {
    std::vector<AdapterEntry> out;
    std::optional<File> f;
    std::uint64_t size = 0;
    for (const IndexEntry& ix : index_) {
        if (ix.owner != owner) continue;
        if (!f) {
            f = File::open(log_.env(), path(), File::Mode::Read);
            size = f->size();
        }
        std::byte hb[sf::kHeaderSize];
        f->read_exact_at(ix.offset, hb);
        const RecordHeader h = decode_header(hb);
        // The file may have been replaced since it was scanned: check every count against the
        // record's own length and the bytes that remain before sizing a buffer from it.
        if (!well_formed(h) || ix.offset + sf::kLenField + h.record_len > size) {
            throw Error::invalid_data("malformed adapter record at offset " + std::to_string(ix.offset) + " in " +
                                      path().string());
        }
        const std::size_t n = static_cast<std::size_t>(std::uint64_t{h.rank} * h.d_model);
        AdapterEntry e;
        e.id = h.id;
        e.owner = h.owner;
        e.rank = h.rank;
        e.d_model = h.d_model;
        e.scale = h.scale;
        e.last_used = h.last_used;
        e.quality = h.quality;
        e.lora_a.resize(n);
        e.lora_b.resize(n);
        const std::uint64_t data_at = ix.offset + sf::kHeaderSize;
        f->read_exact_at(data_at, std::as_writable_bytes(std::span(e.lora_a)));
        f->read_exact_at(data_at + n * sizeof(Half), std::as_writable_bytes(std::span(e.lora_b)));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace kvl
