// kvl::Error: the one exception type of the kernel. It carries one of 20 numbered kinds and
// that kind's payload; what() is the exact display text users see (the binding turns it into
// the Python exception's message verbatim). Plain data: copyable, movable between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/ids.hpp"

namespace kvl {

enum class ErrorKind : std::uint8_t {
    CellNotFound = 0,
    PackNotFound = 1,
    SegmentFull = 2,
    Io = 3,
    Quantization = 4,
    DimensionMismatch = 5,
    WalRecovery = 6,
    Index = 7,
    Governance = 8,
    CapacityExceeded = 9,
    NotASnapshot = 10,
    UnsupportedSnapshotVersion = 11,
    SnapshotCodecMismatch = 12,
    SnapshotIntegrity = 13,
    EmptyCorpus = 14,
    NoQueryKey = 15,
    WriteBufferFlush = 16,
    EmptyTokenMatrix = 17,
    InvalidArgument = 18,
    ConfirmedReadTimeout = 19,
};

// Sub-classification of Io errors, for callers and tests that need to tell them apart.
enum class IoKind : std::uint8_t {
    Os,             // a system call failed; os_errno() holds the error number
    InvalidData,    // a file's bytes do not follow its format
    InvalidInput,   // the caller's data cannot be encoded
    UnexpectedEof,  // a file ends inside a record that must be whole
    Other,
};

class Error : public std::exception {
public:
    // Constructors, one per kind, taking that kind's payload.
    static Error cell_not_found(CellId id);
    static Error pack_not_found(PackId id);
    static Error segment_full(std::string dir);
    static Error io(IoKind io_kind, std::string detail);
    static Error io_errno(int err);  // detail: the system's description and the error number
    static Error invalid_data(std::string detail) { return io(IoKind::InvalidData, std::move(detail)); }
    static Error unexpected_eof();
    static Error quantization(std::string detail);
    static Error dimension_mismatch(std::uint64_t expected, std::uint64_t got, std::string context);
    static Error wal_recovery(std::string detail);
    static Error index(std::string detail);
    static Error governance(std::string detail);
    static Error capacity_exceeded(std::string detail);
    static Error not_a_snapshot(std::string detail);
    static Error unsupported_snapshot_version(std::uint8_t found, std::uint8_t supported);
    static Error snapshot_codec_mismatch(std::string field, std::string snapshot, std::string engine);
    static Error snapshot_integrity(std::string detail);
    static Error empty_corpus(OwnerId owner);
    static Error no_query_key(std::string detail);
    static Error write_buffer_flush(std::uint64_t offset, std::string detail);
    static Error empty_token_matrix(std::uint64_t n_tokens, std::uint64_t dim, std::uint64_t buffer_len);
    static Error invalid_argument(std::string detail);
    static Error confirmed_read_timeout(std::uint64_t timeout_ms);

    ErrorKind kind() const { return kind_; }
    IoKind io_kind() const { return io_kind_; }
    int os_errno() const { return errno_; }
    // Integer payloads in template order (ids, offsets, counts, versions); unused ones are 0.
    std::uint64_t num(int i) const { return nums_[i]; }
    // Text payloads in template order; unused ones are empty.
    const std::string& text(int i) const { return texts_[i]; }

    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const { return display_; }

private:
    // The display is made valid UTF-8 here (malformed bytes as \xNN), whatever outside bytes a
    // detail quotes, so that every consumer of what() can decode it.
    Error(ErrorKind kind, std::string display);

    ErrorKind kind_;
    IoKind io_kind_ = IoKind::Other;
    int errno_ = 0;
    std::uint64_t nums_[3] = {0, 0, 0};
    std::string texts_[3];
    std::string display_;
};

}  // namespace kvl
