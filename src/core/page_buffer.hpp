// Buffers for large read results, handed out uninitialised. A fresh buffer's pages are zeroed and
// faulted in by the kernel as it is first written: one fault per 4 KiB page of heap memory (about
// 23,000 for a 94 MB result), or one per 2 MiB huge page of memory advised to transparent huge
// pages (about 50). So buffers from HUGE_BUFFER_MIN bytes on are mapped on their own, aligned to
// 2 MiB and so advised, and when released they are kept (up to 256 MiB, as MADV_FREE, which the
// kernel may reclaim under memory pressure) for the next buffers of about their size, which then
// need neither faults nor zeroing. Smaller ones come from the heap. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

namespace kvl {

inline constexpr std::size_t HUGE_BUFFER_MIN = std::size_t{4} << 20;

// At least `bytes` bytes (any count, 0 included), aligned for any scalar type, not zeroed.
// std::bad_alloc when the memory cannot be had.
std::shared_ptr<std::byte[]> allocate_buffer(std::size_t bytes);

}  // namespace kvl
