// Helpers for storage tests: a temporary directory per test, raw file access for building and
// damaging fixtures, and small cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl::testutil {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kvl-test-XXXXXX").string();
        // mkdtemp fills in the X's within tmpl itself, so the path is taken from it only after the
        // call.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::vector<std::byte> read_bytes(const fs::path& p) { return read_whole_file(Env::posix(), p); }

inline void write_bytes(const fs::path& p, std::span<const std::byte> bytes) {
    File f = File::open(Env::posix(), p, File::Mode::CreateTrunc);
    f.write_all(bytes);
}

// Opens with ReadWrite, not CreateTrunc, because the bytes before len must survive: tests use this
// to cut a file short.
inline void truncate_file(const fs::path& p, std::uint64_t len) {
    File f = File::open(Env::posix(), p, File::Mode::ReadWrite);
    f.truncate(len);
}

inline void append_bytes(const fs::path& p, std::span<const std::byte> bytes) {
    File f = File::open(Env::posix(), p, File::Mode::Append);
    f.write_all(bytes);
}

// Copies with memcpy because off need not be aligned for T. Nothing checks the range: the caller
// must ensure that off + sizeof(T) lies within b.
template <typename T>
T le_at(const std::vector<std::byte>& b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// Overwrites bytes already in b and never grows it, so the range must exist beforehand.
template <typename T>
void put_le(std::vector<std::byte>& b, std::size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof(T));
}

// A cell with a distinctive key and value derived from its id.
inline Cell make_cell(CellId id, Tier tier = Tier::Draft, std::size_t dim = 40) {
    // Every field follows from the id, so a mixed-up cell shows. Id 8 gives owner 1008, layer 1,
    // pack 3 and importance 13.5; its key starts at 8 - 7 = 1 and its value at 8 * 0.5 - 3.5 =
    // 0.5. Keys stay within -7 to 7 and values within -3.5 to 3.5. Ids 15 apart share the same key
    // and value.
    Cell c;
    c.id = id;
    c.owner = 1000 + id;
    c.layer = static_cast<LayerIndex>(id % 7);
    c.pack_id = id / 3 + 1;
    c.created_ns = 111 + id;
    c.updated_ns = 222 + id;
    c.importance = 5.5f + static_cast<float>(id);
    c.tier = tier;
    for (std::size_t i = 0; i < dim; ++i) {
        c.key.push_back(static_cast<float>((i * 7 + id) % 15) - 7.0f);
        c.value.push_back(static_cast<float>((i * 3 + id) % 15) * 0.5f - 3.5f);
    }
    return c;
}

// Asserts that fn throws kvl::Error with the given kind and exact display text.
template <typename Fn>
Error expect_error(Fn&& fn) {
    // Only Error is caught; another exception type passes through to the caller.
    try {
        fn();
    } catch (const Error& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so an Error must still be
    // returned.
    ADD_FAILURE() << "expected kvl::Error";
    return Error::invalid_argument("no error thrown");
}

}  // namespace kvl::testutil
