/*
 * Raises two atomic counters and lets a thread sleep until the durable one reaches a target.
 * mark_durable() advances it by compare-and-swap, then wakes the sleepers in wait_for_durable(),
 * which read the counter again before deciding. The observer is called outside the lock.
 */
#include "storage/durability.hpp"

#include <algorithm>

namespace kvl {

std::uint64_t DurabilityTracker::issue() {
    const std::uint64_t v = issued_.fetch_add(1, std::memory_order_seq_cst) + 1;
    notify_observer();
    return v;
}

void DurabilityTracker::mark_durable(std::uint64_t up_to) {
    // Durable can't pass what was issued: with issued 5 and durable 3, up_to 9 gives goal 5, while
    // up_to 2 skips the loop and wakes nobody.
    const std::uint64_t goal = std::min(issued_.load(std::memory_order_acquire), up_to);
    std::uint64_t current = durable_.load(std::memory_order_acquire);
    bool advanced = false;
    while (current < goal) {
        // On failure `current` is refreshed and the loop re-checks against the same goal, so
        // concurrent callers leave durable at the largest goal among them.
        if (durable_.compare_exchange_weak(current, goal, std::memory_order_acq_rel, std::memory_order_acquire)) {
            advanced = true;
            break;
        }
    }
    if (advanced) {
        std::lock_guard lock(notify_lock_);
        notify_.notify_all();
    }
    notify_observer();
}

DurabilityTracker::WaitResult DurabilityTracker::wait_for_durable(std::uint64_t target, Duration timeout) const {
    using Clock = std::chrono::steady_clock;
    if (durable_offset() >= target) return {true, Duration::zero()};
    const auto start = Clock::now();
    auto elapsed_since = [&] { return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(Clock::now() - start)); };
    std::unique_lock lock(notify_lock_);
    // Checked again under the lock, because durable may have advanced and notified since the first
    // check; without this the thread could sleep through its whole timeout.
    if (durable_offset() >= target) return {true, Duration::zero()};
    for (;;) {
        const Duration elapsed = elapsed_since();
        if (elapsed > timeout) return {false, elapsed};
        const std::cv_status st = notify_.wait_for(lock, timeout - elapsed);
        // A timeout that coincides with durable reaching the target still counts as success on the
        // next line.
        if (st == std::cv_status::timeout && durable_offset() < target) return {false, elapsed_since()};
        if (durable_offset() >= target) return {true, elapsed_since()};
        // Woken early (or spuriously) without reaching the target: wait out the rest.
    }
}

std::string DurabilityTracker::debug_string() const {
    return "DurabilityTracker { issued: " + std::to_string(issued_offset()) +
           ", durable: " + std::to_string(durable_offset()) + " }";
}

void DurabilityTracker::notify_observer() const {
    if (observer_) observer_(issued_offset(), durable_offset());
}

}  // namespace kvl
