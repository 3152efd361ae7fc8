#include "core/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/error.hpp"

namespace kvl {

namespace {

[[noreturn]] void throw_errno(int err = errno) { throw Error::io_errno(err); }

// Decrements a countdown; true when this call is the one that must fail.
bool injected(std::atomic<int>& countdown) {
    int n = countdown.load(std::memory_order_relaxed);
    while (n > 0) {
        if (countdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

}  // namespace

FileFaults& file_faults() {
    static FileFaults faults;
    return faults;
}

File File::open(const fs::path& path, Mode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case Mode::ReadWrite: flags |= O_RDWR; break;
        case Mode::CreateTrunc: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::CreateExcl: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno();
    return File(fd, path);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t File::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) throw_errno();
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read_some(std::span<std::byte> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno();
    }
}

void File::read_exact(std::span<std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t n = read_some(buf.subspan(done));
        if (n == 0) throw Error::unexpected_eof();
        done += n;
    }
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buf) const {
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) const {
    if (read_at(offset, buf) != buf.size()) throw Error::unexpected_eof();
}

void File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw_errno();
}

void File::write_all(std::span<const std::byte> data) {
    if (injected(file_faults().fail_write_after)) throw_errno(file_faults().error_number.load());
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        done += static_cast<std::size_t>(n);
    }
}

void File::write_all(std::span<const std::span<const std::byte>> pieces) {
    if (injected(file_faults().fail_write_after)) throw_errno(file_faults().error_number.load());
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (const auto& p : pieces)
        if (!p.empty()) iov.push_back({const_cast<std::byte*>(p.data()), p.size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd_, iov.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        // A short write: skip what was taken and go on from the middle of a piece.
        auto left = static_cast<std::size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left) {
            iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
    ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

void File::sync() {
    if (injected(file_faults().fail_sync_after)) throw_errno(file_faults().error_number.load());
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) throw_errno();
    }
}

void File::truncate(std::uint64_t length) {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) throw_errno();
    }
}

std::optional<std::uint64_t> file_size_if_exists(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno();
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::io_errno(ec.value());
}

std::vector<std::string> list_dir_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw_errno();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) throw_errno(err);
    return names;
}

std::vector<std::byte> read_whole_file(const fs::path& path) {
    File f = File::open(path, File::Mode::Read);
    std::vector<std::byte> out(f.size());
    std::size_t n = f.read_at(0, out);
    out.resize(n);
    return out;
}

void rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno();
}

void remove_file(const fs::path& path) {
    if (injected(file_faults().fail_remove_after)) throw_errno(file_faults().error_number.load());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno();
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    int err = errno;
    ::close(fd);
    if (rc != 0) throw_errno(err);
}

}  // namespace kvl
