// synaptic.kvl: adapter records, indexed on open and read back per owner.
#include "fuzz_support.hpp"
#include "storage/adapter_bank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("synaptic.kvl", data, size);
    fuzz::refusing_is_fine([&] {
        AdapterBank bank = AdapterBank::open(Env::posix(), dir);
        for (const auto& entry : bank.index()) fuzz::refusing_is_fine([&] { (void)bank.load_for_owner(entry.owner); });
    });
    return 0;
}
