// trace.wal: fixed 26-byte edge records, replayed into the link graph.
#include "fuzz_support.hpp"
#include "storage/link_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("trace.wal", data, size);
    fuzz::refusing_is_fine([&] {
        LinkLog log = LinkLog::open(Env::posix(), dir);
        LinkGraph graph;
        graph.rebuild(log.replay());
    });
    return 0;
}
