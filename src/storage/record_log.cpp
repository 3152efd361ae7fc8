#include "storage/record_log.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Reads a file front to back through one buffer: small records cost one read call per chunk,
// while the head of a record larger than a chunk is read on its own, so skipping big bodies
// (adapter matrices) does not read them.
class ChunkReader {
public:
    ChunkReader(const File& f, std::uint64_t size) : f_(f), size_(size) {}

    // Exactly n bytes at pos, reading ahead up to `read_ahead` bytes when they are not buffered.
    // The caller has checked pos + n <= size; fewer bytes in the file means it shrank under us.
    std::span<const std::byte> view(std::uint64_t pos, std::size_t n, std::size_t read_ahead) {
        if (n == 0) return {};
        if (pos < start_ || pos - start_ > buf_.size() || buf_.size() - (pos - start_) < n) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, read_ahead), size_ - pos));
            buf_.resize(want);
            const std::size_t got = f_.read_at(pos, buf_);
            buf_.resize(got);
            start_ = pos;
            if (got < n) throw Error::unexpected_eof();
        }
        return std::span<const std::byte>(buf_).subspan(static_cast<std::size_t>(pos - start_), n);
    }

private:
    const File& f_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::vector<std::byte> buf_;
};

// Walks whole valid records from `pos` (a record boundary) up to `size` and returns the end of
// the last one. With `visit`, hands each record's first `prefix` bytes to it. Read errors end
// the walk at the last boundary when `quiet`, and propagate otherwise.
std::uint64_t walk(const File& f, std::uint64_t pos, std::uint64_t size, const RecordLog::Framing& framing,
                   const RecordLog::Visitor* visit, std::size_t prefix, bool quiet) {
    ChunkReader reader(f, size);
    std::uint64_t last_len = 0;
    while (pos <= size && size - pos >= framing.head_size) {
        std::optional<std::uint64_t> len;
        std::span<const std::byte> bytes;
        try {
            // Behind a record bigger than a chunk the next one is likely big too: read its head only.
            const std::size_t ahead = last_len >= kChunk ? framing.head_size : kChunk;
            len = framing.record_length(reader.view(pos, framing.head_size, ahead));
            if (!len || *len < framing.head_size) break;  // invalid: replay ends before it
            if (*len > size - pos) break;                 // cut off by the end of the file
            if (visit) bytes = reader.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(*len, prefix)), kChunk);
        } catch (const Error&) {
            if (quiet) return pos;
            throw;
        }
        if (visit) (*visit)(RecordLog::Record{pos, *len, bytes});
        pos += *len;
        last_len = *len;
    }
    return pos;
}

}  // namespace

RecordLog::RecordLog(Env& env, fs::path path, Framing framing, OnMissing on_missing)
    : env_(&env), path_(std::move(path)), framing_(framing), on_missing_(on_missing) {}

void RecordLog::create() const {
    // An existing log is left untouched: opening it to append would fail in a read-only
    // directory, which still opens for reading.
    if (file_size_if_exists(*env_, path_)) return;
    if (path_.has_parent_path()) create_dirs(*env_, path_.parent_path());
    File::open(*env_, path_, File::Mode::Append);
}

bool RecordLog::present() const {
    try {
        return file_size_if_exists(*env_, path_).has_value();
    } catch (const Error&) {
        return false;  // unreadable metadata counts as a missing file
    }
}

std::uint64_t RecordLog::replay(const Visitor& visit, const ReplayOptions& options) {
    // Only a file that is not there is empty: one whose metadata cannot be read is an error, or a
    // failing disk would look like a log without records.
    if (options.missing_is_empty && !file_size_if_exists(*env_, path_)) {
        valid_end_ = 0;
        return 0;
    }
    File f = File::open(*env_, path_, File::Mode::Read);
    std::uint64_t size = f.size();
    // Bytes of a failed append that could not be cut off are not this log's records.
    if (unacknowledged_from_) size = std::min(size, *unacknowledged_from_);
    const std::uint64_t end = walk(f, 0, size, framing_, &visit, options.visit_prefix, options.quiet_read_errors);
    valid_end_ = end;
    return end;
}

std::uint64_t RecordLog::append(std::span<const std::byte> bytes) { return write(bytes, true); }

std::uint64_t RecordLog::write_unsynced(std::span<const std::byte> bytes) { return write(bytes, false); }

std::uint64_t RecordLog::write(std::span<const std::byte> bytes, bool sync) {
    // O_APPEND for a log that may be created here: after a cut, the end of the file is the
    // boundary anyway. A log that must exist is opened for positioned writes instead.
    File f = File::open(*env_, path_, on_missing_ == OnMissing::Create ? File::Mode::Append : File::Mode::ReadWrite);
    std::uint64_t size = f.size();
    if (unacknowledged_from_) {
        if (*unacknowledged_from_ < size) {
            f.truncate(*unacknowledged_from_);
            size = *unacknowledged_from_;
        }
        unacknowledged_from_.reset();
    }
    std::uint64_t boundary = size;
    if (size != valid_end_) {
        // Another handle appended, or a crash left a torn or invalid record at the end. Walk on
        // from the last known boundary (from the start if the file is now shorter than that) and
        // cut off what no replay would accept, or the new bytes would be read as part of it.
        const std::uint64_t from = valid_end_ < size ? valid_end_ : 0;
        std::optional<File> reader;
        if (on_missing_ == OnMissing::Create) reader.emplace(File::open(*env_, path_, File::Mode::Read));  // f is write-only
        boundary = walk(reader ? *reader : f, from, size, framing_, nullptr, 0, false);
        if (boundary < size) f.truncate(boundary);
    }
    f.seek(boundary);
    try {
        f.write_all(bytes);
        if (sync) f.sync();
    } catch (...) {
        // The caller is told the append failed, so its bytes must not turn up in a later replay.
        cut_back(f, boundary);
        throw;
    }
    valid_end_ = boundary + bytes.size();
    return boundary;
}

void RecordLog::cut_back(std::uint64_t offset) {
    try {
        File f = File::open(*env_, path_, File::Mode::ReadWrite);
        cut_back(f, offset);
    } catch (...) {
        unacknowledged_from_ = offset;
        valid_end_ = offset;
    }
}

void RecordLog::cut_back(File& f, std::uint64_t offset) {
    try {
        f.truncate(offset);
    } catch (...) {
        unacknowledged_from_ = offset;
    }
    valid_end_ = offset;
}

void RecordLog::sync() const {
    // Write access without create or truncate: fsync needs a descriptor, not new bytes.
    File f = File::open(*env_, path_, File::Mode::ReadWrite);
    f.sync();
}

void RecordLog::rewrite(std::span<const std::byte> bytes) {
    replace_file(*env_, path_, bytes);
    valid_end_ = bytes.size();
    unacknowledged_from_.reset();
}

}  // namespace kvl
