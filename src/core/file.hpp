// RAII file access: the only place that calls open/read/write/fsync. Every storage component
// opens a file per operation, works through one of these, and lets the destructor close it.
// System-call failures become Io errors carrying the system's text and error number; writes
// and syncs retry on EINTR. A small fault-injection hook lets tests make writes or syncs fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvl {

namespace fs = std::filesystem;

class File {
public:
    enum class Mode {
        Read,          // existing file, read only
        Append,        // existing or new file, writes go to the end
        ReadWrite,     // existing file, read and positioned write
        CreateTrunc,   // new or emptied file, write only
        CreateExcl,    // new file that must not exist yet, write only
    };

    static File open(const fs::path& path, Mode mode);
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    std::uint64_t size() const;
    // Reads exactly buf.size() bytes at the current position; a short file is an UnexpectedEof Io.
    void read_exact(std::span<std::byte> buf);
    // Reads up to buf.size() bytes at the current position; returns how many (0 at end of file).
    std::size_t read_some(std::span<std::byte> buf);
    // Positioned read of exactly buf.size() bytes; UnexpectedEof when the file is shorter.
    void read_exact_at(std::uint64_t offset, std::span<std::byte> buf) const;
    // Positioned read of up to buf.size() bytes; returns how many were read.
    std::size_t read_at(std::uint64_t offset, std::span<std::byte> buf) const;
    void seek(std::uint64_t offset);
    // Writes every byte (one write call unless the kernel takes less).
    void write_all(std::span<const std::byte> data);
    void write_all(const void* data, std::size_t n) {
        write_all(std::span<const std::byte>(static_cast<const std::byte*>(data), n));
    }
    // Writes every byte of the pieces, in order, as one gathering write (writev) where the kernel
    // takes it all; the same fault hook as write_all counts the call once.
    void write_all(std::span<const std::span<const std::byte>> pieces);
    // Asks the kernel to start writing the byte range to the device now, without waiting for it
    // (a later sync then has less left to wait for). Only a hint: failures are ignored, and the
    // range is durable only after sync().
    void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
    // Forces data and metadata to stable storage.
    void sync();
    void truncate(std::uint64_t length);
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

private:
    File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    fs::path path_;
};

// Path helpers with the same error model.
std::optional<std::uint64_t> file_size_if_exists(const fs::path& path);
void create_dirs(const fs::path& dir);
std::vector<std::string> list_dir_names(const fs::path& dir);
std::vector<std::byte> read_whole_file(const fs::path& path);
void rename_file(const fs::path& from, const fs::path& to);
void remove_file(const fs::path& path);  // absent files are not an error
void sync_dir(const fs::path& dir);

// Test hook: counts down and fails the Nth following operation of a kind with the given errno.
// 0 means "never". Cheap enough to leave in release builds (one relaxed load per call).
struct FileFaults {
    std::atomic<int> fail_write_after{0};
    std::atomic<int> fail_sync_after{0};
    std::atomic<int> fail_remove_after{0};
    std::atomic<int> error_number{5};  // EIO
    void reset() {
        fail_write_after = 0;
        fail_sync_after = 0;
        fail_remove_after = 0;
        error_number = 5;
    }
};
FileFaults& file_faults();

}  // namespace kvl
