// The deletion log: the ids of deleted packs, kept durably in `deletion_log.bin` so that every
// rebuild of the engine's state from disk leaves those packs out. Segment files are append-only,
// so this log is what makes a deletion stick until compaction drops the cells. Not internally
// synchronised: the engine calls it only under its exclusive guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "storage/record_log.hpp"

namespace kvl {

// deletion_log.bin: no header; a flat run of u64 little-endian pack ids in deletion order.
// Duplicates mean the same as one entry; trailing bytes short of 8 are ignored.
namespace deletion_log_format {
inline constexpr const char* kFileName = "deletion_log.bin";
inline constexpr std::size_t kRecordSize = 8;
}  // namespace deletion_log_format

class DeletionLog {
public:
    using IdSet = std::unordered_set<PackId>;

    // A missing file is an empty log and is not created here; a file that cannot be examined or
    // read is Io.
    static DeletionLog open(Env& env, const std::filesystem::path& dir);

    // Makes the deletion durable (write, sync), then adds the id to the set. On failure the set
    // is unchanged. A torn trailing fragment is cut off first so the id lands on a record edge.
    void append(PackId id);
    // Many ids with one write and one sync (an eviction round); the same on failure. Returns
    // the offset the records went to (the file's valid end before), for retract.
    std::uint64_t append_batch(const std::vector<PackId>& ids);
    // Takes back the records of an append_batch that returned `offset`, for a caller whose later
    // step failed: the file is cut back to it (and synced; should the cut fail, the next append
    // makes it) and the ids leave the set. Nothing may have been appended after them.
    void retract(std::uint64_t offset, const std::vector<PackId>& ids) noexcept;

    bool contains(PackId id) const { return ids_.contains(id); }
    const IdSet& ids() const { return ids_; }
    IdSet::const_iterator begin() const { return ids_.begin(); }
    IdSet::const_iterator end() const { return ids_.end(); }
    std::size_t size() const { return ids_.size(); }

    // Re-reads the file and replaces the set; on a read failure the old set stays.
    void reload();

    const std::filesystem::path& path() const { return log_.path(); }
    // Bytes of the file up to the end of its last whole record.
    std::uint64_t file_bytes() const { return log_.valid_end(); }

private:
    DeletionLog(Env& env, std::filesystem::path path);

    RecordLog log_;
    IdSet ids_;
};

}  // namespace kvl
