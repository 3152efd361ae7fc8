// deletion_log.bin: whole u64 ids, a short tail ignored.
#include "fuzz_support.hpp"
#include "storage/deletion_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    const auto& dir = fuzz::put_file("deletion_log.bin", data, size);
    fuzz::refusing_is_fine([&] { (void)DeletionLog::open(Env::posix(), dir).size(); });
    return 0;
}
