#include "lifecycle/schedule.hpp"

#include <cmath>
#include <limits>

#include "core/cell.hpp"

namespace kvl {

std::optional<UnixInstant> unix_instant_from_secs(double secs) {
    if (!std::isfinite(secs) || secs < 0.0) return std::nullopt;
    // Whole seconds and the exact fraction (the subtraction is exact for doubles this size).
    const double whole = std::floor(secs);
    if (whole > 18446744073.0) return std::nullopt;  // beyond 2^64 ns even before rounding
    std::uint64_t s = static_cast<std::uint64_t>(whole);
    std::uint64_t ns = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
    if (ns >= 1'000'000'000u) {
        s += 1;
        ns -= 1'000'000'000u;
    }
    const unsigned __int128 total = static_cast<unsigned __int128>(s) * 1'000'000'000u + ns;
    if (total > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return UnixInstant{s, static_cast<std::uint32_t>(ns)};
}

UnixInstant unix_instant_now() { return UnixInstant::from_unix_nanos(now_unix_ns()); }

}  // namespace kvl
