// FaultEnv: an Env for tests that passes every call to a base environment (the real one unless
// told otherwise), counts the calls by kind, and can be armed to make the Nth call of a kind
// fail: with an error number (EIO, ENOSPC...), as a short write (part of the bytes are written
// and their count returned, then the retry fails with ENOSPC, as a full disk does), or as a torn
// write (the first bytes are written, then EIO is reported). One fault at a time; it fires once.
//
// A sweep first runs an operation unarmed and reads count(kind) to learn how many calls of each
// kind it makes, then runs it again with the fault at 1..N.
//
// Thread-safe: the engine's maintenance thread, the graph linker and the batch writer's helper
// thread do I/O too.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace kvl::testutil {

// The kinds of call a fault can be aimed at.
enum class IoOp {
    Open,      // open
    Read,      // read, pread
    Write,     // write, writev
    Sync,      // fsync of a file
    Truncate,  // ftruncate
    Stat,      // fstat, stat, lstat
    Rename,
    Remove,    // unlink, rmdir, remove_tree
    Mkdir,     // mkdir, create_dirs
    List,      // list_dir
    DirSync,   // sync_dir
    Lock,      // try_lock
    Allocate,  // allocate (storage taken for a file ahead of its writes)
};
inline constexpr std::size_t kIoOpCount = 13;
const char* io_op_name(IoOp op);

enum class FaultKind {
    Fail,   // the call fails with the error number, touching nothing
    Short,  // writes only: part written and counted, the next write fails with ENOSPC
    Torn,   // writes only: part written, then EIO
};
const char* fault_kind_name(FaultKind kind);

class FaultEnv final : public Env {
public:
    explicit FaultEnv(Env& base = Env::posix()) : base_(base) {}

    // Fails the nth call (1-based, counted from now) of `op`. `keep` is how many bytes a short or
    // torn write puts down; by default half of the call's bytes (at least one when it has two).
    void arm(IoOp op, std::uint64_t nth, FaultKind kind = FaultKind::Fail, int err = EIO,
             std::size_t keep = std::numeric_limits<std::size_t>::max());
    void disarm();
    // Whether the armed fault has fired since arm().
    bool fired() const { return fired_.load(); }

    // A device with `bytes` free from now on, as a full disk behaves: writes take bytes from it
    // (a write beyond it is short, one with nothing left fails with ENOSPC), allocate takes what
    // it adds to a file (or fails with ENOSPC), and removing, truncating or renaming over a file
    // gives its bytes back. Only calls through this Env are counted, by the files' lengths.
    void limit_space(std::uint64_t bytes);
    void unlimit_space();
    std::optional<std::uint64_t> free_space() const;

    // Holds the next fsync of a file: the call waits, before it syncs (or fails as armed), until
    // release_sync(). wait_sync_held() returns once a call waits there. For tests that need a
    // sync in progress (what runs beside it, what queues behind it); one hold at a time.
    void hold_next_sync();
    // Holds the next fsync of a file named `file_name` (its last path component) alone.
    void hold_next_sync_of(std::string file_name);
    void wait_sync_held();
    void release_sync();

    std::uint64_t count(IoOp op) const { return counts_[static_cast<std::size_t>(op)].load(); }
    std::uint64_t total() const;
    void reset_counts();
    // "open 3, read 12, ..." for messages.
    std::string counts_text() const;

    int open(const std::filesystem::path& path, OpenMode mode) override;
    void close(int fd) noexcept override;
    ssize_t read(int fd, void* buf, std::size_t n) override;
    ssize_t pread(int fd, void* buf, std::size_t n, std::uint64_t offset) override;
    ssize_t write(int fd, const void* buf, std::size_t n) override;
    ssize_t writev(int fd, const iovec* iov, int count) override;
    int fsync(int fd) override;
    int ftruncate(int fd, std::uint64_t length) override;
    int allocate(int fd, std::uint64_t length) override;
    int seek(int fd, std::uint64_t offset) override { return base_.seek(fd, offset); }
    int fstat(int fd, struct stat& st) override;
    int try_lock(int fd) override;
    void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept override {
        base_.start_writeback(fd, offset, length);
    }
    int stat(const std::filesystem::path& path, struct stat& st, bool follow_links) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override;  // a Rename
    int unlink(const std::filesystem::path& path) override;
    int rmdir(const std::filesystem::path& path) override;
    int mkdir(const std::filesystem::path& path) override;
    int create_dirs(const std::filesystem::path& path) override;
    int list_dir(const std::filesystem::path& path, std::vector<std::string>& names) override;
    int sync_dir(const std::filesystem::path& path) override;
    int remove_tree(const std::filesystem::path& path) override;

private:
    // What the call being counted must do.
    struct Verdict {
        bool fail = false;
        FaultKind kind = FaultKind::Fail;
        int err = 0;
        std::size_t keep = 0;
    };
    Verdict count_call(IoOp op);
    // Common path of write and writev: `total` bytes in the call.
    template <typename Whole, typename Part>
    ssize_t write_call(std::size_t total, Whole&& whole, Part&& part);

    Env& base_;
    std::array<std::atomic<std::uint64_t>, kIoOpCount> counts_{};
    std::atomic<bool> fired_{false};
    mutable std::mutex mu_;  // guards the armed fault below
    bool armed_ = false;
    IoOp op_ = IoOp::Open;
    std::uint64_t at_ = 0;  // count(op_) at which the fault fires
    FaultKind kind_ = FaultKind::Fail;
    int err_ = EIO;
    std::size_t keep_ = 0;
    bool enospc_next_write_ = false;  // after a short write
    std::optional<std::uint64_t> free_;  // limit_space's bytes left (guarded by mu_)
    // The length of an open file or of a path, 0 when it cannot be told.
    std::uint64_t length_of(int fd);
    std::uint64_t length_of(const std::filesystem::path& path);
    void give_back(std::uint64_t bytes);
    // The sync hold (guarded by hold_mu_).
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool hold_next_ = false;  // the next fsync waits
    std::optional<std::string> hold_name_;  // ... of a file of this name only
    std::map<int, std::string> names_;      // open descriptors' file names
    bool holding_ = false;    // an fsync waits now
};

}  // namespace kvl::testutil
