// Compaction of the segment store: reclaiming the space of records the engine no longer tracks.
//
// SegmentStore::compact(live) (defined in compaction.cpp) looks at every closed segment (all but
// the active, newest one). A segment in which fewer than half of the records are live, current
// cells is selected: its live records are appended to the active segment as one batch (one
// write, one sync), the index is re-pointed to the copies, the new segment list and index are
// published, and only then is the old file deleted. A crash at any point leaves every cell
// readable after reopening, because copies live in newer segments and later records win.
#pragma once

#include <cstdint>

namespace kvl {

struct CompactionStats {
    std::uint64_t segments_compacted = 0;  // segment files selected and deleted
    std::uint64_t cells_moved = 0;         // records copied to the active segment
    std::uint64_t bytes_reclaimed = 0;     // sizes of the deleted files before the copies (gross)
    bool operator==(const CompactionStats&) const = default;
};

}  // namespace kvl
