// scheduled_actions.json: JSON syntax, duplicate keys, the schema and its number ranges.
#include "fuzz_support.hpp"
#include "lifecycle/schedule_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kvl;
    fuzz::refusing_is_fine([&] {
        const ScheduleFile file = parse_schedule_file(fuzz::as_text(data, size));
        (void)serialize_schedule_file(file);  // whatever was accepted can be written back
    });
    return 0;
}
