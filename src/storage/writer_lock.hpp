// The writer lock of an engine directory: one handle at a time may change a directory, in one
// process or in several. The lock is an exclusive flock on the file `writer.lock` of the
// directory, taken without waiting and held by the descriptor a WriterLock keeps open until it
// is released; a flock belongs to the open file, so two handles of one process conflict as two
// processes do. The file holds one fixed record telling others who holds the lock and how often
// it changed hands (docs/formats.md):
//
//   "pid <decimal>\ngeneration <decimal>\n", padded with spaces to 64 bytes
//
// pid is the holder's process id while the lock is held and 0 after a clean release; the
// generation grows by one at every take and every release. A handle that took the lock compares
// the generation and the directory's files with what it saw at its last refresh (DirStamp) to
// learn whether another handle changed the directory meanwhile; the files catch a holder that was
// killed before its release. A directory without the file (written before the lock existed) is
// generation 0, and the file is created at the first take.
//
// Threads: a WriterLock belongs to one engine record and is used under its exclusive access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace kvl {

inline constexpr const char* kWriterLockFileName = "writer.lock";
inline constexpr std::size_t kWriterLockRecordSize = 64;

struct LockRecord {
    std::uint64_t pid = 0;         // the holder; 0 when released cleanly (or never taken)
    std::uint64_t generation = 0;  // takes and releases so far
    bool operator==(const LockRecord&) const = default;
};

// The record of `dir`'s lock file, read without creating or locking it: {0, 0} when the file is
// absent; nothing when it cannot be read or holds no whole record (a take in progress).
std::optional<LockRecord> read_lock_record(Env& env, const std::filesystem::path& dir) noexcept;

class WriterLock {
public:
    // Takes `dir`'s writer lock, creating the lock file when absent, and records this process as
    // its holder. `previous` receives the record found (nothing when it was unreadable). Throws
    // Io, with nothing taken:
    //   "engine directory '{dir}' is locked by another writer (process {pid}); this handle can
    //    read and refresh it, not change it"  (os_errno EWOULDBLOCK; "another handle of this
    //    process" when the holder is this process, no pid when the record does not name one)
    //   "engine directory '{dir}' is read-only ({reason}); this handle can read and refresh it,
    //    not change it"  (os_errno EROFS, EACCES or EPERM: the file cannot be created or written)
    //   any other failure of the file as the file's Io error.
    static WriterLock acquire(Env& env, const std::filesystem::path& dir, std::optional<LockRecord>& previous);

    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&&) = delete;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    // Releases: the record says "released" with the next generation (best effort), and the
    // descriptor's close lets the lock go. In a child forked from the holder only the inherited
    // descriptor is closed: the lock stays the parent's.
    ~WriterLock();

    // Whether this process took it: a child forked from the holder inherits the descriptor, and
    // with it the lock of the parent, which it must not use as its own.
    bool held_here() const;

private:
    WriterLock(Env& env, int fd, std::uint64_t generation);
    Env* env_;
    int fd_;
    std::uint64_t generation_;  // the one this take wrote
    std::uint64_t pid_;         // the process that took it
};

// What a handle saw of its directory: the lock record and the identity of each of the engine's
// files (name, size, modification and change times, inode); files of others that share the
// directory do not count. Equal stamps mean that nothing was
// written between them; a stamp that could not be taken whole equals no other.
struct DirStamp {
    struct FileId {
        std::string name;
        std::uint64_t size = 0, mtime_ns = 0, ctime_ns = 0, ino = 0;
        bool operator==(const FileId&) const = default;
    };
    bool known = false;
    std::optional<LockRecord> lock;
    std::vector<FileId> files;  // by name

    // Whether `now` shows the same files, and a lock record of the same generation as `lock`
    // here (whoever holds it now).
    bool unchanged_in(const DirStamp& now) const;
};

// Never throws: a directory that cannot be listed, or a file that cannot be examined, gives an
// unknown stamp.
// `counts(name)` says which files are the engine's.
DirStamp stamp_directory(Env& env, const std::filesystem::path& dir, bool (*counts)(std::string_view name)) noexcept;

}  // namespace kvl
