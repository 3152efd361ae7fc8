/*
 * Reads and writes the byte budgets as a JSON file, keeps count of the bytes each pack and owner
 * takes, and plans how to get a directory back under its budget. Settings are replaced either in
 * one call by persist_budget_settings, or in two steps, stage then commit, with discard to drop
 * what was staged. SpaceLedger is kept up to date as packs come, change and go. plan_space reads
 * it beside a picture of the disk and only returns a plan: it evicts and compacts nothing itself.
 */
#include "engine/budget.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "core/error.hpp"
#include "core/file.hpp"
#include "lifecycle/json_tree.hpp"

namespace kvl {

// ---- the settings file ----------------------------------------------------------------------

namespace {

// Turns a parsed JSON tree into BudgetSettings, ending each refusal in fail, which adds the
// position in the text. It holds only a view, so the text must outlive the decoder.
class SettingsDecoder {
public:
    explicit SettingsDecoder(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw Error::invalid_data(std::string(kBudgetFileName) + " parse error: " + what + " at " +
                                  json_position_text(text_, offset));
    }

    const JsonValue& field(const JsonValue& obj, const char* key) const {
        return json_field(obj, key, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }

    const JsonValue& object(const JsonValue& v, const std::string& what) const {
        return json_object(v, what, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }

    // Only the Unsigned kind is accepted. An Integer gets a message of its own with the value, so
    // that it reads as out of range and not as a wrong type.
    std::uint64_t u64(const JsonValue& v, const char* key) const {
        if (v.kind == JsonValue::Kind::Unsigned) return v.u;
        if (v.kind == JsonValue::Kind::Integer)
            fail("number out of range for `" + std::string(key) + "`: " + std::to_string(v.i), v.end);
        fail("invalid type: " + json_kind_name(v) + ", expected an integer for `" + key + "`", v.end);
    }

    // Zero is refused and does not mean "no limit": the absence of an overall budget is written as
    // null, which decode handles before it calls this.
    std::uint64_t budget(const JsonValue& v, const char* key) const {
        const std::uint64_t n = u64(v, key);
        if (n == 0 || n > MAX_BYTE_BUDGET)
            fail("number out of range for `" + std::string(key) + "`: " + std::to_string(n) +
                     " is not a byte budget (1 to " + std::to_string(MAX_BYTE_BUDGET) + ")",
                 v.end);
        return n;
    }

    BudgetSettings decode(const JsonValue& root) const {
        BudgetSettings s;
        const JsonValue& top = object(root, "a settings object");
        const JsonValue& max = field(top, "max_bytes");
        if (max.kind != JsonValue::Kind::Null) s.max_bytes = budget(max, "max_bytes");
        const JsonValue& owners = field(top, "owner_max_bytes");
        if (owners.kind != JsonValue::Kind::Array)
            fail("invalid type: " + json_kind_name(owners) + ", expected an array for `owner_max_bytes`", owners.end);
        for (const JsonValue& item : owners.items) {
            const JsonValue& o = object(item, "an owner budget object");
            const OwnerId owner = u64(field(o, "owner"), "owner");
            const std::uint64_t n = budget(field(o, "max_bytes"), "max_bytes");
            // emplace leaves an existing entry alone and reports false, so a second budget for one
            // owner is an error instead of being silently dropped.
            if (!s.owner_max_bytes.emplace(owner, n).second)
                fail("owner " + std::to_string(owner) + " has two budgets", o.end);
        }
        return s;
    }

private:
    std::string_view text_;
};

}  // namespace

// Writes the form that decode reads back: max_bytes as null when unset, and the owners as an array
// of objects. The ordered JSON type keeps the fields in the order they are set here.
std::string serialize_budget_settings(const BudgetSettings& s) {
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (const auto& [owner, n] : s.owner_max_bytes) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["owner"] = owner;
        o["max_bytes"] = n;
        owners.push_back(std::move(o));
    }
    nlohmann::ordered_json top = nlohmann::ordered_json::object();
    top["max_bytes"] = s.max_bytes ? nlohmann::ordered_json(*s.max_bytes) : nlohmann::ordered_json(nullptr);
    top["owner_max_bytes"] = std::move(owners);
    return top.dump(2);
}

BudgetSettings parse_budget_settings(std::string_view text) {
    SettingsDecoder decoder(text);
    JsonParse parsed = parse_json_tree(text);
    // fail does not return, so the root is dereferenced only after a parse without failure.
    if (parsed.failure) decoder.fail(parsed.failure->what, parsed.failure->offset);
    return decoder.decode(*parsed.root);
}

BudgetSettings load_budget_settings(Env& env, const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kBudgetFileName;
    // No file means no budgets, which is how persist_budget_settings stores empty settings.
    if (!file_size_if_exists(env, path)) return {};
    const std::vector<std::byte> bytes = read_whole_file(env, path);
    return parse_budget_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void persist_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s) {
    const std::filesystem::path path = dir / kBudgetFileName;
    if (s.empty()) {
        remove_file(env, path);
        // Syncing the directory makes the removal last through a crash; otherwise the old budgets
        // could come back.
        sync_dir(env, dir);
        return;
    }
    replace_file(env, path, serialize_budget_settings(s));
}

namespace {

// The staged file sits in the same directory as the real one, so that commit can put it in place
// with a plain rename.
std::filesystem::path staged_path(const std::filesystem::path& dir) {
    std::filesystem::path p = dir / kBudgetFileName;
    p += ".tmp";
    return p;
}

}  // namespace

// First step of a two-step change: the new text is written and synced under the staged name while
// the current file stays as it is. Empty settings stage nothing, since committing them removes the
// file.
void stage_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s) {
    if (s.empty()) return;
    const std::string text = serialize_budget_settings(s);
    try {
        File f = File::open(env, staged_path(dir), File::Mode::CreateTrunc);
        f.write_all(text.data(), text.size());
        f.sync();
    } catch (...) {
        // Drops a partly written staged file before the error goes on to the caller.
        discard_budget_settings(env, dir);
        throw;
    }
}

// Second step, to be called with the same settings that were staged; `old` must be the settings in
// force until now, as they are what is written back if the directory sync fails.
void commit_budget_settings(Env& env, const std::filesystem::path& dir, const BudgetSettings& s,
                            const BudgetSettings& old) {
    const std::filesystem::path path = dir / kBudgetFileName;
    try {
        if (s.empty()) {
            remove_file(env, path);
        } else {
            rename_file(env, staged_path(dir), path);
        }
    } catch (...) {
        // The rename or removal failed, so the staged copy is dropped and the error passed on.
        discard_budget_settings(env, dir);
        throw;
    }
    try {
        sync_dir(env, dir);
    } catch (...) {
        // The new file may or may not survive a crash; the call fails, so the old one goes back.
        try {
            persist_budget_settings(env, dir, old);
        } catch (...) {
            // The directory sync's error is the one to report.
        }
        throw;
    }
}

// Called from catch blocks, so it must not throw over the error being handled. The result of the
// unlink is ignored: there may be no staged file, as with empty settings.
void discard_budget_settings(Env& env, const std::filesystem::path& dir) noexcept {
    env.unlink(staged_path(dir));
}

// ---- the ledger -----------------------------------------------------------------------------

std::uint64_t PackSpace::record_bytes() const {
    // Counts the record parts only; the pack's text is held apart in text_bytes.
    std::uint64_t n = 0;
    for (const Part& p : parts) n += p.bytes;
    return n;
}

void SpaceLedger::clear() {
    packs_.clear();
    owner_bytes_.clear();
    loose_.clear();
}

void SpaceLedger::add_pack(PackId pack, PackSpace space) {
    // The owner's total is raised before the move on the next line empties `space`.
    owner_bytes_[space.owner] += space.bytes();
    packs_[pack] = std::move(space);
}

void SpaceLedger::add_records(PackId pack, PackSpace::Part part) {
    auto it = packs_.find(pack);
    // Records of a pack the ledger does not hold are not counted anywhere.
    if (it == packs_.end()) return;
    owner_bytes_[it->second.owner] += part.bytes;
    it->second.parts.push_back(part);
}

void SpaceLedger::set_text(PackId pack, std::uint64_t text_bytes) {
    auto it = packs_.find(pack);
    if (it == packs_.end()) return;
    std::uint64_t& owner = owner_bytes_[it->second.owner];
    // Swaps the old text size for the new one: an owner at 1000 bytes whose pack goes from 200 to
    // 50 bytes of text ends at 850.
    owner = owner - it->second.text_bytes + text_bytes;
    it->second.text_bytes = text_bytes;
}

void SpaceLedger::add_loose(PackSpace::Part part) { loose_.push_back(part); }

// Moves the pack's entry out to the caller before erasing it, so its sizes can still be used
// afterwards; nullopt when the pack is unknown.
std::optional<PackSpace> SpaceLedger::remove_pack(PackId pack) {
    auto it = packs_.find(pack);
    if (it == packs_.end()) return std::nullopt;
    PackSpace space = std::move(it->second);
    packs_.erase(it);
    auto o = owner_bytes_.find(space.owner);
    o->second -= std::min(o->second, space.bytes());
    if (o->second == 0) owner_bytes_.erase(o);
    return space;
}

// Brings segment numbers up to date after cells have moved. Each part is looked up by its first
// cell alone, so a part is taken to lie whole in one segment; a part whose first cell has no
// segment is dropped.
void SpaceLedger::relocate(const std::function<std::optional<std::uint32_t>(CellId)>& segment_of) {
    auto move = [&](std::vector<PackSpace::Part>& parts) {
        std::erase_if(parts, [&](PackSpace::Part& p) {
            const auto seg = segment_of(p.first);
            if (!seg) return true;
            p.segment = *seg;
            return false;
        });
    };
    for (auto& [_, space] : packs_) move(space.parts);
    move(loose_);
}

// The pointer looks into the ledger itself and is good only while the pack stays there.
const PackSpace* SpaceLedger::pack(PackId pack) const {
    auto it = packs_.find(pack);
    return it == packs_.end() ? nullptr : &it->second;
}

std::uint64_t SpaceLedger::owner_bytes(OwnerId owner) const {
    auto it = owner_bytes_.find(owner);
    return it == owner_bytes_.end() ? 0 : it->second;
}

// Sums pack parts and loose parts alike. A segment with no parts left has no entry, so a caller
// must read a missing one as zero live bytes.
std::map<std::uint32_t, std::uint64_t> SpaceLedger::live_by_segment() const {
    std::map<std::uint32_t, std::uint64_t> live;
    for (const auto& [_, space] : packs_)
        for (const auto& p : space.parts) live[p.segment] += p.bytes;
    for (const auto& p : loose_) live[p.segment] += p.bytes;
    return live;
}

// ---- planning a round -----------------------------------------------------------------------

namespace {

// Subtraction that stops at zero, as unsigned values would wrap: minus(3, 5) is 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Something a round can compact: a segment, or the text log (id unused).
struct Target {
    bool texts = false;
    std::uint32_t id = 0;
    std::uint64_t reclaim = 0;  // bytes the directory shrinks by
    std::uint64_t live = 0;     // bytes copied meanwhile
};

}  // namespace

// Works in three steps: choose evictions until the best reachable size meets the goal, pick the
// compactions that realise it, then order them so that their temporary copies fit. `order` lists
// the packs to give up, first to go first.
SpacePlan plan_space(const DiskPicture& disk, const SpaceLedger& ledger, std::uint64_t incoming, std::uint64_t budget,
                     const std::vector<PackId>& chosen, const std::vector<PackId>& order) {
    SpacePlan plan;
    if (incoming > budget) return plan;
    const std::uint64_t low = low_water_mark(budget);
    // The goal lies below the hard limit to leave some slack. With a budget of 100 and a mark of
    // 90, 20 incoming bytes give a goal of 70; 95 incoming bytes exceed the mark, so the goal
    // becomes the bare limit, 5.
    const std::uint64_t goal = incoming <= low ? low - incoming : budget - incoming;
    const std::uint64_t hard = budget - incoming;

    // Per segment: its size, the live bytes left and whether it is the active one.
    struct Seg {
        std::uint64_t size, live;
        bool active;
        // Compacting the active segment is credited with one segment header less than its dead
        // bytes.
        std::uint64_t reclaim() const { return minus(minus(size, live), active ? SEGMENT_HEADER_SIZE : 0); }
    };
    std::map<std::uint32_t, Seg> segs;
    // The last segment in the picture is taken as the active one, so the list must come in that
    // order.
    for (std::size_t i = 0; i < disk.segments.size(); ++i)
        segs[disk.segments[i].id] = {disk.segments[i].size, disk.segments[i].live, i + 1 == disk.segments.size()};
    std::uint64_t text_live = disk.text_live;
    auto text_reclaim = [&] { return minus(disk.text_file, text_live); };
    // What compacting everything worth it would reclaim, kept up to date as packs are chosen.
    std::uint64_t reclaim = text_reclaim();
    for (const auto& [_, g] : segs) reclaim += g.reclaim();
    std::unordered_set<PackId> gone;
    auto evict = [&](PackId id) {
        const PackSpace* p = ledger.pack(id);
        // A pack may appear in both `chosen` and `order`, or twice in one; `gone` makes it count
        // once. Packs unknown to the ledger are passed over.
        if (!p || !gone.insert(id).second) return;
        for (const auto& part : p->parts) {
            auto it = segs.find(part.segment);
            if (it == segs.end()) continue;
            // Takes the segment's old share out and puts the new one in, instead of adding
            // part.bytes: because reclaim stops at zero and allows for the header, the gain can be
            // smaller than the bytes that died.
            reclaim -= it->second.reclaim();
            it->second.live = minus(it->second.live, part.bytes);
            reclaim += it->second.reclaim();
        }
        reclaim -= text_reclaim();
        text_live = minus(text_live, p->text_bytes);
        reclaim += text_reclaim();
        plan.evict.push_back(id);
    };
    // The size if everything reclaimable were compacted. Each eviction also costs a deletion
    // record, so evicting a pack with little data may gain nothing.
    auto at_best = [&] { return minus(disk.used + DELETION_RECORD_BYTES * plan.evict.size(), reclaim); };
    auto targets = [&] {
        std::vector<Target> out;
        for (const auto& [id, g] : segs)
            if (g.reclaim() > 0) out.push_back({false, id, g.reclaim(), g.live});
        if (text_reclaim() > 0) out.push_back({true, 0, text_reclaim(), text_live});
        return out;
    };

    // The chosen packs go whatever the size; those in `order` go only while the goal is still out
    // of reach.
    for (PackId id : chosen) evict(id);
    std::uint64_t best = at_best();
    for (std::size_t i = 0; i < order.size() && best > goal; ++i) {
        evict(order[i]);
        best = at_best();
    }
    // Judged against the hard limit, so a plan that misses the goal can still fit.
    plan.fits = best <= hard;

    // The fewest compactions that reach the goal: most reclaimed first.
    std::vector<Target> all = targets();
    // Ties put the text log first, then the lower segment id, so equal input gives an equal plan.
    std::sort(all.begin(), all.end(), [](const Target& a, const Target& b) {
        return a.reclaim != b.reclaim ? a.reclaim > b.reclaim : (a.texts != b.texts ? a.texts : a.id < b.id);
    });
    std::uint64_t now = disk.used + DELETION_RECORD_BYTES * plan.evict.size();
    std::vector<Target> picked;
    // With 100 bytes used, a goal of 60 and reclaims of 30, 20 and 5, the size goes 100, 70, 50
    // and the last target is left alone.
    for (const Target& t : all) {
        if (now <= goal) break;
        picked.push_back(t);
        now = minus(now, t.reclaim);
    }
    plan.projected = now;

    // Their order: while the directory shrinks, next the one with most reclaimed whose copies fit
    // under the budget; when none fits, the one that copies least.
    std::uint64_t cur = disk.used + DELETION_RECORD_BYTES * plan.evict.size();
    // With a budget of 100 and 90 in use, a target reclaiming 40 but copying 30 would peak at 120,
    // so one reclaiming 20 and copying 5 goes first; from 70 the larger one then peaks at exactly
    // 100.
    while (!picked.empty()) {
        auto next = picked.end();
        for (auto it = picked.begin(); it != picked.end(); ++it)
            if (cur + it->live <= budget && (next == picked.end() || it->reclaim > next->reclaim)) next = it;
        if (next == picked.end())
            next = std::min_element(picked.begin(), picked.end(),
                                    [](const Target& a, const Target& b) { return a.live < b.live; });
        if (next->texts) {
            plan.compact_texts = true;
        } else {
            plan.compact_segments.push_back(next->id);
        }
        cur = minus(cur, next->reclaim);
        picked.erase(next);
    }
    return plan;
}

}  // namespace kvl
