// RAII file access over an Env (core/env.hpp): every storage component opens a file per
// operation, works through one of these, and lets the destructor close it. A File remembers the
// Env it was opened with and makes every call through it. Failures become Io errors carrying the
// system's text, its error number and the path; reads, writes, syncs and truncations retry on
// EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace kvl {

namespace fs = std::filesystem;

class File {
public:
    using Mode = OpenMode;

    static File open(Env& env, const fs::path& path, Mode mode);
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
    // takes it all.
    void write_all(std::span<const std::span<const std::byte>> pieces);
    // Asks the kernel to start writing the byte range to the device now, without waiting for it
    // (a later sync then has less left to wait for). Only a hint: failures are ignored, and the
    // range is durable only after sync().
    void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
    // Forces data and metadata to stable storage.
    void sync();
    void truncate(std::uint64_t length);
    // Env::allocate: `length` bytes of real storage from the start of the file.
    void allocate(std::uint64_t length);
    const fs::path& path() const { return path_; }
    Env& env() const { return *env_; }

private:
    File(Env& env, int fd, fs::path path) : env_(&env), fd_(fd), path_(std::move(path)) {}
    [[noreturn]] void fail(long rc) const;
    Env* env_ = nullptr;
    int fd_ = -1;
    fs::path path_;
};

// Path helpers with the same error model; each names its path in its errors.
std::optional<std::uint64_t> file_size_if_exists(Env& env, const fs::path& path);
bool path_exists(Env& env, const fs::path& path);  // a path that cannot be examined counts as absent
// The file type of `path` without following a last symbolic link; nothing when it is absent.
std::optional<fs::file_type> symlink_type(Env& env, const fs::path& path);
struct stat stat_path(Env& env, const fs::path& path);  // links followed
void create_dirs(Env& env, const fs::path& dir);
bool create_dir(Env& env, const fs::path& dir);  // false when the name is taken already
std::vector<std::string> list_dir_names(Env& env, const fs::path& dir);
std::vector<std::byte> read_whole_file(Env& env, const fs::path& path);
void rename_file(Env& env, const fs::path& from, const fs::path& to);
// As rename_file, but a taken `to` (anything there, a dangling link too) is an Io error with
// EEXIST naming `to`, and nothing moves.
void rename_file_noreplace(Env& env, const fs::path& from, const fs::path& to);
void remove_file(Env& env, const fs::path& path);  // absent files are not an error
void remove_tree(Env& env, const fs::path& path);  // absent paths are not an error
void sync_dir(Env& env, const fs::path& dir);
// Replaces the file at `path` whole: the bytes go to `path` + ".tmp", which is synced and renamed
// over `path`, and then the directory is synced. A crash leaves the old file or the new one,
// never an empty or partial file. When a step before the rename fails, the temporary is removed
// and `path` is as it was; when the directory sync fails, `path` holds the new bytes but the
// call still fails, as they may not survive a crash.
void replace_file(Env& env, const fs::path& path, std::span<const std::byte> bytes);
inline void replace_file(Env& env, const fs::path& path, std::string_view text) {
    replace_file(env, path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

}  // namespace kvl
