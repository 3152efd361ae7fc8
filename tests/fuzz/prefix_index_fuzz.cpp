// prefix_index.bin: loading stops at an invalid or cut-off record and skips damaged ones; the
// index built from whatever loaded answers matches without reading past any record.
#include "engine/prefix_index.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file(prefix_index_format::kFileName, data, size);
    fuzz::refusing_is_fine([&] {
        PrefixIndex index(Env::posix(), dir);
        index.reload([](PackId p) -> std::optional<OwnerId> { return p % 3; });  // every pack served
        const std::vector<std::uint32_t> prompt(40, size ? data[0] : 0);
        for (const char* model : {"m", "model"}) {
            (void)index.match(model, prompt, std::nullopt);
            (void)index.match(model, prompt, OwnerId{1});
        }
        (void)index.tokens(1);
    });
    return 0;
}
