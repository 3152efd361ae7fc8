// kvl::Error: the one exception type of the kernel. It carries one of the numbered kinds below
// and that kind's payload; what() is the exact display text users see (the binding turns it into
// the Python exception's message verbatim). Plain data: copyable, movable between threads.
//
// What a kernel call may throw: kvl::Error, and std::bad_alloc when memory runs out. Failures of
// the system or the standard library that a call can meet (a thread that cannot be created, a
// library's own exception) are turned into the kind that fits where they happen.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/ids.hpp"

namespace kvl {

// The numbers are fixed: tests and callers compare them, so they are never reused. 4, 7, 8, 14,
// 15 and 16 stay unassigned (kinds that nothing raised).
enum class ErrorKind : std::uint8_t {
    CellNotFound = 0,
    PackNotFound = 1,
    SegmentFull = 2,
    Io = 3,
    DimensionMismatch = 5,
    WalRecovery = 6,
    // A write, or a byte budget, that the budget cannot make room for: nothing was written.
    CapacityExceeded = 9,
    NotASnapshot = 10,
    UnsupportedSnapshotVersion = 11,
    SnapshotCodecMismatch = 12,
    SnapshotIntegrity = 13,
    EmptyTokenMatrix = 17,
    InvalidArgument = 18,
    ConfirmedReadTimeout = 19,
    // The process cannot carry out the call at all (a thread cannot be created, another metrics
    // recorder holds the process): not the caller's doing, so the binding raises its
    // internal-failure exception rather than the method's error.
    Internal = 20,
};

// Sub-classification of Io errors, for callers and tests that need to tell them apart.
enum class IoKind : std::uint8_t {
    Os,             // a system call failed; os_errno() holds the error number
    InvalidData,    // a file's bytes do not follow its format
    InvalidInput,   // the caller's data cannot be encoded
    UnexpectedEof,  // a file ends inside a record that must be whole
    Other,
};

// Cases within a kind that callers tell apart (the binding raises each as its own exception
// class); the kind and the display text are those of the kind.
enum class ErrorCase : std::uint8_t {
    None,
    BadValue,         // InvalidArgument made by bad_value / bad_value_at / bad_argument
    EngineClosed,     // InvalidArgument made by engine_closed
    DirectoryLocked,  // Io made by directory_locked
};

class Error : public std::exception {
public:
    // Constructors, one per kind, taking that kind's payload.
    static Error cell_not_found(CellId id);
    static Error pack_not_found(PackId id);
    static Error segment_full(std::string dir);
    static Error io(IoKind io_kind, std::string detail);
    static Error io_errno(int err);  // detail: the system's description and the error number
    // The same, naming what the failed call was working on: "{path}: {description} (os error N)".
    // text(1) is `path`.
    static Error io_errno(int err, const std::string& path);
    // Io of kind Os carrying the error number, with `detail` as the whole text (a refusal that
    // reads as one sentence rather than "{path}: {reason}").
    static Error io_errno_text(int err, std::string detail);
    static Error invalid_data(std::string detail) { return io(IoKind::InvalidData, std::move(detail)); }
    static Error unexpected_eof();
    static Error dimension_mismatch(std::uint64_t expected, std::uint64_t got, std::string context);
    static Error wal_recovery(std::string detail);
    static Error capacity_exceeded(std::string detail);
    static Error not_a_snapshot(std::string detail);
    static Error unsupported_snapshot_version(std::uint8_t found, std::uint8_t supported);
    static Error snapshot_codec_mismatch(std::string field, std::string snapshot, std::string engine);
    static Error snapshot_integrity(std::string detail);
    static Error empty_token_matrix(std::uint64_t n_tokens, std::uint64_t dim, std::uint64_t buffer_len);
    static Error invalid_argument(std::string detail);
    // InvalidArgument whose display text is `text` alone, without the kind's prefix: the rules
    // whose wording the Python interface has always shown (an edge type above 3, an unknown
    // refinement mode, a second maintenance worker).
    static Error refused(std::string text);
    // InvalidArgument for a value the caller handed in that cannot be taken as given (a payload
    // value its precision cannot store, a NaN in a cell's value): the display text is `text`
    // alone, and the binding raises it as ValueError, the caller's error, not the engine's.
    static Error bad_value(std::string text);
    // bad_value for one value of a layer payload: num(0) the layer, num(1) the index, value() the
    // value, text(1) the reason ("not finite" or "beyond half precision's range").
    static Error bad_value_at(std::string text, std::uint64_t layer, std::uint64_t index, float value,
                              std::string reason);
    // bad_value for a call argument: "argument '{name}': {problem}", text(2) the argument's name.
    static Error bad_argument(const std::string& name, const std::string& problem);
    // InvalidArgument "engine is closed: '{dir}'" (no prefix), text(1) the directory.
    static Error engine_closed(std::string dir);
    // Io of kind Os (EWOULDBLOCK) with `detail` as the whole text: another writer holds `dir`'s
    // lock. text(1) is the directory, num(0) the holder's pid (0 when the lock names none).
    static Error directory_locked(std::string detail, std::string dir, std::uint64_t holder_pid);
    static Error confirmed_read_timeout(std::uint64_t timeout_ms);
    // Internal; the display text is `detail` alone.
    static Error internal(std::string detail);

    ErrorKind kind() const { return kind_; }
    IoKind io_kind() const { return io_kind_; }
    int os_errno() const { return errno_; }
    ErrorCase error_case() const { return case_; }
    // Made by bad_value, bad_value_at or bad_argument.
    bool is_bad_value() const { return case_ == ErrorCase::BadValue; }
    // The refused value of bad_value_at (0 otherwise).
    float value() const { return value_; }
    // The same error with `prefix` before its display text (the context a caller adds, e.g. which
    // item of a batch), its payload unchanged.
    Error prefixed(const std::string& prefix) const;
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
    ErrorCase case_ = ErrorCase::None;
    float value_ = 0;
    std::uint64_t nums_[3] = {0, 0, 0};
    std::string texts_[3];
    std::string display_;
};

}  // namespace kvl
