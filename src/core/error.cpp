/*
 * Builds every error in one step: a named constructor composes the display text from its
 * arguments, then stores those arguments in numbered slots so that callers need not parse the
 * text. The narrower constructors are layered on general ones (the errno forms on io, the argument
 * forms on refused and bad_value) and afterwards set only the fields that differ. The wall clock
 * reading in nanoseconds lives here too.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/cell.hpp"
#include "core/escape.hpp"

namespace kvl {

namespace {
std::string dec(std::uint64_t v) { return std::to_string(v); }
}  // namespace

// Only the display is escaped. The text slots filled in later keep the bytes as given, so a stray
// 0xFF in a path shows as \xNN in what() but is still one raw byte in text().
Error::Error(ErrorKind kind, std::string display) : kind_(kind), display_(escape_invalid_utf8(display)) {}

Error Error::cell_not_found(CellId id) {
    Error e(ErrorKind::CellNotFound, "cell not found: " + dec(id));
    e.nums_[0] = id;
    return e;
}

Error Error::pack_not_found(PackId id) {
    Error e(ErrorKind::PackNotFound, "pack not found: " + dec(id));
    e.nums_[0] = id;
    return e;
}

Error Error::segment_full(std::string dir) {
    Error e(ErrorKind::SegmentFull, "segment full: cannot append to segment at " + dir);
    // Moved only after the message above has copied it; moving first would leave the message
    // without its directory.
    e.texts_[0] = std::move(dir);
    return e;
}

Error Error::io(IoKind io_kind, std::string detail) {
    Error e(ErrorKind::Io, "storage I/O error: " + detail);
    e.io_kind_ = io_kind;
    e.texts_[0] = std::move(detail);
    return e;
}

// `err` is the positive error number, so a negative Env result must be negated first. ENOENT on
// Linux gives "storage I/O error: No such file or directory (os error 2)".
Error Error::io_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    Error e = io(IoKind::Os, std::string(msg) + " (os error " + std::to_string(err) + ")");
    e.errno_ = err;
    return e;
}

Error Error::io_errno(int err, const std::string& path) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    Error e = io(IoKind::Os, path + ": " + msg + " (os error " + std::to_string(err) + ")");
    e.errno_ = err;
    e.texts_[1] = path;
    return e;
}

// The number is not added to the text here; it can be read only through os_errno().
Error Error::io_errno_text(int err, std::string detail) {
    Error e = io(IoKind::Os, std::move(detail));
    e.errno_ = err;
    return e;
}

Error Error::unexpected_eof() { return io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

// Stamps out constructors whose payload is one text: the display is prefix plus detail, text(0)
// the detail alone. With an empty prefix the two differ only by escaping. refused and
// invalid_argument share a kind, so kind() cannot tell them apart.
#define KVL_TEXT_KIND(fn, K, prefix)                   \
    Error Error::fn(std::string detail) {              \
        Error e(ErrorKind::K, prefix + detail);        \
        e.texts_[0] = std::move(detail);               \
        return e;                                      \
    }
KVL_TEXT_KIND(wal_recovery, WalRecovery, "WAL recovery failed: ")
KVL_TEXT_KIND(capacity_exceeded, CapacityExceeded, "capacity exceeded: ")
KVL_TEXT_KIND(not_a_snapshot, NotASnapshot, "not a Keelvault snapshot: ")
KVL_TEXT_KIND(snapshot_integrity, SnapshotIntegrity, "snapshot integrity check failed: ")
KVL_TEXT_KIND(invalid_argument, InvalidArgument, "invalid argument: ")
KVL_TEXT_KIND(refused, InvalidArgument, "")
KVL_TEXT_KIND(internal, Internal, "")
#undef KVL_TEXT_KIND

Error Error::bad_value(std::string text) {
    Error e = refused(std::move(text));
    e.case_ = ErrorCase::BadValue;
    return e;
}

Error Error::bad_value_at(std::string text, std::uint64_t layer, std::uint64_t index, float value,
                          std::string reason) {
    // Layer, index and value are stored but not written into the text, so the caller must word
    // them into `text` if users should see them.
    Error e = bad_value(std::move(text));
    e.nums_[0] = layer;
    e.nums_[1] = index;
    e.value_ = value;
    e.texts_[1] = std::move(reason);
    return e;
}

Error Error::bad_argument(const std::string& name, const std::string& problem) {
    Error e = bad_value("argument '" + name + "': " + problem);
    // Slot 1 stays empty here, while bad_value_at puts its reason there and leaves slot 2 empty;
    // both carry the BadValue case.
    e.texts_[2] = name;
    return e;
}

Error Error::engine_closed(std::string dir) {
    Error e = refused("engine is closed: '" + dir + "'");
    e.case_ = ErrorCase::EngineClosed;
    e.texts_[1] = std::move(dir);
    return e;
}

Error Error::directory_locked(std::string detail, std::string dir, std::uint64_t holder_pid) {
    // The number is fixed because EWOULDBLOCK is what Env::try_lock reports for a held lock.
    Error e = io_errno_text(EWOULDBLOCK, std::move(detail));
    e.case_ = ErrorCase::DirectoryLocked;
    e.texts_[1] = std::move(dir);
    e.nums_[0] = holder_pid;
    return e;
}

Error Error::prefixed(const std::string& prefix) const {
    Error e = *this;
    // display_ is valid UTF-8 already, so only the prefix needs escaping. Prefixes stack outermost
    // first: wal_recovery("x") prefixed with "b: " and then "a: " reads "a: b: WAL recovery
    // failed: x", and its text(0) becomes "a: b: x".
    e.display_ = escape_invalid_utf8(prefix) + display_;
    e.texts_[0] = prefix + texts_[0];
    return e;
}

Error Error::dimension_mismatch(std::uint64_t expected, std::uint64_t got, std::string context) {
    Error e(ErrorKind::DimensionMismatch,
            "dimension mismatch: expected " + dec(expected) + ", got " + dec(got) + " for " + context);
    e.nums_[0] = expected;
    e.nums_[1] = got;
    e.texts_[0] = std::move(context);
    return e;
}

Error Error::unsupported_snapshot_version(std::uint8_t found, std::uint8_t supported) {
    Error e(ErrorKind::UnsupportedSnapshotVersion,
            "unsupported snapshot format version " + dec(found) + ", supported: " + dec(supported));
    e.nums_[0] = found;
    e.nums_[1] = supported;
    return e;
}

Error Error::snapshot_codec_mismatch(std::string field, std::string snapshot, std::string engine) {
    Error e(ErrorKind::SnapshotCodecMismatch, "snapshot codec mismatch for " + field +
                                                  ": snapshot=" + snapshot + ", engine=" + engine);
    // The slots follow the order of the message. All three arguments are strings, so a swapped
    // call still compiles and blames the wrong side.
    e.texts_[0] = std::move(field);
    e.texts_[1] = std::move(snapshot);
    e.texts_[2] = std::move(engine);
    return e;
}

Error Error::empty_token_matrix(std::uint64_t n_tokens, std::uint64_t dim, std::uint64_t buffer_len) {
    Error e(ErrorKind::EmptyTokenMatrix, "empty or malformed token matrix: n_tokens=" + dec(n_tokens) +
                                             ", dim=" + dec(dim) + ", buffer_len=" + dec(buffer_len));
    e.nums_[0] = n_tokens;
    e.nums_[1] = dim;
    e.nums_[2] = buffer_len;
    return e;
}

Error Error::confirmed_read_timeout(std::uint64_t timeout_ms) {
    Error e(ErrorKind::ConfirmedReadTimeout,
            "confirmed read exceeded its timeout after " + dec(timeout_ms) + " ms");
    e.nums_[0] = timeout_ms;
    return e;
}

std::uint64_t now_unix_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Before 1970 the seconds are negative and the cast below would turn them into a huge number,
    // so such a clock reads as 0. Otherwise 1 s and 500 ns give 1'000'000'500. This clock can be
    // set back, so differences between readings may be negative.
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace kvl
