// Byte budgets: the cap an operator puts on an engine directory (and, optionally, on each owner's
// packs), the settings file that keeps them, the ledger of what every served pack takes on disk,
// and the plan of one eviction round. The engine front carries a plan out (budget_ops.cpp); the
// order in which packs go is governance's (budget_eviction_order in governance.hpp).
//
// What counts: the directory's bytes are the sizes of the engine's own files (segments, side logs,
// the graph index, the schedule and this settings file). An owner's bytes are the records and
// text records of its served packs. Records of deleted packs still take directory space until
// their segment is compacted, which is why a round plans evictions and compactions together.
//
// Threads: plain data, changed under the engine's exclusive guard like the engine record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"

namespace kvl {

inline constexpr const char* kBudgetFileName = "engine_settings.json";
// The largest budget the engine accounts (byte figures stay within a signed 64-bit count).
inline constexpr std::uint64_t MAX_BYTE_BUDGET = 9223372036854775807ull;
// A round evicts until usage is at or below 90% of the budget (the low-water mark), so that the
// writes after it do not each start a round of their own.
inline constexpr std::uint64_t low_water_mark(std::uint64_t budget) { return budget / 10 * 9 + budget % 10 * 9 / 10; }

struct BudgetSettings {
    std::optional<std::uint64_t> max_bytes;            // the directory's budget
    std::map<OwnerId, std::uint64_t> owner_max_bytes;  // budgets of single owners' packs
    bool empty() const { return !max_bytes && owner_max_bytes.empty(); }
    bool operator==(const BudgetSettings&) const = default;
};

// The file text: two-space indented JSON, keys max_bytes (an integer or null) then
// owner_max_bytes (an array of {"owner", "max_bytes"} objects by ascending owner).
std::string serialize_budget_settings(const BudgetSettings& s);
// Both keys are required, unknown keys ignored. A budget outside 1..MAX_BYTE_BUDGET, an owner
// given twice, a key given twice or anything but JSON of that shape is Io (invalid data)
// "engine_settings.json parse error: {what} at line {l} column {c}".
BudgetSettings parse_budget_settings(std::string_view text);
// A missing file means no budgets; a damaged one is the parse error above.
BudgetSettings load_budget_settings(Env& env, const std::filesystem::path& dir);
// Written to engine_settings.json.tmp, synced, renamed over the file, the directory synced; with
// no budget left the file is removed instead. Io on failure (the old file stays).
void persist_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s);
// persist_budget_settings in two steps, for a change that commits together with other work.
// stage writes and syncs engine_settings.json.tmp (nothing when no budget is left); on failure
// the temporary is removed and the file is as it was. commit renames it over the file (or
// removes the file) and syncs the directory; when that fails, the old settings (`old`) are put
// back as well as can be and the error propagates. discard removes a staged temporary.
void stage_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s);
void commit_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s,
                            const BudgetSettings& old);
void discard_budget_settings(Env& env, const std::filesystem::path& dir) noexcept;

// What one served pack takes on disk.
struct PackSpace {
    // A run of the pack's records in one segment, found again after compaction by its first cell.
    struct Part {
        std::uint32_t segment = 0;
        CellId first = 0;
        std::uint64_t bytes = 0;
    };
    OwnerId owner = 0;
    std::uint64_t written_ns = 0;  // its key cell's creation time
    std::uint64_t cost = 0;        // token count x layer cells: the prefill work it saves
    std::uint64_t text_bytes = 0;  // its text record (0 without a text)
    std::vector<Part> parts;
    std::uint64_t record_bytes() const;
    std::uint64_t bytes() const { return record_bytes() + text_bytes; }
};

class SpaceLedger {
public:
    void clear();
    void add_pack(PackId pack, PackSpace space);
    // Records added to a pack later (view keys), or the pack's text replaced.
    void add_records(PackId pack, PackSpace::Part part);
    void set_text(PackId pack, std::uint64_t text_bytes);
    // Cell-level cells (no pack): they take space but are never evicted.
    void add_loose(PackSpace::Part part);
    // Forgets a pack (deleted or evicted); its records become dead space in their segments.
    std::optional<PackSpace> remove_pack(PackId pack);
    // After a compaction moved records: each part's segment is asked again through its first cell;
    // a part whose cell is gone is dropped.
    void relocate(const std::function<std::optional<std::uint32_t>(CellId)>& segment_of);

    const PackSpace* pack(PackId pack) const;
    const std::unordered_map<PackId, PackSpace>& packs() const { return packs_; }
    std::uint64_t owner_bytes(OwnerId owner) const;
    // Bytes of served records per segment (packs and cell-level cells).
    std::map<std::uint32_t, std::uint64_t> live_by_segment() const;

private:
    std::unordered_map<PackId, PackSpace> packs_;
    std::unordered_map<OwnerId, std::uint64_t> owner_bytes_;
    std::vector<PackSpace::Part> loose_;
};

// The directory as a round sees it.
struct DiskPicture {
    struct Segment {
        std::uint32_t id = 0;
        std::uint64_t size = 0;  // file bytes
        std::uint64_t live = 0;  // bytes of served records in it
    };
    std::uint64_t used = 0;          // the directory's bytes now
    std::vector<Segment> segments;   // ascending id; the last one is the active segment
    std::uint64_t text_file = 0;     // text_store.bin as it is
    std::uint64_t text_live = 0;     // what its served texts alone would take
};

// One round: which packs go, then what is compacted in which order. `projected` is the
// directory's bytes after the round; the round fits when projected + incoming <= budget.
struct SpacePlan {
    std::vector<PackId> evict;
    std::vector<std::uint32_t> compact_segments;  // in the order to compact them
    bool compact_texts = false;                   // before the segments
    std::uint64_t projected = 0;
    bool fits = false;
};

// Bytes the deletion log grows by per evicted pack.
inline constexpr std::uint64_t DELETION_RECORD_BYTES = 8;
// Bytes a segment file takes before its first record (a compacted active segment is replaced by
// a new, empty one).
inline constexpr std::uint64_t SEGMENT_HEADER_SIZE = 8;

// Plans a round that makes room for `incoming` bytes under `budget`: `chosen` packs go first
// (an owner's round), then packs in `order` (least value first) until the directory, once the
// segments and the text log that lost most are compacted, takes at most the low-water mark less
// the incoming bytes (or, when the incoming bytes alone pass the low-water mark, the budget less
// them). Compactions are ordered so that each one's copies fit under the budget while the
// directory shrinks, where that is possible. Pure: nothing is touched.
SpacePlan plan_space(const DiskPicture& disk, const SpaceLedger& ledger, std::uint64_t incoming, std::uint64_t budget,
                     const std::vector<PackId>& chosen, const std::vector<PackId>& order);

}  // namespace kvl
