// A snapshot's manifest.json, parsed and checked as restore checks it.
#include "fuzz_support.hpp"
#include "lifecycle/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    fuzz::refusing_is_fine([&] {
        const SnapshotManifest m = parse_manifest(fuzz::as_text(data, size));
        check_manifest_identity(m);
        check_manifest_codecs(m);
    });
    return 0;
}
