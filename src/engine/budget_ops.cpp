// Byte budgets: setting them, what the directory takes, and the rounds that make room for pack
// writes (evict least value first, then compact what lost most). See Engine::set_max_bytes.
#include <algorithm>

#include "core/file.hpp"
#include "engine/engine.hpp"
#include "index/vamana.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

namespace {

// A round can fall short of its plan only when the files hold bytes the ledger does not know of
// (records another handle wrote); a few more rounds settle that.
constexpr int MAX_ROUNDS = 3;

// Zero is refused because an absent value is how this code says there is no budget. The range is
// the one the settings parser accepts, so a value that passes here can be read back from the file.
void check_budget_value(std::uint64_t n) {
    if (n == 0 || n > MAX_BYTE_BUDGET)
        throw Error::invalid_argument("a byte budget must be 1 to " + std::to_string(MAX_BYTE_BUDGET) + " bytes, not " +
                                      std::to_string(n));
}

// Unsigned subtraction would wrap below zero. A settings text that shrinks from 100 bytes to 80
// yields a growth of 0 here, not a huge number.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

// The stores report their own sizes on each call, while whole_file_bytes_ is a stored sum that is
// only as fresh as the last note_whole_files. Code that rewrites one of those whole files has to
// call that again before relying on this figure.
std::uint64_t Engine::bytes_used() const {
    return store_->segments().arena_bytes() + store_->side_file_bytes() + links_->file_bytes() +
           adapters_->file_bytes() + whole_file_bytes_;
}

std::optional<std::uint64_t> Engine::owner_max_bytes(OwnerId owner) const {
    auto it = budget_.owner_max_bytes.find(owner);
    if (it == budget_.owner_max_bytes.end()) return std::nullopt;
    return it->second;
}

void Engine::note_whole_files() {
    std::uint64_t n = 0;
    for (const char* name : {VAMANA_FILE_NAME, kScheduleFileName, kBudgetFileName, kWriterLockFileName}) {
        try {
            n += file_size_if_exists(*env_, dir_ / name).value_or(0);
        } catch (const Error&) {
            // A file whose size cannot be read is left out of the figure, not a failed operation.
        }
    }
    whole_file_bytes_ = n;
}

void Engine::publish_disk_metrics() {
    metrics_->disk_used_bytes.set(static_cast<double>(bytes_used()));
    // Zero stands for no budget in the gauge, which is unambiguous because check_budget_value
    // refuses a budget of 0.
    metrics_->disk_budget_bytes.set(static_cast<double>(budget_.max_bytes.value_or(0)));
}

void Engine::adopt_budget(const BudgetSettings& next) {
    budget_ = next;
    note_whole_files();
    if (write_buffer_) {
        // The buffered packs' bounds, counted for the budgets now in force (buffer_takes).
        write_buffer_->pending_bound = 0;
        write_buffer_->pending_owner_bound.clear();
        for (const PendingPack& p : write_buffer_->pending) {
            if (!budget_applies(p.write.owner)) continue;
            const std::uint64_t bound = pack_size_bound(p.write);
            write_buffer_->pending_bound += bound;
            write_buffer_->pending_owner_bound[p.write.owner] += bound;
        }
    }
}

Engine::BudgetRound Engine::plan_budgets(const BudgetSettings& s, std::uint64_t incoming) const {
    BudgetRound round;
    for (const auto& [owner, n] : s.owner_max_bytes) {
        std::vector<PackId> v = owner_round(owner, 0, n);
        round.evict.insert(round.evict.end(), v.begin(), v.end());
    }
    if (s.max_bytes && bytes_used() + DELETION_RECORD_BYTES * round.evict.size() + incoming > *s.max_bytes) {
        round.plan = plan_space(disk_picture(), space_, incoming, *s.max_bytes, round.evict, eviction_order(std::nullopt));
        round.evict = round.plan->evict;
    }
    return round;
}

void Engine::change_budgets(const BudgetSettings& next, const BudgetRound& round) {
    // Built aside, then committed in one step, so that a call that fails has changed nothing: the
    // new settings file is staged, the deletion records written, and only then is the file
    // renamed into place (a failed rename takes the records back). On a full device the space
    // reserve makes room for both.
    run_with_reserve([&] { stage_budget_settings(*env_, dir_, next); });
    PackStore::DeletionMark mark;
    try {
        run_with_reserve([&] { mark = store_->record_deletions(round.evict); });
    } catch (...) {
        discard_budget_settings(*env_, dir_);
        throw;
    }
    try {
        commit_budget_settings(*env_, dir_, next, budget_);
    } catch (...) {
        store_->retract_deletions(mark);
        throw;
    }
    adopt_budget(next);
    evict_recorded(mark);
    if (round.plan) {
        // The evictions are durable and the budget in force, so the call has done its part; the
        // compactions only return the evicted packs' space, and when one fails (the device, say)
        // the next round, sweep or compact() takes it up again, as the dead records show.
        try {
            run_compactions(*round.plan);
        } catch (const Error&) {
        }
    }
    publish_disk_metrics();
}

void Engine::set_max_bytes(std::optional<std::uint64_t> n) {
    if (n) check_budget_value(*n);
    claim_writer();
    BudgetSettings next = budget_;
    next.max_bytes = n;
    // Lowering the budget under what the directory takes evicts down at once; when even evicting
    // every pack could not get under it, the budget is refused and nothing changes. The settings
    // file itself counts.
    std::uint64_t file_now = 0;
    try {
        file_now = file_size_if_exists(*env_, dir_ / kBudgetFileName).value_or(0);
    } catch (const Error&) {
    }
    const std::uint64_t growth = n ? minus_or_zero(serialize_budget_settings(next).size(), file_now) : 0;
    const BudgetRound round = plan_budgets(next, growth);
    if (round.plan && !round.plan->fits)
        throw Error::capacity_exceeded("a byte budget of " + bytes_text(*n) + " is below the " +
                                       bytes_text(round.plan->projected) +
                                       " the directory takes even without any pack (of " + bytes_text(bytes_used()) +
                                       " now)");
    change_budgets(next, round);
}

void Engine::set_owner_max_bytes(OwnerId owner, std::optional<std::uint64_t> n) {
    if (n) check_budget_value(*n);
    claim_writer();
    BudgetSettings next = budget_;
    if (n) {
        next.owner_max_bytes[owner] = *n;
    } else {
        next.owner_max_bytes.erase(owner);
    }
    const BudgetRound round = plan_budgets(next, 0);
    if (round.plan && !round.plan->fits)
        throw Error::capacity_exceeded("the directory takes " + bytes_text(bytes_used()) +
                                       " and cannot get under its byte budget of " + bytes_text(*next.max_bytes) +
                                       " even without any pack");
    change_budgets(next, round);
}

std::size_t Engine::enforce_budgets() {
    claim_writer();
    const std::uint64_t before = budget_evicted_packs_;
    const BudgetRound round = plan_budgets(budget_, 0);
    if (round.plan && !round.plan->fits)
        throw Error::capacity_exceeded("the directory takes " + bytes_text(bytes_used()) +
                                       " and cannot get under its byte budget of " +
                                       bytes_text(*budget_.max_bytes) + " even without any pack");
    carry_out(round.evict, round.plan ? &*round.plan : nullptr);
    return static_cast<std::size_t>(budget_evicted_packs_ - before);
}

// Joins the listed packs with the ledger's creation time and cost, then leaves the ranking to
// budget_eviction_order. A pack the ledger does not know is still a candidate, with both figures
// at 0.
std::vector<PackId> Engine::eviction_order(std::optional<OwnerId> owner) const {
    std::vector<BudgetCandidate> packs;
    for (const PackRow& row : list_packs(owner)) {
        BudgetCandidate c{row, 0, 0};
        if (const PackSpace* s = space_.pack(row.pack_id)) {
            c.written_ns = s->written_ns;
            c.cost = s->cost;
        }
        packs.push_back(c);
    }
    return budget_eviction_order(std::move(packs));
}

// Picks an owner's packs to evict without deleting them. The incoming bytes must not exceed the
// budget, or the subtraction below would wrap; make_room checks this first and enforce_budgets
// passes 0.
std::vector<PackId> Engine::owner_round(OwnerId owner, std::uint64_t incoming, std::uint64_t budget) const {
    std::uint64_t usage = space_.owner_bytes(owner);
    if (usage + incoming <= budget) return {};
    const std::uint64_t low = low_water_mark(budget);
    // With a budget of 1000 the low-water mark is 900. For 200 incoming bytes the goal is 700; for
    // 950, which is past the mark, it is 1000 - 950 = 50.
    const std::uint64_t goal = incoming <= low ? low - incoming : budget - incoming;
    std::vector<PackId> out;
    for (PackId id : eviction_order(owner)) {
        if (usage <= goal) break;
        out.push_back(id);
        // The running usage is clamped at 0. A pack missing from the ledger is chosen all the same
        // but lowers nothing, so the loop goes on to the next one.
        if (const PackSpace* s = space_.pack(id)) usage -= std::min(usage, s->bytes());
    }
    return out;
}

// Joins file sizes with the ledger's live bytes. A segment without a ledger entry counts as wholly
// dead. The store's segment order is kept, since the planner takes the last one for the active
// segment.
DiskPicture Engine::disk_picture() const {
    DiskPicture d;
    d.used = bytes_used();
    const auto live = space_.live_by_segment();
    for (const Segment& s : *store_->segments().segments()) {
        auto it = live.find(s.id);
        d.segments.push_back({s.id, s.size, it == live.end() ? 0 : it->second});
    }
    d.text_file = store_->text_store()->file_bytes();
    d.text_live = store_->text_store()->live_bytes();
    return d;
}

void Engine::carry_out(const std::vector<PackId>& evict, const SpacePlan* plan) {
    // One deletion record write for the whole round: the durable record first, then memory.
    PackStore::DeletionMark mark;
    run_with_reserve([&] { mark = store_->record_deletions(evict); });
    evict_recorded(mark);
    if (plan) run_compactions(*plan);
    publish_disk_metrics();
}

void Engine::evict_recorded(const PackStore::DeletionMark& mark) {
    for (auto& [id, cells] : store_->forget_packs(mark)) {
        forget_cells(cells);
        const std::optional<PackSpace> s = space_.remove_pack(id);
        const std::uint64_t bytes = s ? s->bytes() : 0;
        ++budget_evicted_packs_;
        budget_evicted_bytes_ += bytes;
        metrics_->budget_evicted_packs.increment();
        metrics_->budget_evicted_bytes.increment(bytes);
    }
}

void Engine::run_compactions(const SpacePlan& plan) {
    if (plan.compact_texts) run_with_reserve([&] { store_->compact_texts(); });
    if (plan.compact_segments.empty()) return;
    // The ledger follows the moved records even when a later step fails.
    struct Relocate {
        Engine& e;
        ~Relocate() {
            e.space_.relocate([this](CellId id) { return e.store_->segment_of(id); });
        }
    } relocate{*this};
    // A retry after a full device finds the segments done so far gone and skips them.
    run_with_reserve([&] { store_->compact_segments(plan.compact_segments); });
}

// Makes space for a batch before it is written, or throws. The size checks come first, for single
// packs and then for sums, so a batch that could not fit even into an empty budget is refused
// before anything is evicted.
void Engine::make_room(const std::vector<Incoming>& incoming) {
    const std::optional<std::uint64_t> max = budget_.max_bytes;
    std::uint64_t total = 0;
    std::map<OwnerId, std::uint64_t> per_owner;
    for (const Incoming& in : incoming) {
        total += in.bytes;
        per_owner[in.owner] += in.bytes;
        if (max && in.bytes > *max)
            throw Error::capacity_exceeded("a pack of " + bytes_text(in.bytes) + " is larger than the byte budget of " +
                                           bytes_text(*max));
        if (auto o = owner_max_bytes(in.owner); o && in.bytes > *o)
            throw Error::capacity_exceeded("a pack of " + bytes_text(in.bytes) + " is larger than owner " +
                                           std::to_string(in.owner) + "'s byte budget of " + bytes_text(*o));
    }
    if (max && total > *max)
        throw Error::capacity_exceeded("a batch of " + std::to_string(incoming.size()) + " packs and " +
                                       bytes_text(total) + " is larger than the byte budget of " + bytes_text(*max));
    for (const auto& [owner, bytes] : per_owner)
        if (auto o = owner_max_bytes(owner); o && bytes > *o)
            throw Error::capacity_exceeded("a batch with " + bytes_text(bytes) + " of owner " + std::to_string(owner) +
                                           " is larger than that owner's byte budget of " + bytes_text(*o));

    // Owners first: each evicts only its own packs.
    std::vector<PackId> chosen;
    for (const auto& [owner, bytes] : per_owner)
        if (auto o = owner_max_bytes(owner)) {
            // The checks above guarantee that these bytes are within the owner's budget, as
            // owner_round requires.
            std::vector<PackId> v = owner_round(owner, bytes, *o);
            chosen.insert(chosen.end(), v.begin(), v.end());
        }
    // The deletion records count here too. With 900 bytes used, 3 packs chosen and 70 incoming,
    // 900 + 24 + 70 = 994 fits a budget of 1000, so the owners' evictions are enough and no
    // compaction is run.
    if (!max || bytes_used() + DELETION_RECORD_BYTES * chosen.size() + total <= *max) {
        if (!chosen.empty()) carry_out(chosen, nullptr);
        return;
    }
    // Then the directory. The first round is planned whole before anything happens, so a write
    // that cannot fit is refused with nothing evicted.
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        const SpacePlan plan = plan_space(disk_picture(), space_, total, *max, chosen, eviction_order(std::nullopt));
        if (!plan.fits)
            throw Error::capacity_exceeded("no room for " + bytes_text(total) + " under the byte budget of " +
                                           bytes_text(*max) + ": the directory would still take " +
                                           bytes_text(plan.projected) + " after evicting every pack that may go");
        carry_out(plan.evict, &plan);
        // The owners' packs went in the first round; a later round must not plan them again.
        chosen.clear();
        // The decision rests on the measured size, not on the plan's projection, because the two
        // can differ.
        if (bytes_used() + total <= *max) return;
    }
    throw Error::capacity_exceeded("no room for " + bytes_text(total) + " under the byte budget of " + bytes_text(*max) +
                                   ": the directory still takes " + bytes_text(bytes_used()));
}

// Rebuilds the ledger from the cell records. Packs are gathered in a local map first because their
// cost needs the number of layer cells, which is known only after the last record.
void Engine::rebuild_space(const std::vector<CellMeta>& metas,
                           const std::unordered_map<CellId, std::uint64_t>& tokens) {
    space_.clear();
    std::unordered_map<PackId, PackSpace> packs;
    std::unordered_map<PackId, std::uint64_t> layers;
    for (const CellMeta& m : metas) {  // ascending cell id
        // Records that are not served are dead space: they count in the segment's file size but
        // not in the ledger.
        if (!store_->serves(m)) continue;
        const PackSpace::Part part{m.segment_id, m.id, m.record_bytes};
        if (m.pack_id == NO_PACK) {
            space_.add_loose(part);
            continue;
        }
        PackSpace& p = packs[m.pack_id];
        p.owner = m.owner;
        // Key cells and view keys share the key-only layer, and the marker tells them apart. Only
        // the key cell sets creation time and token count; a view key adds just its bytes. Without
        // a token count the cost stays 0.
        if (m.layer == KEY_ONLY_LAYER && m.view_marker != VIEW_MARKER) {
            p.written_ns = m.created_ns;
            if (auto t = tokens.find(m.id); t != tokens.end()) p.cost = t->second;
        } else if (m.layer != KEY_ONLY_LAYER) {
            ++layers[m.pack_id];
        }
        // Records of one pack in one segment are merged into a single part. Records of 100 and 200
        // bytes in segment 4 and 50 in segment 5 give parts of 300 and 50. Ascending ids make the
        // part's first cell its lowest, by which relocate finds it again.
        auto same = std::find_if(p.parts.begin(), p.parts.end(),
                                 [&](const PackSpace::Part& q) { return q.segment == m.segment_id; });
        if (same == p.parts.end()) {
            p.parts.push_back(part);
        } else {
            same->bytes += m.record_bytes;
        }
    }
    const auto texts = store_->text_store()->snapshot();
    for (auto& [id, p] : packs) {
        // A pack of 500 tokens with 12 layer cells costs 6000. One without layer cells gets 0,
        // since the lookup creates a zero count.
        p.cost *= layers[id];  // tokens x layer cells
        if (const std::string* text = texts->find(id)) p.text_bytes = text_store_format::kHeaderSize + text->size();
        space_.add_pack(id, std::move(p));
    }
}

}  // namespace kvl
