// A snapshot archive: the manifest lookup, then a whole restore into a fresh target (member
// names, sizes, the digest), which must leave nothing behind when it refuses.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "lifecycle/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("in.tar", data, size);
    const auto target = dir / "target";
    fuzz::refusing_is_fine([&] { (void)read_snapshot_manifest(Env::posix(), dir / "in.tar"); });
    bool restored = false;
    fuzz::refusing_is_fine([&] {
        (void)restore_snapshot_archive(Env::posix(), dir / "in.tar", target);
        restored = true;
    });
    std::error_code ec;
    if (!restored && std::filesystem::exists(target, ec)) std::abort();  // a refused restore left files
    std::filesystem::remove_all(target, ec);
    return 0;
}
