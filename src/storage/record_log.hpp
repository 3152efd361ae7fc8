// RecordLog: the append-only file under every side log (texts, deletions, links, adapters). It
// knows nothing of a log's records beyond what the log's framing says about the bytes at a
// record boundary: how long the record starting there is, or that it is invalid. From that it
// replays whole records in file order, stops at the first record that is cut off by the end of
// the file or invalid, remembers where the valid data ends, and before the next append cuts
// everything behind that point away, so a record torn by a crash (never acknowledged to anyone)
// cannot swallow the bytes of a new one. Appends are one write and one sync through core/file.
//
// Not internally synchronised: each log serialises its calls the way it already does (the
// engine's guard, or the log's own lock). Every operation opens and closes the file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "core/env.hpp"

namespace kvl {

class File;

class RecordLog {
public:
    // What a log tells the component about its format. Both fields describe the bytes at a
    // record boundary; the component never looks inside a record otherwise.
    struct Framing {
        // Bytes needed before a record's length can be told (at least 1). Fewer bytes than this
        // left at the end of the file are a cut-off record.
        std::size_t head_size = 1;
        // Given the first head_size bytes of a record: the record's whole length in bytes
        // (at least head_size), or nothing when the record is invalid. Replay stops before an
        // invalid record, and the next append cuts it off with everything behind it.
        std::optional<std::uint64_t> (*record_length)(std::span<const std::byte> head) = nullptr;
    };

    // Whether append creates a missing file or fails with the open's Io error (logs created at
    // engine open expect their file to stay; one that vanished is an error, not a fresh start).
    enum class OnMissing { Create, Fail };

    struct ReplayOptions {
        // A missing file replays as empty instead of failing with Io (a file whose metadata
        // cannot be read is still Io).
        bool missing_is_empty = false;
        // A read error ends the replay quietly after the last whole record instead of
        // propagating; the valid end is then that point.
        bool quiet_read_errors = false;
        // The visitor sees at most this many bytes of each record; the rest is not read. For
        // logs that index record headers and read the bodies later.
        std::size_t visit_prefix = std::numeric_limits<std::size_t>::max();
    };

    struct Record {
        std::uint64_t offset;              // of the record's first byte
        std::uint64_t length;              // the whole record, as the framing said
        std::span<const std::byte> bytes;  // its first min(length, visit_prefix) bytes
    };
    using Visitor = std::function<void(const Record&)>;

    // Every file operation goes through `env`, which outlives the log.
    RecordLog(Env& env, std::filesystem::path path, Framing framing, OnMissing on_missing);

    // Creates the parent directories and an empty file when they are missing; an existing file
    // is left as it is. Io on failure.
    void create() const;

    // True when the file exists and its metadata can be read.
    bool present() const;

    // Calls `visit` for every whole valid record from the start of the file, in order, and
    // returns where the last one ends (which becomes the valid end). A short read (the file
    // shrank under the replay) is UnexpectedEof. On an error that propagates, the valid end is
    // unchanged; whatever `visit` collected is the caller's to drop.
    std::uint64_t replay(const Visitor& visit, const ReplayOptions& options);
    std::uint64_t replay(const Visitor& visit) { return replay(visit, ReplayOptions{}); }

    // Appends `bytes` (one or more whole records of this log's framing) and syncs; returns the
    // offset they were written at. Whatever lies behind the last whole valid record is cut off
    // first: records appended by another handle since this one last looked are kept, a torn or
    // invalid tail is not. On failure the written bytes are cut off again (or, if even that
    // fails, by the next append), so nothing the caller was told failed is left to be replayed.
    std::uint64_t append(std::span<const std::byte> bytes);

    // append in two steps, for a caller that syncs this file at the same time as other work:
    // write_unsynced does everything append does but the sync and returns the offset; the caller
    // then calls sync() and, if that or its other work failed, cut_back(offset), which removes
    // the bytes again as a failed append does.
    std::uint64_t write_unsynced(std::span<const std::byte> bytes);
    void cut_back(std::uint64_t offset);

    // Forces the file to stable storage without changing it; the Io error as it is.
    void sync() const;

    // Replaces the whole file with `bytes` (whole records of this log's framing): written to
    // "{path}.tmp", synced, renamed over the file, the directory synced; a crash leaves the old
    // file or the new one. For compaction of a log whose earlier records are no longer needed.
    // On failure the old file stays (the temporary one is removed) and the Io error propagates.
    void rewrite(std::span<const std::byte> bytes);

    // End of the last whole valid record known to be in the file: set by replay, moved by append.
    std::uint64_t valid_end() const { return valid_end_; }
    const std::filesystem::path& path() const { return path_; }
    Env& env() const { return *env_; }

private:
    std::uint64_t write(std::span<const std::byte> bytes, bool sync);
    // Truncates f to offset, or failing that marks the bytes from offset for the next write to cut.
    void cut_back(File& f, std::uint64_t offset);

    Env* env_;
    std::filesystem::path path_;
    Framing framing_;
    OnMissing on_missing_;
    std::uint64_t valid_end_ = 0;
    // Set when a failed append could not cut its own bytes off: the next append cuts back to it
    // before anything else, since a walk alone would keep bytes that happen to form records.
    std::optional<std::uint64_t> unacknowledged_from_;
};

}  // namespace kvl
