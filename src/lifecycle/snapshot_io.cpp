/*
 * Holds the pieces that snapshot code builds on: quoting for error texts, an incremental SHA-256,
 * path joining, the digest's record header, and a tar writer and reader over libarchive. The tar
 * classes do their file access in callbacks; an exception must not pass through C code, so a
 * callback stores the Error in the object and `fail` throws it later. Writing goes `add`, then
 * `data` for the announced size, and `finish` once at the end. Reading goes `next`, then the
 * member is read to its end or skipped before the following `next`.
 */
#include "lifecycle/snapshot_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <new>

#include "core/escape.hpp"
#include "lifecycle/snapshot.hpp"

namespace kvl {

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A well-formed printable character is kept, a malformed byte becomes \xNN.
            const std::size_t n = std::max<std::size_t>(utf8_sequence_length(text.substr(i)), 1);
            // Taking at least one byte keeps the loop moving when the sequence length of a
            // malformed byte is 0.
            out += escape_bytes(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void throw_entry_too_large(std::uint64_t limit) {
    throw Error::snapshot_integrity("entry exceeds maximum allowed size of " + std::to_string(limit) + " bytes");
}

// ---------------------------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx_, data, n) != 1) throw Error::io(IoKind::Other, "sha256 update failed");
}

// Ends the computation, so call it once and after the last `update`. Each byte gives two digits,
// high half first: 0x3f becomes `3f`.
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw Error::io(IoKind::Other, "sha256 final failed");
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

// A failed write is kept here and thrown by the TarWriter call that led to it; libarchive is told
// the bytes were taken. Told otherwise it turns fatal, and a fatal archive is freed without its
// write buffers.
struct TarWriteCallbacks {
    static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
        auto* w = static_cast<TarWriter*>(self);
        // After a failure later blocks are dropped, so the first error is the one kept and nothing
        // is written behind a gap.
        if (w->io_error_) return static_cast<la_ssize_t>(n);
        try {
            w->out_.write_all(buf, n);
        } catch (const Error& e) {
            w->io_error_ = e;
        }
        return static_cast<la_ssize_t>(n);
    }
};

// `this` is the callback data, so the object must stay at its address while the archive is open.
// `out` must outlive it, because freeing an archive that was not closed can still write.
TarWriter::TarWriter(File& out) : a_(archive_write_new()), out_(out) {
    if (!a_) throw std::bad_alloc();
    if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_add_filter_none(a_) != ARCHIVE_OK ||
        archive_write_open(a_, this, nullptr, &TarWriteCallbacks::write, nullptr) != ARCHIVE_OK) {
        // No destructor runs for a constructor that throws.
        try {
            // `fail` has to run before the free, because the error text belongs to the archive
            // handle.
            fail();
        } catch (...) {
            archive_write_free(a_);
            throw;
        }
    }
}

TarWriter::~TarWriter() { archive_write_free(a_); }

void TarWriter::fail() {
    if (io_error_) throw *io_error_;
    const char* msg = archive_error_string(a_);
    Error e = Error::io(IoKind::Other, msg ? msg : "archive write failed");
    throw e;
}

void TarWriter::add(const std::string& name, const struct stat& st, std::uint64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    if (!e) throw std::bad_alloc();
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_copy_pathname(e.get(), name.c_str());
    // Set after the stat copy, which brings its own `st_size`, so that the caller's size wins.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    // The codes fall with severity: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and ARCHIVE_FATAL -30,
    // so this lets warnings pass and stops at failures.
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN || io_error_) fail();
}

void TarWriter::data(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const char*>(p);
    while (n > 0) {
        la_ssize_t w = archive_write_data(a_, bytes, n);
        // Fewer bytes than asked may be taken, hence the loop. Zero counts as a failure, since the
        // loop would never advance.
        if (w <= 0 || io_error_) fail();
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Closing writes the end marker and flushes the last block, so a full disk may show only here. The
// destructor cannot report that, so a writer must call this before treating the archive as
// complete.
void TarWriter::finish() {
    if (archive_write_close(a_) != ARCHIVE_OK || io_error_) fail();
}

// ---------------------------------------------------------------------------------------------

struct TarReadCallbacks {
    static la_ssize_t read(archive* a, void* self, const void** buf) {
        auto* r = static_cast<TarReader*>(self);
        try {
            const std::size_t n = r->in_.read_some(r->block_);
            r->position_ += n;
            *buf = r->block_.data();
            return static_cast<la_ssize_t>(n);
        } catch (const Error& e) {
            r->io_error_ = e;
            archive_set_error(a, e.os_errno() ? e.os_errno() : EIO, "%s", e.text(0).c_str());
            return -1;
        }
    }
    // Skips forward by seeking, never past the end: a cut-off member must still read as cut off.
    static la_int64_t skip(archive* a, void* self, la_int64_t request) {
        auto* r = static_cast<TarReader*>(self);
        try {
            const std::uint64_t size = r->in_.size();
            // With `position_` at 65536 in a 70000-byte file, a request for 10000 skips only the
            // 4464 bytes left. The next read then returns 0, and libarchive sees that the member
            // is incomplete.
            const std::uint64_t left = size > r->position_ ? size - r->position_ : 0;
            const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)), left);
            r->in_.seek(r->position_ + n);
            r->position_ += n;
            return static_cast<la_int64_t>(n);
        } catch (const Error& e) {
            r->io_error_ = e;
            archive_set_error(a, e.os_errno() ? e.os_errno() : EIO, "%s", e.text(0).c_str());
            return ARCHIVE_FATAL;
        }
    }
};

TarReader::TarReader(File& in) : a_(archive_read_new()), in_(in), block_(snapshot_format::kChunkBytes) {
    if (!a_) throw std::bad_alloc();
    // An empty file reads as an archive without members rather than an unknown format.
    if (archive_read_support_format_tar(a_) != ARCHIVE_OK || archive_read_support_format_empty(a_) != ARCHIVE_OK ||
        archive_read_set_skip_callback(a_, &TarReadCallbacks::skip) != ARCHIVE_OK ||
        archive_read_open(a_, this, nullptr, &TarReadCallbacks::read, nullptr) != ARCHIVE_OK) {
        // No destructor runs for a constructor that throws.
        try {
            fail();
        } catch (...) {
            archive_read_free(a_);
            throw;
        }
    }
}

TarReader::~TarReader() { archive_read_free(a_); }

void TarReader::fail() {
    if (io_error_) throw *io_error_;
    const char* msg = archive_error_string(a_);
    throw Error::io(IoKind::InvalidData, msg ? escape_bytes(msg) : "archive read failed");
}

std::optional<TarReader::Member> TarReader::next() {
    archive_entry* e = nullptr;
    // Bytes the tar format has taken so far: the end of the previous member, its padding included.
    const la_int64_t before = archive_filter_bytes(a_, 0);
    const int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) {
        // Kept for ended_with_marker. A lone 300-byte member takes a 512-byte header and data
        // padded to 512, so the end is at 1024. This holds only if the last member was read to its
        // end or skipped before this call.
        end_at_ = static_cast<std::uint64_t>(std::max<la_int64_t>(before, 0));
        return std::nullopt;
    }
    if (rc < ARCHIVE_WARN) fail();
    Member m;
    const char* name = archive_entry_pathname(e);
    if (!name) name = archive_entry_pathname_utf8(e);
    if (!name) throw Error::snapshot_integrity("unsafe archive entry: a member name cannot be read");
    m.name = name;
    // A hard link refers to another member's contents, so it does not count as regular even when
    // its type says file.
    m.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    m.size = archive_entry_size(e);
    declared_ = m.size;
    return m;
}

std::size_t TarReader::read(std::span<std::byte> buf) {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) fail();
    return static_cast<std::size_t>(n);
}

std::string TarReader::read_small(std::uint64_t limit) {
    // The declared size refuses early, before data is read; the running total below holds the
    // limit against the bytes that really arrive. Exactly `limit` bytes pass.
    if (declared_ < 0 || static_cast<std::uint64_t>(declared_) > limit) throw_entry_too_large(limit);
    std::string out;
    std::vector<std::byte> chunk(snapshot_format::kChunkBytes);
    for (;;) {
        const std::size_t n = read(chunk);
        if (n == 0) break;
        if (out.size() + n > limit) throw_entry_too_large(limit);
        out.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    return out;
}

void TarReader::skip() {
    if (archive_read_data_skip(a_) < ARCHIVE_WARN) fail();
}

bool TarReader::ended_with_marker() const {
    if (!end_at_) return false;
    // A tar ends with two 512-byte blocks of zeros. An empty file has fewer than 1024 bytes to
    // read here and so counts as unmarked.
    std::array<std::byte, 1024> tail{};
    if (in_.read_at(*end_at_, tail) != tail.size()) return false;
    return std::all_of(tail.begin(), tail.end(), [](std::byte b) { return b == std::byte{0}; });
}

std::string join_parts(const PathParts& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

fs::path parts_path(const fs::path& base, const PathParts& parts) {
    fs::path out = base;
    // `/=` discards the left side when the right side is absolute, so the parts must be relative
    // for the result to stay below `base`.
    for (const auto& p : parts) out /= p;
    return out;
}

// The zero byte ends the name and the fixed-width length bounds the data, so bytes cannot shift
// between name and contents unnoticed. Shifting writes the lowest byte first on any host: size 258
// is 0x0102 and gives 02 01 followed by six zero bytes. The caller must then add exactly `size`
// bytes.
void digest_record_header(Sha256& h, const PathParts& parts, std::uint64_t size) {
    const std::string name = join_parts(parts);
    h.update(name.data(), name.size());
    const unsigned char zero = 0;
    h.update(&zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(size >> (8 * i));
    h.update(len, 8);
}

}  // namespace kvl
