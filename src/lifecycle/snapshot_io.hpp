// The building blocks of snapshot archives: a SHA-256 accumulator (OpenSSL EVP), and a tar
// writer and reader (libarchive) whose bytes go through the RAII File layer, so file faults and
// errors surface as kvl::Error with their own texts. Internal to the snapshot and checkpoint
// components.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file.hpp"

struct archive;
struct evp_md_ctx_st;

namespace kvl {

// Files are read for hashing and archiving in blocks of this size.
inline constexpr std::size_t kFileBlockBytes = 1 << 20;

// `text` in double quotes with backslash escapes for quotes, backslashes and control
// characters (\n, \r, \t, \0, else \u{hex}), as error details show user-given names.
std::string quote_text(std::string_view text);

// A relative path as its components. Compared one by one, "a/b" sorts before "a.b" (as a tree
// walk would) rather than after it (as raw bytes would).
using PathParts = std::vector<std::string>;
std::string join_parts(const PathParts& parts);  // components joined by "/"
fs::path parts_path(const fs::path& base, const PathParts& parts);

class Sha256;
// The per-file record of the content digest that precedes the file's bytes: the relative path,
// one zero byte, the length as u64 little-endian.
void digest_record_header(Sha256& h, const PathParts& parts, std::uint64_t size);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t n);
    std::string hex();  // finishes the digest: 64 lowercase hex characters

private:
    evp_md_ctx_st* ctx_;
};

// Writes a tar stream (pax-restricted: plain ustar headers, pax extended headers only where a
// name or value does not fit) into `out`. Errors are Io; an error of the File layer is rethrown
// as it was.
class TarWriter {
public:
    explicit TarWriter(File& out);
    ~TarWriter();
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // Starts a member with the type, mode, ids and time of `st` and the given size.
    void add(const std::string& name, const struct stat& st, std::uint64_t size);
    void data(const void* p, std::size_t n);
    // Writes the end-of-archive marker and flushes. Without it the archive is incomplete.
    void finish();

private:
    friend struct TarWriteCallbacks;
    [[noreturn]] void fail();
    archive* a_;
    File& out_;
    std::optional<Error> io_error_;
};

// Reads a tar stream (ustar, GNU or pax) from `in`. Errors are Io.
class TarReader {
public:
    struct Member {
        std::string name;       // as stored (pax names preferred)
        bool regular = false;   // a regular file with data (not a hard link)
        std::int64_t size = 0;  // declared data size
    };

    explicit TarReader(File& in);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    std::optional<Member> next();
    // Up to buf.size() bytes of the current member's data; 0 at its end.
    std::size_t read(std::span<std::byte> buf);
    // The whole member as text; over `limit` bytes is SnapshotIntegrity "entry exceeds maximum
    // allowed size of {limit} bytes".
    std::string read_small(std::uint64_t limit);
    // Passes over the rest of the current member's data, seeking rather than reading where the
    // stretch is long.
    void skip();
    // After next() has returned nothing: whether the stream ended with the end-of-archive marker
    // (two zero blocks right after the last member). A stream cut off between two members reads
    // as complete otherwise. Members must have been read to their end or skipped.
    bool ended_with_marker() const;

private:
    friend struct TarReadCallbacks;
    [[noreturn]] void fail();
    archive* a_;
    File& in_;
    std::vector<std::byte> block_;
    std::optional<Error> io_error_;
    std::int64_t declared_ = 0;
    std::uint64_t position_ = 0;  // of the file, as the callbacks moved it
    std::optional<std::uint64_t> end_at_;  // where the last member ended, once next() found no more
};

[[noreturn]] void throw_entry_too_large(std::uint64_t limit);

}  // namespace kvl
