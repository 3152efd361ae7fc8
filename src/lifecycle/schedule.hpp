// Scheduled actions: the conversions the callers of the engine's schedule operations need
// (wall-clock seconds to an instant, the current instant). The operations themselves are
// engine members (Engine::schedule_evict_draft, cancel_scheduled, list_scheduled,
// fire_due_scheduled in schedule.cpp): they change the engine's schedule under its guard and
// persist it through the schedule store before returning.
//
// Firing is at least once: the due entries run in insertion order; if one fails, none is
// removed (those that already ran run again next time, and the one action kind, Draft
// eviction, is idempotent); only when all succeeded are they removed and the file rewritten.
#pragma once

#include <optional>

#include "lifecycle/schedule_store.hpp"

namespace kvl {

// Seconds since the Unix epoch as an instant rounded to the nearest nanosecond. Nothing for a
// negative or non-finite value or one whose nanoseconds do not fit in 64 bits (an entry the
// schedule file could not hold).
std::optional<UnixInstant> unix_instant_from_secs(double secs);

// The wall clock now; the epoch if the clock reads before it.
UnixInstant unix_instant_now();

// Seconds since the epoch as a float: whole seconds plus nanoseconds / 10^9.
inline double unix_instant_secs(UnixInstant t) { return static_cast<double>(t.secs) + t.nanos / 1e9; }

}  // namespace kvl
