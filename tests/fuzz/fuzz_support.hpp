// Shared by the fuzz targets: each parser of outside bytes reads its file from a directory, so
// a target writes the input there and lets the component open it as it would open an engine's.
// kvl::Error is the parsers' documented way to refuse bytes; anything else escaping (another
// exception, a crash, a sanitizer report) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl::fuzz {

// One scratch directory per fuzzing process, removed at exit. In memory where the machine has a
// tmpfs: rewriting a file on ext4 starts its writeback on close, which would make the disk, not
// the parser, the pace of fuzzing.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                           : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "kvl-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Replaces <scratch>/<name> with the input bytes and returns the scratch directory.
inline const std::filesystem::path& put_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const auto& dir = scratch_dir();
    File f = File::open(Env::posix(), dir / name, File::Mode::CreateTrunc);
    if (size) f.write_all(data, size);
    return dir;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

// Runs one parse; the refusals the parsers document are fine.
template <typename F>
void refusing_is_fine(F&& f) {
    try {
        f();
    } catch (const Error&) {
    }
}

}  // namespace kvl::fuzz
