// A segment file as opening an engine directory meets it: the scan that rebuilds the cell index,
// then a point read of every cell it found.
#include "fuzz_support.hpp"
#include "storage/segment_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("segment_000000.kvl", data, size);
    fuzz::refusing_is_fine([&] {
        auto store = SegmentStore::open(Env::posix(), dir);
        for (CellId id : store->cell_ids()) fuzz::refusing_is_fine([&] { (void)store->get(id); });
    });
    return 0;
}
