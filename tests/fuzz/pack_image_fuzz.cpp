// A pack image as import_pack takes it. The trailer's CRC-32C is recomputed over the input first:
// otherwise almost every mutation would stop at the checksum and the fields behind it would go
// unexplored. Whatever parses must write out as an image that parses back to the same bytes.
#include <cstring>
#include <vector>

#include "engine/pack_image.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
    if (bytes.size() >= PACK_IMAGE_HEADER + PACK_IMAGE_TRAILER) {
        const std::uint32_t crc = crc32c(std::span<const std::byte>(bytes).first(bytes.size() - PACK_IMAGE_TRAILER));
        std::memcpy(bytes.data() + bytes.size() - PACK_IMAGE_TRAILER, &crc, sizeof crc);
    }
    fuzz::refusing_is_fine([&] {
        const std::vector<std::byte> written = write_pack_image(read_pack_image(bytes));
        if (write_pack_image(read_pack_image(written)) != written) std::abort();
    });
    return 0;
}
