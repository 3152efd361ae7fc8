// text_store.bin: loading skips cut-off and non-UTF-8 records.
#include "fuzz_support.hpp"
#include "storage/text_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    // TextStore::open below receives only the directory, so the input must already be in it, under
    // the store's own file name, before the open.
    const auto& dir = fuzz::put_file("text_store.bin", data, size);
    fuzz::refusing_is_fine([&] {
        auto store = TextStore::open(Env::posix(), dir);
        auto map = store->snapshot();
        (void)map->size();
    });
    return 0;
}
