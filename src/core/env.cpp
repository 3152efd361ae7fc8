/*
 * Carries out the Env file operations as direct POSIX and Linux calls and turns their failures
 * into negative errno values, so callers test the sign of a result and never read errno. Most
 * methods pass one system call through a shared conversion helper; those whose call reports errors
 * differently, or needs a retry or a fallback, convert by hand. The object has no data members, so
 * nothing carries over between calls except what the kernel keeps for a descriptor. One
 * process-wide instance is handed out by reference.
 */
#include "core/env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kvl {

namespace {

// The result of a call that sets errno: the result itself, or -errno.
template <typename T>
T result(T rc) {
    // A missing file, for example, makes open return -1 with errno ENOENT (2), and the caller gets
    // -2. Zero and positive results, such as byte counts and descriptors, pass through unchanged.
    return rc < 0 ? static_cast<T>(-errno) : rc;
}

// Read and ReadWrite fail on a missing file, while the other modes create it. CreateExcl also
// fails if the name exists. O_CLOEXEC keeps descriptors from leaking into programs the process
// executes.
int flags_of(OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read: flags |= O_RDONLY; break;
        case OpenMode::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case OpenMode::ReadWrite: flags |= O_RDWR; break;
        case OpenMode::CreateTrunc: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case OpenMode::CreateExcl: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        case OpenMode::OpenOrCreate: flags |= O_RDWR | O_CREAT; break;
    }
    return flags;
}

class PosixEnv final : public Env {
public:
    int open(const std::filesystem::path& path, OpenMode mode) override {
        return result(::open(path.c_str(), flags_of(mode), 0644));
    }
    void close(int fd) noexcept override { ::close(fd); }
    // Reads and writes make a single attempt: a short count is returned as it is, and an
    // interrupted call comes back as -EINTR, so looping is left to the caller.
    ssize_t read(int fd, void* buf, std::size_t n) override { return result(::read(fd, buf, n)); }
    ssize_t pread(int fd, void* buf, std::size_t n, std::uint64_t offset) override {
        return result(::pread(fd, buf, n, static_cast<off_t>(offset)));
    }
    ssize_t write(int fd, const void* buf, std::size_t n) override { return result(::write(fd, buf, n)); }
    ssize_t writev(int fd, const iovec* iov, int count) override { return result(::writev(fd, iov, count)); }
    int fsync(int fd) override { return result(::fsync(fd)); }
    int ftruncate(int fd, std::uint64_t length) override {
        return result(::ftruncate(fd, static_cast<off_t>(length)));
    }
    int allocate(int fd, std::uint64_t length) override {
        // posix_fallocate reports its error as its result, not through errno; where the file
        // system has no fallocate, the C library writes the blocks instead.
        int rc;
        while ((rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length))) == EINTR) {
        }
        return -rc;
    }
    int seek(int fd, std::uint64_t offset) override {
        // The new offset is reduced to 0 because a large one would not fit in an int.
        return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -errno : 0;
    }
    int fstat(int fd, struct stat& st) override { return result(::fstat(fd, &st)); }
    int try_lock(int fd) override {
        int rc;
        // LOCK_NB makes a lock held elsewhere fail at once with -EWOULDBLOCK instead of blocking;
        // only a signal causes a retry.
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        return rc != 0 ? -errno : 0;
    }
    // Only starts writing dirty pages out; it gives no durability, so fsync is still needed.
    void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept override {
        ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
    }

    int stat(const std::filesystem::path& path, struct stat& st, bool follow_links) override {
        return result(follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st));
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return result(::rename(from.c_str(), to.c_str()));
    }
    int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // Other errors, such as -EEXIST for a taken name, are final; only these two lead to the
        // fallback.
        if (errno != EINVAL && errno != ENOSYS) return -errno;
        // A file system without the flag: a hard link fails on a taken name just the same, and
        // the old name then goes.
        if (::link(from.c_str(), to.c_str()) != 0) return -errno;
        ::unlink(from.c_str());
        return 0;
    }
    int unlink(const std::filesystem::path& path) override { return result(::unlink(path.c_str())); }
    int rmdir(const std::filesystem::path& path) override { return result(::rmdir(path.c_str())); }
    int mkdir(const std::filesystem::path& path) override { return result(::mkdir(path.c_str(), 0777)); }
    int create_dirs(const std::filesystem::path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        return ec ? -ec.value() : 0;
    }
    int list_dir(const std::filesystem::path& path, std::vector<std::string>& names) override {
        DIR* d = ::opendir(path.c_str());
        if (!d) return -errno;
        // readdir returns null both at the end and on error, so errno must be cleared first to
        // tell them apart.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        // Saved before closedir, which may overwrite errno. Names read before an error stay in the
        // vector.
        const int err = errno;
        ::closedir(d);
        return -err;
    }
    int sync_dir(const std::filesystem::path& path) override {
        // Syncing the directory itself is what makes created, renamed or removed entries durable.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -errno;
        int rc;
        while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
        }
        const int err = rc != 0 ? errno : 0;
        ::close(fd);
        return -err;
    }
    int remove_tree(const std::filesystem::path& path) override {
        std::error_code ec;
        // A path that does not exist is no error here, so the result is 0.
        std::filesystem::remove_all(path, ec);
        return ec ? -ec.value() : 0;
    }
};

}  // namespace

Env& Env::posix() {
    // Never destroyed: an engine thread still working while the process exits (a daemon thread's
    // call, the maintenance worker) must not meet a destroyed environment.
    static PosixEnv* const env = new PosixEnv;
    return *env;
}

}  // namespace kvl
