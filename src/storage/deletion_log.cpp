#include "storage/deletion_log.hpp"

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace df = deletion_log_format;

namespace {

bool metadata_readable(const fs::path& p) {
    try {
        return file_size_if_exists(p).has_value();
    } catch (const Error&) {
        return false;  // unreadable metadata counts as a missing file
    }
}

}  // namespace

DeletionLog::IdSet DeletionLog::load_file() const {
    File f = File::open(path_, File::Mode::Read);
    std::vector<std::byte> buf(f.size());
    f.read_exact_at(0, buf);
    IdSet ids;
    for (std::size_t at = 0; buf.size() - at >= df::kRecordSize; at += df::kRecordSize) {
        ids.insert(load_le<std::uint64_t>(buf.data() + at));
    }
    return ids;
}

DeletionLog DeletionLog::open(const fs::path& dir) {
    DeletionLog log(dir / df::kFileName);
    if (metadata_readable(log.path_)) log.ids_ = log.load_file();
    return log;
}

void DeletionLog::append(PackId id) {
    File f = File::open(path_, File::Mode::Append);
    // A crash mid-append can leave a fragment of an id at the end; appending behind it would
    // shift every later id off the 8-byte grid, so cut it back first. It was never acknowledged.
    const std::uint64_t size = f.size();
    if (size % df::kRecordSize != 0) f.truncate(size - size % df::kRecordSize);
    std::byte rec[df::kRecordSize];
    std::memcpy(rec, &id, sizeof id);
    f.write_all(rec);
    f.sync();
    ids_.insert(id);  // only once the id is on stable storage
}

void DeletionLog::reload() {
    if (!metadata_readable(path_)) {
        ids_.clear();
        return;
    }
    ids_ = load_file();
}

}  // namespace kvl
