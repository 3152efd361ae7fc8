#include "storage/deletion_log.hpp"

#include "core/bytes.hpp"

namespace kvl {

namespace df = deletion_log_format;

namespace {

std::optional<std::uint64_t> id_record_length(std::span<const std::byte>) { return df::kRecordSize; }

constexpr RecordLog::Framing kFraming{df::kRecordSize, &id_record_length};

}  // namespace

DeletionLog::DeletionLog(Env& env, std::filesystem::path path) : log_(env, std::move(path), kFraming, RecordLog::OnMissing::Create) {}

DeletionLog DeletionLog::open(Env& env, const std::filesystem::path& dir) {
    DeletionLog log(env, dir / df::kFileName);
    log.reload();
    return log;
}

void DeletionLog::append(PackId id) {
    std::byte rec[df::kRecordSize];
    std::memcpy(rec, &id, sizeof id);
    // The log cuts a fragment of an id left by a crash before writing: appending behind it would
    // shift every later id off the 8-byte grid.
    log_.append(rec);
    ids_.insert(id);  // only once the id is on stable storage
}

std::uint64_t DeletionLog::append_batch(const std::vector<PackId>& ids) {
    if (ids.empty()) return log_.valid_end();
    std::vector<std::byte> recs;
    recs.reserve(ids.size() * df::kRecordSize);
    ByteWriter w(recs);
    for (PackId id : ids) w.put<std::uint64_t>(id);
    const std::uint64_t offset = log_.append(recs);
    ids_.insert(ids.begin(), ids.end());
    return offset;
}

void DeletionLog::retract(std::uint64_t offset, const std::vector<PackId>& ids) noexcept {
    if (ids.empty()) return;
    for (PackId id : ids) ids_.erase(id);
    log_.cut_back(offset);
    try {
        log_.sync();
    } catch (...) {
        // The cut is in the file; only a crash before the device writes it back could undo it.
    }
}

void DeletionLog::reload() {
    IdSet ids;
    log_.replay([&](const RecordLog::Record& r) { ids.insert(load_le<std::uint64_t>(r.bytes.data())); },
                {.missing_is_empty = true});
    ids_ = std::move(ids);
}

}  // namespace kvl
