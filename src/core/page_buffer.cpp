#include "core/page_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>

namespace kvl {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// One anonymous mapping: `usable` bytes from `start` (a huge page boundary) within
// [base, base + length).
struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
    std::byte* start = nullptr;
    std::size_t usable = 0;
};

// Mappings whose buffers were released, for the next buffers of about their size: a load that
// follows a load of the same shape then writes into pages already faulted in, instead of having
// the kernel zero and map fresh ones. They are handed back as MADV_FREE, so that the kernel may
// take their pages when memory runs short (a buffer then faults them in again, zeroed, which is
// all it needs). Holds at most POOL_BYTES, the oldest dropped first.
class Pool {
public:
    static constexpr std::size_t POOL_BYTES = std::size_t{256} << 20;

    // A mapping of at least `usable` bytes and less than twice that, if one is held.
    std::optional<Mapping> take(std::size_t usable) {
        std::lock_guard lock(mutex_);
        auto best = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->usable >= usable && it->usable < 2 * usable && (best == held_.end() || it->usable < best->usable))
                best = it;
        if (best == held_.end()) return std::nullopt;
        Mapping m = *best;
        held_.erase(best);
        bytes_ -= m.usable;
        return m;
    }

    void give(const Mapping& m) noexcept {
        if (m.usable > POOL_BYTES) {
            ::munmap(m.base, m.length);
            return;
        }
#ifdef MADV_FREE
        (void)::madvise(m.start, m.usable, MADV_FREE);
#endif
        std::lock_guard lock(mutex_);
        try {
            held_.push_back(m);
        } catch (...) {
            ::munmap(m.base, m.length);
            return;
        }
        bytes_ += m.usable;
        while (bytes_ > POOL_BYTES) {
            const Mapping old = held_.front();
            held_.pop_front();
            bytes_ -= old.usable;
            ::munmap(old.base, old.length);
        }
    }

private:
    std::mutex mutex_;
    std::deque<Mapping> held_;  // oldest first
    std::size_t bytes_ = 0;
};

// Never destroyed: buffers may be released while the process exits (arrays collected late).
Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

Mapping map_fresh(std::size_t usable) {
    // One huge page more than asked, so that the buffer can start on a huge page boundary.
    const std::size_t length = usable + HUGE_PAGE;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const auto addr = reinterpret_cast<std::uintptr_t>(base);
    auto* start = reinterpret_cast<std::byte*>((addr + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    // Advice only: without huge pages the buffer still works, with small pages.
#ifdef MADV_HUGEPAGE
    (void)::madvise(start, usable, MADV_HUGEPAGE);
#endif
    return {base, length, start, usable};
}

struct GiveBack {
    Mapping m;
    void operator()(std::byte*) const noexcept { pool().give(m); }
};

}  // namespace

std::shared_ptr<std::byte[]> allocate_buffer(std::size_t bytes) {
    if (bytes < HUGE_BUFFER_MIN) return std::shared_ptr<std::byte[]>(new std::byte[bytes == 0 ? 1 : bytes]);
    const std::size_t usable = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    std::optional<Mapping> m = pool().take(usable);
    if (!m) m = map_fresh(usable);
    try {
        return std::shared_ptr<std::byte[]>(m->start, GiveBack{*m});
    } catch (...) {
        pool().give(*m);
        throw;
    }
}

}  // namespace kvl
