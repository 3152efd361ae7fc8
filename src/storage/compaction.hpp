// Compaction of the segment store: reclaiming the space of records the engine no longer tracks.
//
// SegmentStore::compact(live) (defined in compaction.cpp) selects every segment in which fewer
// than half of the records are live, current cells, the active (newest) one included: a new
// segment then takes its place first. Each selected segment is worked from the end of its file
// backwards: a run of its live records is copied to the newest segment (one write, one sync),
// the index is re-pointed to the copies and published, and only then is the run cut off the
// old file; once nothing live is left the file is deleted. The space one step needs is one run
// (COMPACTION_RUN_BYTES) of copies, and it gives back the run's dead records at once, so
// compaction makes progress on a device with little room left. A crash at any point leaves
// every cell readable after reopening, because copies live in newer segments and later records
// win.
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
