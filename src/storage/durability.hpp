// The durability tracker: two monotonic counters of writes, `issued` (handed out, one per write
// the engine accounts for) and `durable` (known to be on stable storage), plus a timed wait for
// the durable counter to reach a target. It knows nothing about files: the engine tells it when
// syncs have completed. Counters start at 0 for every engine instance and are not persisted.
// Shared by every thread of an engine (a confirmed read waits on it without the engine guard).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kvl {

class DurabilityTracker {
public:
    using Duration = std::chrono::nanoseconds;

    struct WaitResult {
        bool reached;      // the durable offset is at least the target
        Duration elapsed;  // time waited before timing out (zero when reached at once)
        explicit operator bool() const { return reached; }
    };

    // Called with (issued, durable) after every issue and every mark_durable, so that the
    // engine can publish them as gauges without this layer knowing about metrics. Calls from
    // different threads may arrive out of order. Set it before the tracker is shared.
    using Observer = std::function<void(std::uint64_t issued, std::uint64_t durable)>;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

    // Adds 1 to issued and returns the new value (1 on a fresh tracker). Lock-free.
    std::uint64_t issue();

    std::uint64_t issued_offset() const { return issued_.load(std::memory_order_acquire); }
    std::uint64_t durable_offset() const { return durable_.load(std::memory_order_acquire); }

    // Raises durable to min(issued, up_to) if that is higher; wakes waiters only when it moved.
    void mark_durable(std::uint64_t up_to);

    // Blocks until durable >= target or the timeout has passed. A timeout is a normal result.
    WaitResult wait_for_durable(std::uint64_t target, Duration timeout) const;

    // Debug rendering: "DurabilityTracker { issued: N, durable: M }".
    std::string debug_string() const;

private:
    void notify_observer() const;

    std::atomic<std::uint64_t> issued_{0};
    std::atomic<std::uint64_t> durable_{0};
    // Guards waiting and waking only; the counters are atomics and need no lock. Wakers take it
    // so that a wake-up between a waiter's check and its sleep is not lost.
    mutable std::mutex notify_lock_;
    mutable std::condition_variable notify_;
    Observer observer_;
};

}  // namespace kvl
