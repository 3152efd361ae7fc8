// The schedule as data: the in-memory schedule of timed actions that is part of the engine
// record, and its side file `scheduled_actions.json`, loaded once when the engine opens and
// rewritten after every change (through a temporary file and a rename). The operations that add,
// cancel, list and fire entries live with the engine; the engine guard protects the schedule.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"

namespace kvl {

// Evicts the Draft packs of `owner` whose importance is below `threshold`.
struct EvictDraft {
    OwnerId owner = 0;
    float threshold = 0.0f;
    bool operator==(const EvictDraft&) const = default;
};

// The one action kind so far; a variant so that the file's tagged form has room to grow.
using ScheduledAction = std::variant<EvictDraft>;

// A wall-clock instant at or after the Unix epoch. Ordered by seconds, then nanoseconds.
struct UnixInstant {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 .. 999,999,999

    static UnixInstant from_unix_nanos(std::uint64_t ns) {
        return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
    }
    auto operator<=>(const UnixInstant&) const = default;
};

struct ScheduleEntry {
    std::uint64_t id = 0;
    UnixInstant fires_at;
    ScheduledAction action;
    bool operator==(const ScheduleEntry&) const = default;
};

struct Schedule {
    std::uint64_t next_id = 1;  // never below 1
    std::vector<ScheduleEntry> entries;  // insertion order
    bool operator==(const Schedule&) const = default;
};

// The serialised form: what `scheduled_actions.json` holds.
struct DiskEntry {
    std::uint64_t id = 0;
    std::uint64_t fires_at_unix_nanos = 0;
    ScheduledAction action;
    bool operator==(const DiskEntry&) const = default;
};

struct ScheduleFile {
    std::uint64_t next_id = 1;
    std::vector<DiskEntry> entries;
    bool operator==(const ScheduleFile&) const = default;
};

inline constexpr const char* kScheduleFileName = "scheduled_actions.json";

// The file text: two-space pretty JSON, keys in the order next_id, entries; id,
// fires_at_unix_nanos, action; an empty entries array as `[]`; thresholds in the shortest
// decimal that reads back to the same 32-bit float (15.0, 0.1); no trailing newline. A threshold
// that JSON cannot carry (NaN, infinity) is the integrity error "scheduled_actions.json
// serialize error: ...".
std::string serialize_schedule_file(const ScheduleFile& file);

// Parses the file text. Both top-level keys, every entry key and both action fields are
// required; unknown keys are ignored; a key given twice, a number outside its field's range,
// an unknown action or anything but whitespace after the value is the integrity error
// "scheduled_actions.json parse error: {what} at line {l} column {c}". A fire time above the
// unsigned 64-bit range (up to 128 bits) reads as 0.
ScheduleFile parse_schedule_file(std::string_view text);

// A missing file is an empty schedule with next_id 1 (and nothing is written). next_id 0 in the
// file is raised to 1. A read failure is the storage I/O error.
Schedule load_schedule(Env& env, const std::filesystem::path& engine_dir);

// Writes the schedule to scheduled_actions.json.tmp and renames it over the file. A fire time
// whose nanoseconds since the epoch do not fit in 64 bits is a serialize error; a write or rename
// failure is the storage I/O error. The caller's in-memory schedule is left as it is.
void persist_schedule(Env& env, const std::filesystem::path& engine_dir, const Schedule& schedule);

}  // namespace kvl
