// Env: the engine's one seam to the file system. Every file operation of the engine (open, read,
// write, sync, truncate, rename, remove, directory work) is a call on the Env it was given, so a
// test can hand the engine an environment that fails the Nth operation of a kind, makes a write
// short or tears it, and check what the engine leaves behind. Env::posix() is the process's real
// environment; the engine uses it unless its options name another.
//
// The calls are thin: each is one system call (or a short fixed sequence, such as creating a
// directory and its parents) and reports failure as a negative error number, never by throwing
// and never through the global errno. EINTR is passed up like any other error; the layer above
// (core/file) decides what to retry and turns failures into Io errors that name the file.
//
// Threads: an Env is shared by every thread of an engine (the maintenance thread, the graph
// linker and the batch writer's helper thread do I/O too), so implementations are thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvl {

enum class OpenMode {
    Read,          // existing file, read only
    Append,        // existing or new file, writes go to the end
    ReadWrite,     // existing file, read and positioned write
    CreateTrunc,   // new or emptied file, write only
    CreateExcl,    // new file that must not exist yet, write only
    OpenOrCreate,  // existing or new file, read and positioned write, never truncated
};

class Env {
public:
    virtual ~Env() = default;

    // The real file system. Lives as long as the process.
    static Env& posix();

    // Descriptor operations. Results >= 0 are the system call's result; < 0 is -errno.
    virtual int open(const std::filesystem::path& path, OpenMode mode) = 0;  // new descriptor
    virtual void close(int fd) noexcept = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
    virtual ssize_t pread(int fd, void* buf, std::size_t n, std::uint64_t offset) = 0;
    // May take fewer bytes than given; the caller goes on with the rest.
    virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
    virtual ssize_t writev(int fd, const iovec* iov, int count) = 0;
    virtual int fsync(int fd) = 0;
    virtual int ftruncate(int fd, std::uint64_t length) = 0;
    // Gives the file `length` bytes of real storage from its start (blocks taken now, so that
    // later writes into them cannot fail for want of space); the file grows to `length` if it is
    // shorter. 0 or -errno (-ENOSPC when the device cannot hold them).
    virtual int allocate(int fd, std::uint64_t length) = 0;
    virtual int seek(int fd, std::uint64_t offset) = 0;
    virtual int fstat(int fd, struct stat& st) = 0;
    // Takes an exclusive advisory lock (flock) on the open file without waiting: 0 when taken,
    // -EWOULDBLOCK when another open file description holds it (in this process or another).
    // Released when the descriptor is closed.
    virtual int try_lock(int fd) = 0;
    // A hint to start writing a range back now; failures do not matter to anyone.
    virtual void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept = 0;

    // Path operations. 0 on success, -errno on failure.
    // stat (follow_links) or lstat; -ENOENT for a missing path.
    virtual int stat(const std::filesystem::path& path, struct stat& st, bool follow_links) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // As rename, but -EEXIST (touching nothing) when `to` names anything already, a dangling
    // link included: publishes a file under a name that another writer may take at the same time.
    virtual int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual int unlink(const std::filesystem::path& path) = 0;  // -ENOENT when absent
    virtual int rmdir(const std::filesystem::path& path) = 0;
    // One directory; -EEXIST when the name is taken.
    virtual int mkdir(const std::filesystem::path& path) = 0;
    // The directory and its missing parents; 0 when it exists already.
    virtual int create_dirs(const std::filesystem::path& path) = 0;
    // The names in a directory, without "." and "..", in the system's order.
    virtual int list_dir(const std::filesystem::path& path, std::vector<std::string>& names) = 0;
    // Makes the directory's entries (creations, renames, removals) durable.
    virtual int sync_dir(const std::filesystem::path& path) = 0;
    // Removes a file or a directory with everything below it (links are removed, not followed);
    // 0 when the path is absent.
    virtual int remove_tree(const std::filesystem::path& path) = 0;
};

}  // namespace kvl
