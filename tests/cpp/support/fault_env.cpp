/*
 * Passes file operations on to an underlying environment, and can make a chosen one fail, run out
 * of disk space or stop in the middle of a sync. Each counted operation first goes through
 * count_call, which numbers it by kind and decides whether the armed fault hits it; failures come
 * back as negative errno values. Writes share one path that also handles partial writes and the
 * space budget. One mutex guards the counting, the armed fault and the budget, another the held
 * sync and the file names, so a test can steer from one thread while others do I/O.
 */
#include "support/fault_env.hpp"

#include <algorithm>
#include <vector>

namespace kvl::testutil {

const char* io_op_name(IoOp op) {
    // Indexed by the enum's value, so the order here must match the order of IoOp.
    static const char* const names[kIoOpCount] = {"open",  "read",   "write", "sync",  "truncate", "stat",
                                                  "rename", "remove", "mkdir", "list", "dirsync", "lock", "allocate"};
    return names[static_cast<std::size_t>(op)];
}

const char* fault_kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::Fail: return "fail";
        case FaultKind::Short: return "short";
        case FaultKind::Torn: return "torn";
    }
    return "?";
}

void FaultEnv::arm(IoOp op, std::uint64_t nth, FaultKind kind, int err, std::size_t keep) {
    std::lock_guard lock(mu_);
    armed_ = true;
    op_ = op;
    // Counted from now: with 4 writes done and nth = 2, the target is write number 6. Zero would
    // never match, since the next call is already one past the present count.
    at_ = count(op) + nth;
    kind_ = kind;
    err_ = err;
    keep_ = keep;
    enospc_next_write_ = false;
    fired_ = false;
}

void FaultEnv::disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    enospc_next_write_ = false;
}

std::uint64_t FaultEnv::total() const {
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.load();
    return n;
}

// The armed target is an absolute call number, which means nothing once the counters start over,
// so the fault is dropped together with them.
void FaultEnv::reset_counts() {
    std::lock_guard lock(mu_);
    for (auto& c : counts_) c = 0;
    armed_ = false;
    enospc_next_write_ = false;
}

std::string FaultEnv::counts_text() const {
    std::string out;
    for (std::size_t i = 0; i < kIoOpCount; ++i) {
        if (!out.empty()) out += ", ";
        out += std::string(io_op_name(static_cast<IoOp>(i))) + " " + std::to_string(counts_[i].load());
    }
    return out;
}

FaultEnv::Verdict FaultEnv::count_call(IoOp op) {
    std::lock_guard lock(mu_);
    // The call is counted even if it is then made to fail, so a retry has the next number.
    const std::uint64_t n = ++counts_[static_cast<std::size_t>(op)];
    if (op == IoOp::Write && enospc_next_write_) {
        // The retry after a short write: the disk is still full.
        enospc_next_write_ = false;
        return {true, FaultKind::Fail, ENOSPC, 0};
    }
    if (!armed_ || op != op_ || n != at_) return {};
    // A fault fires once and disarms itself, so later calls reach the real environment. A short
    // write is the exception: it also makes the next write fail, on whichever file that is.
    armed_ = false;
    fired_ = true;
    if (kind_ == FaultKind::Short) enospc_next_write_ = true;
    return {true, kind_, err_, keep_};
}

int FaultEnv::open(const std::filesystem::path& path, OpenMode mode) {
    if (auto v = count_call(IoOp::Open); v.fail) return -v.err;
    const int fd = base_.open(path, mode);
    if (fd >= 0) {
        std::lock_guard lock(hold_mu_);
        names_[fd] = path.filename().string();
    }
    return fd;
}

void FaultEnv::close(int fd) noexcept {
    {
        std::lock_guard lock(hold_mu_);
        // The name goes before the descriptor is closed. Once closed, the number can be handed out
        // again by an open on another thread, and erasing it afterwards could remove the new
        // file's name.
        names_.erase(fd);
    }
    base_.close(fd);
}

ssize_t FaultEnv::read(int fd, void* buf, std::size_t n) {
    if (auto v = count_call(IoOp::Read); v.fail) return -v.err;
    return base_.read(fd, buf, n);
}

ssize_t FaultEnv::pread(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    if (auto v = count_call(IoOp::Read); v.fail) return -v.err;
    return base_.pread(fd, buf, n, offset);
}

void FaultEnv::limit_space(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    free_ = bytes;
}

void FaultEnv::unlimit_space() {
    std::lock_guard lock(mu_);
    free_.reset();
}

std::optional<std::uint64_t> FaultEnv::free_space() const {
    std::lock_guard lock(mu_);
    return free_;
}

// Asks the underlying environment directly, so this lookup doesn't count as a Stat call and can't
// use up an armed fault.
std::uint64_t FaultEnv::length_of(int fd) {
    struct stat st{};
    return base_.fstat(fd, st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t FaultEnv::length_of(const std::filesystem::path& path) {
    struct stat st{};
    // Links aren't followed, and anything but a regular file has length 0, so only the space of
    // real files is given back.
    return base_.stat(path, st, false) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void FaultEnv::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (free_) *free_ += bytes;
}

template <typename Whole, typename Part>
ssize_t FaultEnv::write_call(std::size_t total, Whole&& whole, Part&& part) {
    const Verdict v = count_call(IoOp::Write);
    if (!v.fail) {
        std::unique_lock lock(mu_);
        if (!free_) {
            // Without a budget the lock is released first, so writes can run side by side. With
            // one it is held across the write, which makes checking and charging a single step.
            lock.unlock();
            return whole();
        }
        if (*free_ == 0 && total > 0) return -ENOSPC;
        // With 10 bytes free, a write of 30 puts down 10 and returns 10; the next one finds
        // nothing free and gets ENOSPC.
        const std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(total, *free_));
        const ssize_t rc = allowed < total ? part(allowed) : whole();
        if (rc > 0) *free_ -= std::min<std::uint64_t>(*free_, static_cast<std::uint64_t>(rc));
        return rc;
    }
    if (v.kind == FaultKind::Fail) return -v.err;
    // The largest value stands for "half", so a write of 100 bytes keeps 50. An explicit 500 would
    // be cut to 99 by the next line, and a write of one byte keeps none.
    std::size_t keep = v.keep == std::numeric_limits<std::size_t>::max() ? total / 2 : v.keep;
    keep = std::min(keep, total == 0 ? 0 : total - 1);  // a fault always leaves something unwritten
    if (v.kind == FaultKind::Short) {
        // A write that takes nothing is an error, not a short count: a full disk says ENOSPC.
        if (keep == 0) {
            std::lock_guard lock(mu_);
            // This call already reports the full disk, so the failure meant for the retry is
            // cancelled.
            enospc_next_write_ = false;
            return -ENOSPC;
        }
        return part(keep);
    }
    // A torn write leaves its first bytes in the file but reports an error, so the caller can't
    // tell how much arrived.
    if (keep > 0) {
        const ssize_t rc = part(keep);
        if (rc < 0) return rc;
    }
    return -EIO;
}

ssize_t FaultEnv::write(int fd, const void* buf, std::size_t n) {
    return write_call(
        n, [&] { return base_.write(fd, buf, n); }, [&](std::size_t keep) { return base_.write(fd, buf, keep); });
}

ssize_t FaultEnv::writev(int fd, const iovec* iov, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return write_call(
        total, [&] { return base_.writev(fd, iov, count); },
        [&](std::size_t keep) {
            // The first `keep` bytes of the pieces.
            std::vector<iovec> cut;
            // Pieces of 4 and 6 bytes with keep = 7 become 4 and 3.
            for (int i = 0; i < count && keep > 0; ++i) {
                const std::size_t n = std::min(keep, iov[i].iov_len);
                cut.push_back({iov[i].iov_base, n});
                keep -= n;
            }
            return base_.writev(fd, cut.data(), static_cast<int>(cut.size()));
        });
}

void FaultEnv::hold_next_sync() {
    std::lock_guard lock(hold_mu_);
    hold_next_ = true;
    hold_name_.reset();
}

void FaultEnv::hold_next_sync_of(std::string file_name) {
    std::lock_guard lock(hold_mu_);
    hold_next_ = true;
    hold_name_ = std::move(file_name);
}

void FaultEnv::wait_sync_held() {
    std::unique_lock lock(hold_mu_);
    // The flag stays set until release_sync, so it doesn't matter whether the sync arrives before
    // or after this call.
    hold_cv_.wait(lock, [&] { return holding_; });
}

void FaultEnv::release_sync() {
    std::lock_guard lock(hold_mu_);
    // Also cancels a hold that no sync has reached yet.
    hold_next_ = false;
    holding_ = false;
    hold_cv_.notify_all();
}

int FaultEnv::fsync(int fd) {
    {
        std::unique_lock lock(hold_mu_);
        const auto name = names_.find(fd);
        if (hold_next_ && (!hold_name_ || (name != names_.end() && name->second == *hold_name_))) {
            hold_next_ = false;
            holding_ = true;
            hold_cv_.notify_all();
            // Waiting releases hold_mu_, so other threads can still open, close and sync. The
            // request was cleared above, so only one sync is held. It is counted only after its
            // release, so a fault armed in the meantime can still hit it.
            hold_cv_.wait(lock, [&] { return !holding_; });
        }
    }
    if (auto v = count_call(IoOp::Sync); v.fail) return -v.err;
    return base_.fsync(fd);
}

int FaultEnv::ftruncate(int fd, std::uint64_t length) {
    if (auto v = count_call(IoOp::Truncate); v.fail) return -v.err;
    const std::uint64_t now = length_of(fd);
    const int rc = base_.ftruncate(fd, length);
    if (rc == 0 && length < now) give_back(now - length);
    return rc;
}

int FaultEnv::allocate(int fd, std::uint64_t length) {
    if (auto v = count_call(IoOp::Allocate); v.fail) return -v.err;
    const std::uint64_t now = length_of(fd);
    std::lock_guard lock(mu_);
    // Only growth is charged: going from 100 to 150 bytes takes 50. If that doesn't fit, nothing
    // is reserved, unlike a write, which takes what it can.
    if (free_ && length > now) {
        if (length - now > *free_) return -ENOSPC;
        *free_ -= length - now;
    }
    return base_.allocate(fd, length);
}

int FaultEnv::try_lock(int fd) {
    if (auto v = count_call(IoOp::Lock); v.fail) return -v.err;
    return base_.try_lock(fd);
}

int FaultEnv::fstat(int fd, struct stat& st) {
    if (auto v = count_call(IoOp::Stat); v.fail) return -v.err;
    return base_.fstat(fd, st);
}

int FaultEnv::stat(const std::filesystem::path& path, struct stat& st, bool follow_links) {
    if (auto v = count_call(IoOp::Stat); v.fail) return -v.err;
    return base_.stat(path, st, follow_links);
}

int FaultEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto v = count_call(IoOp::Rename); v.fail) return -v.err;
    // The replaced file's length has to be read before the rename, as its name refers to the new
    // file afterwards.
    const std::uint64_t replaced = length_of(to);
    const int rc = base_.rename(from, to);
    if (rc == 0) give_back(replaced);
    return rc;
}

int FaultEnv::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto v = count_call(IoOp::Rename); v.fail) return -v.err;
    // This call never replaces a file, so there is no space to give back.
    return base_.rename_noreplace(from, to);
}

int FaultEnv::unlink(const std::filesystem::path& path) {
    if (auto v = count_call(IoOp::Remove); v.fail) return -v.err;
    const std::uint64_t length = length_of(path);
    const int rc = base_.unlink(path);
    if (rc == 0) give_back(length);
    return rc;
}

int FaultEnv::rmdir(const std::filesystem::path& path) {
    if (auto v = count_call(IoOp::Remove); v.fail) return -v.err;
    return base_.rmdir(path);
}

int FaultEnv::remove_tree(const std::filesystem::path& path) {
    // A whole tree counts as one Remove, however many files it holds.
    if (auto v = count_call(IoOp::Remove); v.fail) return -v.err;
    return base_.remove_tree(path);
}

int FaultEnv::mkdir(const std::filesystem::path& path) {
    if (auto v = count_call(IoOp::Mkdir); v.fail) return -v.err;
    return base_.mkdir(path);
}

int FaultEnv::create_dirs(const std::filesystem::path& path) {
    if (auto v = count_call(IoOp::Mkdir); v.fail) return -v.err;
    return base_.create_dirs(path);
}

int FaultEnv::list_dir(const std::filesystem::path& path, std::vector<std::string>& names) {
    if (auto v = count_call(IoOp::List); v.fail) return -v.err;
    return base_.list_dir(path, names);
}

int FaultEnv::sync_dir(const std::filesystem::path& path) {
    if (auto v = count_call(IoOp::DirSync); v.fail) return -v.err;
    return base_.sync_dir(path);
}

}  // namespace kvl::testutil
