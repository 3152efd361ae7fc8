/*
 * Turns the negative error numbers of an Env into exceptions, both for an open file owned by an
 * object and for paths handled by free functions. Transfer loops carry on after short counts and
 * repeat interrupted calls, and failed calls are reported with the path they worked on. Some
 * outcomes are answers instead, such as a missing path or a taken name, and come back as values.
 * replace_file combines the pieces into a crash-safe rewrite.
 */
#include "core/file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/error.hpp"

namespace kvl {

namespace {

// Expects the negative result as the Env returned it: -2 becomes os_errno() 2. The long takes both
// int and ssize_t results.
[[noreturn]] void throw_at(long rc, const fs::path& path) { throw Error::io_errno(static_cast<int>(-rc), path.string()); }

// Runs `call` (a system call through the Env) until it is not interrupted.
template <typename Call>
auto retry(Call&& call) {
    // Only -EINTR loops, without a limit; short counts and other errors go back to the caller. An
    // interrupted call transferred nothing, so repeating it with the same arguments is right.
    for (;;) {
        auto rc = call();
        if (rc != -EINTR) return rc;
    }
}

}  // namespace

void File::fail(long rc) const { throw_at(rc, path_); }

File File::open(Env& env, const fs::path& path, Mode mode) {
    const int fd = retry([&] { return env.open(path, mode); });
    // Descriptor 0 is valid, so only negative values are failures. The File is built after this
    // check and therefore never owns a failed open.
    if (fd < 0) throw_at(fd, path);
    return File(env, fd, path);
}

// Setting the source to -1 leaves one owner; otherwise both destructors would close the same
// number, which may by then belong to another file.
File::File(File&& other) noexcept : env_(other.env_), fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it. The old descriptor is
    // closed before env_ is overwritten, because it belongs to the Env that opened it.
    if (this != &other) {
        if (fd_ >= 0) env_->close(fd_);
        env_ = other.env_;
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    // close reports no result, so a caller that must know its bytes reached the device has to call
    // sync() first.
    if (fd_ >= 0) env_->close(fd_);
}

std::uint64_t File::size() const {
    struct stat st{};
    if (const int rc = env_->fstat(fd_, st); rc < 0) fail(rc);
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read_some(std::span<std::byte> buf) {
    const ssize_t n = retry([&] { return env_->read(fd_, buf.data(), buf.size()); });
    if (n < 0) fail(n);
    return static_cast<std::size_t>(n);
}

void File::read_exact(std::span<std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t n = read_some(buf.subspan(done));
        // Bytes read so far stay in `buf` and the position has moved past them. This error names
        // no path; a caller that wants one has to add it.
        if (n == 0) throw Error::unexpected_eof();
        done += n;
    }
}

// Leaves the file position alone. With a 10-byte file, offset 6 and an 8-byte buffer, the first
// pread gives 4 bytes, the next one at offset 10 gives 0, and the result is 4.
std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buf) const {
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = retry([&] { return env_->pread(fd_, buf.data() + done, buf.size() - done, offset + done); });
        if (n < 0) fail(n);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) const {
    if (read_at(offset, buf) != buf.size()) throw Error::unexpected_eof();
}

void File::seek(std::uint64_t offset) {
    if (const int rc = env_->seek(fd_, offset); rc < 0) fail(rc);
}

// When this throws, a leading part of the data may already be in the file, and the error does not
// say how much.
void File::write_all(std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = retry([&] { return env_->write(fd_, data.data() + done, data.size() - done); });
        if (n < 0) fail(n);
        if (n == 0) fail(-ENOSPC);  // nothing taken: retrying would spin
        done += static_cast<std::size_t>(n);
    }
}

void File::write_all(std::span<const std::span<const std::byte>> pieces) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    // Empty pieces are dropped because a writev of nothing but empty pieces returns 0, which the
    // loop below would report as a full device. The list is a private copy, so the loop may edit
    // it after a short write; the bytes themselves are only read.
    for (const auto& p : pieces)
        if (!p.empty()) iov.push_back({const_cast<std::byte*>(p.data()), p.size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        // writev refuses more than IOV_MAX entries, so longer lists go out in several calls: with
        // a limit of 1024, 2500 pieces take at least three.
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = retry([&] { return env_->writev(fd_, iov.data() + first, count); });
        if (n < 0) fail(n);
        if (n == 0) fail(-ENOSPC);
        // A short write: skip what was taken and go on from the middle of a piece.
        auto left = static_cast<std::size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        // For pieces of 5, 3 and 4 bytes and a write that took 7, the first piece is skipped, and
        // the second resumes at its byte 2 with 1 byte left.
        if (left) {
            iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
    env_->start_writeback(fd_, offset, length);
}

void File::sync() {
    // Only an interruption is repeated. After a real failure Linux may drop the unwritten pages,
    // so a second fsync could succeed although data was lost.
    if (const int rc = retry([&] { return env_->fsync(fd_); }); rc < 0) fail(rc);
}

void File::truncate(std::uint64_t length) {
    if (const int rc = retry([&] { return env_->ftruncate(fd_, length); }); rc < 0) fail(rc);
}

void File::allocate(std::uint64_t length) {
    if (const int rc = retry([&] { return env_->allocate(fd_, length); }); rc < 0) fail(rc);
}

std::optional<std::uint64_t> file_size_if_exists(Env& env, const fs::path& path) {
    struct stat st{};
    if (const int rc = env.stat(path, st, true); rc < 0) {
        if (rc == -ENOENT) return std::nullopt;
        throw_at(rc, path);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(Env& env, const fs::path& path) {
    struct stat st{};
    // Links are followed, so a dangling link gives false although its name is taken; symlink_type
    // does see it.
    return env.stat(path, st, true) == 0;
}

std::optional<fs::file_type> symlink_type(Env& env, const fs::path& path) {
    struct stat st{};
    if (const int rc = env.stat(path, st, false); rc < 0) {
        if (rc == -ENOENT) return std::nullopt;
        throw_at(rc, path);
    }
    if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
    if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
    if (S_ISREG(st.st_mode)) return fs::file_type::regular;
    // Sockets, pipes and devices all end up here.
    return fs::file_type::unknown;
}

struct stat stat_path(Env& env, const fs::path& path) {
    struct stat st{};
    if (const int rc = env.stat(path, st, true); rc < 0) throw_at(rc, path);
    return st;
}

void create_dirs(Env& env, const fs::path& dir) {
    if (const int rc = env.create_dirs(dir); rc < 0) throw_at(rc, dir);
}

bool create_dir(Env& env, const fs::path& dir) {
    const int rc = env.mkdir(dir);
    // mkdir tests and creates in one step, so of several racing callers just one gets true. False
    // does not mean that the existing entry is a directory.
    if (rc == -EEXIST) return false;
    if (rc < 0) throw_at(rc, dir);
    return true;
}

std::vector<std::string> list_dir_names(Env& env, const fs::path& dir) {
    std::vector<std::string> names;
    if (const int rc = env.list_dir(dir, names); rc < 0) throw_at(rc, dir);
    return names;
}

std::vector<std::byte> read_whole_file(Env& env, const fs::path& path) {
    File f = File::open(env, path, File::Mode::Read);
    std::vector<std::byte> out(f.size());
    std::size_t n = f.read_at(0, out);
    // The file may have shrunk since size() was taken; this cuts off the zero bytes that were
    // never filled. Bytes added after size() are not read.
    out.resize(n);
    return out;
}

void rename_file(Env& env, const fs::path& from, const fs::path& to) {
    if (const int rc = env.rename(from, to); rc < 0) {
        throw Error::io_errno(-rc, from.string() + " -> " + to.string());
    }
}

void rename_file_noreplace(Env& env, const fs::path& from, const fs::path& to) {
    if (const int rc = env.rename_noreplace(from, to); rc < 0) {
        // A taken name concerns the target alone, so here text(1) is a usable path; the other
        // failures carry "from -> to" in it.
        if (rc == -EEXIST) throw_at(rc, to);
        throw Error::io_errno(-rc, from.string() + " -> " + to.string());
    }
}

void remove_file(Env& env, const fs::path& path) {
    if (const int rc = env.unlink(path); rc < 0 && rc != -ENOENT) throw_at(rc, path);
}

void remove_tree(Env& env, const fs::path& path) {
    if (const int rc = env.remove_tree(path); rc < 0) throw_at(rc, path);
}

void sync_dir(Env& env, const fs::path& dir) {
    if (const int rc = env.sync_dir(dir); rc < 0) throw_at(rc, dir);
}

void replace_file(Env& env, const fs::path& path, std::span<const std::byte> bytes) {
    fs::path tmp = path;
    // Appends to the file name, so "d/meta" gives "d/meta.tmp" in the same directory, as a rename
    // cannot cross file systems. The name is fixed, so replacements of one path must not overlap.
    tmp += ".tmp";
    try {
        {
            // The sync comes before the rename so that the new name cannot outlive a crash without
            // its contents. The inner scope closes the file before it is renamed or removed.
            File f = File::open(env, tmp, File::Mode::CreateTrunc);
            f.write_all(bytes);
            f.sync();
        }
        rename_file(env, tmp, path);
    } catch (...) {
        // A failed removal is swallowed here so that the rethrow below still passes on the
        // original error.
        try {
            remove_file(env, tmp);
        } catch (...) {
            // The first error is the one worth reporting; a stale temporary is truncated by the
            // next replacement.
        }
        throw;
    }
    // Outside the try, since after the rename there is no temporary left to remove. A bare "meta"
    // has an empty parent path, so the current directory is synced instead.
    sync_dir(env, path.has_parent_path() ? path.parent_path() : fs::path("."));
}

}  // namespace kvl
