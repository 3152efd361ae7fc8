// vamana.idx: the graph index file, loaded with a few known cells as its vector sources and
// searched once, so that neighbour lists and the entry point are used as well as parsed.
#include <vector>

#include "fuzz_support.hpp"
#include "index/vamana.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("vamana.idx", data, size);
    VamanaSources sources;
    for (CellId id = 0; id < 4; ++id) sources[id] = VamanaSource{id, std::vector<float>(4, float(id))};
    fuzz::refusing_is_fine([&] {
        auto index = VamanaIndex::load(Env::posix(), dir, sources);
        if (index && !index->empty()) {
            const std::vector<float> query(index->dim(), 0.5f);
            (void)index->search(query, 8);
        }
    });
    return 0;
}
