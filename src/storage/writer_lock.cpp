/*
 * Takes, marks and releases a directory's writer lock, and stamps the directory so that two looks
 * at it can be compared. acquire opens the lock file, locks it, reads the old record and only then
 * writes its own; the WriterLock it returns owns the descriptor, and its destructor writes the
 * release record before closing. The record helpers work on an open descriptor and are shared by
 * taking, releasing and lock-free reading. Env calls report failure as a negative errno, which
 * acquire turns into exceptions.
 */
#include "storage/writer_lock.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace {

constexpr std::string_view kReadOnlyTail = "; this handle can read and refresh it, not change it";

// Two 20-digit numbers make 57 bytes, so the resize pads and cannot cut. The fixed length lets
// each write cover the whole previous record without truncating the file.
std::string record_text(const LockRecord& r) {
    std::string s = "pid " + std::to_string(r.pid) + "\ngeneration " + std::to_string(r.generation) + "\n";
    s.resize(kWriterLockRecordSize, ' ');
    return s;
}

// "<key> <decimal>\n" at the front of `s`, which it then skips.
std::optional<std::uint64_t> take_field(std::string_view& s, std::string_view key) {
    // "pid 41\ngeneration 7\n" with key "pid" yields 41 and leaves "generation 7\n". On failure
    // `s` may already have lost the key, so callers give up at the first nullopt.
    if (s.substr(0, key.size()) != key || s.size() <= key.size() || s[key.size()] != ' ') return std::nullopt;
    s.remove_prefix(key.size() + 1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring the newline rejects a number cut short by the end of the data, which would
    // otherwise pass as a smaller one; a value over 64 bits fails through `ec`.
    if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != '\n') return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()) + 1);
    return v;
}

std::optional<LockRecord> parse_record(std::string_view s) {
    if (s.empty()) return LockRecord{};  // created, never written: a take that found nothing
    auto pid = take_field(s, "pid");
    if (!pid) return std::nullopt;
    auto generation = take_field(s, "generation");
    if (!generation) return std::nullopt;
    return LockRecord{*pid, *generation};
}

// Reads by position until the buffer is full or the file ends, leaving the descriptor's offset
// alone. A short file is parsed as far as it goes: zero bytes give {0, 0}, a torn record gives
// nothing.
std::optional<LockRecord> read_record_fd(Env& env, int fd) {
    char buf[kWriterLockRecordSize];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = env.pread(fd, buf + got, sizeof buf - got, got);
        if (n == -EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return parse_record(std::string_view(buf, got));
}

bool write_record_fd(Env& env, int fd, const LockRecord& r, int& err) {
    const std::string text = record_text(r);
    // The release reuses the descriptor of the take, whose offset then stands at 64; without the
    // seek its record would land behind the old one, and readers would still see the holder's pid.
    if (const int rc = env.seek(fd, 0); rc < 0) {
        err = -rc;
        return false;
    }
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = env.write(fd, text.data() + put, text.size() - put);
        if (n == -EINTR) continue;
        // A write of zero bytes counts as EIO, since retrying it could loop forever.
        if (n <= 0) {
            err = n < 0 ? static_cast<int>(-n) : EIO;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

std::string quoted(const std::filesystem::path& dir) { return "'" + dir.string() + "'"; }

[[noreturn]] void throw_read_only(const std::filesystem::path& dir, int err) {
    char buf[256];
    // This is the GNU strerror_r: the message is the returned pointer, which need not point into
    // `buf`.
    const char* msg = strerror_r(err, buf, sizeof buf);
    throw Error::io_errno_text(err, "engine directory " + quoted(dir) + " is read-only (" + msg + ", os error " +
                                        std::to_string(err) + ")" + std::string(kReadOnlyTail));
}

bool is_read_only_errno(int err) { return err == EROFS || err == EACCES || err == EPERM; }

}  // namespace

std::optional<LockRecord> read_lock_record(Env& env, const std::filesystem::path& dir) noexcept {
    const int fd = env.open(dir / kWriterLockFileName, OpenMode::Read);
    if (fd == -ENOENT) return LockRecord{};
    if (fd < 0) return std::nullopt;
    std::optional<LockRecord> r;
    try {
        r = read_record_fd(env, fd);
    } catch (...) {
    }
    env.close(fd);
    return r;
}

WriterLock WriterLock::acquire(Env& env, const std::filesystem::path& dir, std::optional<LockRecord>& previous) {
    const std::filesystem::path path = dir / kWriterLockFileName;
    const int fd = env.open(path, OpenMode::OpenOrCreate);
    if (fd < 0) {
        if (is_read_only_errno(-fd)) throw_read_only(dir, -fd);
        throw Error::io_errno(-fd, path.string());
    }
    struct Closer {
        Env& env;
        int fd;
        bool keep = false;
        ~Closer() {
            if (!keep) env.close(fd);
        }
    } closer{env, fd};

    if (const int rc = env.try_lock(fd); rc < 0) {
        if (rc != -EWOULDBLOCK) throw Error::io_errno(-rc, path.string());
        // Read without the lock, so the holder may be between locking and writing its record; with
        // pid 0 or no whole record the message names no process.
        const std::optional<LockRecord> holder = read_record_fd(env, fd);
        std::string who = "another writer";
        if (holder && holder->pid != 0) {
            who = holder->pid == static_cast<std::uint64_t>(::getpid())
                      ? "another handle of this process (process " + std::to_string(holder->pid) + ")"
                      : "another writer (process " + std::to_string(holder->pid) + ")";
        }
        throw Error::directory_locked("engine directory " + quoted(dir) + " is locked by " + who +
                                          std::string(kReadOnlyTail),
                                      dir.string(), holder ? holder->pid : 0);
    }
    // Read under the lock and before the write below replaces it. A found generation 6 makes this
    // take 7 and its release 8.
    previous = read_record_fd(env, fd);
    // An unreadable record gets a generation nobody saw, so that every other handle refreshes.
    const std::uint64_t generation = previous ? previous->generation + 1 : now_unix_ns() | 1;
    int err = 0;
    if (!write_record_fd(env, fd, LockRecord{static_cast<std::uint64_t>(::getpid()), generation}, err)) {
        if (is_read_only_errno(err)) throw_read_only(dir, err);
        throw Error::io_errno(err, path.string());
    }
    // From here the WriterLock owns the descriptor; on each throw above, the closer closes it and
    // so drops the lock.
    closer.keep = true;
    return WriterLock(env, fd, generation);
}

WriterLock::WriterLock(Env& env, int fd, std::uint64_t generation)
    : env_(&env), fd_(fd), generation_(generation), pid_(static_cast<std::uint64_t>(::getpid())) {}

// The source's descriptor becomes -1, so its destructor neither writes a release record nor
// closes. The pid is copied, not asked for again, so a move in a forked child does not make the
// lock the child's own.
WriterLock::WriterLock(WriterLock&& other) noexcept
    : env_(other.env_), fd_(std::exchange(other.fd_, -1)), generation_(other.generation_), pid_(other.pid_) {}

bool WriterLock::held_here() const { return pid_ == static_cast<std::uint64_t>(::getpid()); }

WriterLock::~WriterLock() {
    if (fd_ < 0) return;
    // A release record written by a forked child would announce the lock as free while the parent
    // still holds it.
    if (!held_here()) {
        env_->close(fd_);
        return;
    }
    int err = 0;
    // Best effort: a record left saying "held" only makes the next holder refresh.
    try {
        // Must come before the close: once the lock is gone another writer may record itself, and
        // this write would overwrite its record.
        write_record_fd(*env_, fd_, LockRecord{0, generation_ + 1}, err);
    } catch (...) {
    }
    env_->close(fd_);
}

// An unknown stamp or an unreadable lock record on either side counts as changed, so doubt leads
// to a refresh.
bool DirStamp::unchanged_in(const DirStamp& now) const {
    return known && now.known && lock && now.lock && lock->generation == now.lock->generation && files == now.files;
}

DirStamp stamp_directory(Env& env, const std::filesystem::path& dir, bool (*counts)(std::string_view name)) noexcept {
    DirStamp s;
    try {
        s.lock = read_lock_record(env, dir);
        std::vector<std::string> names = list_dir_names(env, dir);
        // File lists are compared position by position and a directory listing has no fixed order.
        std::sort(names.begin(), names.end());
        s.files.reserve(names.size());
        for (std::string& name : names) {
            // The lock file is left out because each take and release rewrites it; its generation
            // stands for it.
            if (name == kWriterLockFileName || !counts(name)) continue;
            struct stat st {};
            if (env.stat(dir / name, st, false) < 0) return DirStamp{};
            // 2 s and 5 ns become 2000000005.
            auto ns = [](const timespec& t) {
                return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
            };
            s.files.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                               static_cast<std::uint64_t>(st.st_ino)});
        }
        s.known = true;
    } catch (...) {
        return DirStamp{};
    }
    return s;
}

}  // namespace kvl
