// Cell records of both versions, decoded in full and through the header-then-key path that reads
// use; the first byte picks the version.
#include "fuzz_support.hpp"
#include "storage/cell_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    if (size == 0) return 0;
    const std::uint32_t version = (data[0] & 1) ? 2 : 1;
    const auto record = fuzz::as_bytes(data + 1, size - 1);
    fuzz::refusing_is_fine([&] { (void)cell_record::decode(record, version); });
    fuzz::refusing_is_fine([&] {
        const cell_record::Head h = cell_record::decode_head(record, version);
        // As a point read does: the key must lie inside the record and the bytes at hand.
        if (h.key_end() <= h.total && h.key_end() <= record.size()) (void)cell_record::decode_key(record, h);
    });
    return 0;
}
