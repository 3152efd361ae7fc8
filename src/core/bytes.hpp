// Little-endian encoding helpers for the on-disk formats. Every file of an engine directory is
// little-endian; these keep byte layout code free of casts and alignment traps.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kvl {

static_assert(std::endian::native == std::endian::little, "on-disk formats assume a little-endian host");

// Appends fixed-width little-endian values to a byte vector.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::byte>& out) : out_(out) {}
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &v, sizeof(T));
    }
    void put_bytes(const void* p, std::size_t n) {
        // insert copies once; resize would first zero the bytes it then overwrites.
        const auto* b = static_cast<const std::byte*>(p);
        if (n) out_.insert(out_.end(), b, b + n);
    }
    void put_str(std::string_view s) { put_bytes(s.data(), s.size()); }
    std::size_t size() const { return out_.size(); }

private:
    std::vector<std::byte>& out_;
};

// Reads fixed-width little-endian values from a byte span; ok() turns false (and stays false)
// once a read would run past the end, so format code checks once after a group of reads.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> in) : in_(in) {}
    template <typename T>
    T get() {
        T v{};
        if (!ok_ || in_.size() - pos_ < sizeof(T)) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::span<const std::byte> take(std::size_t n) {
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }

private:
    std::span<const std::byte> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

template <typename T>
inline T load_le(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace kvl
