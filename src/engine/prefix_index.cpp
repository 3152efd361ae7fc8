/*
 * Finds which stored packs share the longest run of leading token ids with a prompt, and keeps
 * those ids in a log so that the index can be rebuilt. Each pack is filed in postings under
 * chained hashes of its whole blocks plus one key for its first id; match() hashes a prompt the
 * same way and then compares the real ids, so a hash only nominates candidates. add() and
 * set_model_record() append to the log before touching memory, and reload() rebuilds all of the
 * in-memory state from it. remove() changes memory alone, and compact() rewrites the log from
 * memory. The running live_bytes total ties these together: it must equal the encoded size of what
 * memory holds, since compact() decides by it.
 */
#include "engine/prefix_index.hpp"

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "engine/pack_image.hpp"  // crc32c

namespace kvl {

namespace pf = prefix_index_format;

namespace {

// Sizes a record from its first 8 bytes alone, before the checksum can be tested, so the limits
// here are what keeps a garbled length from being believed. They mirror the checks in add() and
// set_model_record(): a record written outside them could not be framed again on replay.
std::optional<std::uint64_t> prefix_record_length(std::span<const std::byte> head) {
    const auto tag = static_cast<std::uint8_t>(head[0]);
    const auto second = static_cast<std::uint8_t>(head[1]);
    const auto m = load_le<std::uint16_t>(head.data() + 2);
    const auto n = load_le<std::uint32_t>(head.data() + 4);
    if (m == 0 || m > pf::kMaxModelBytes) return std::nullopt;
    switch (tag) {
        case pf::kTag:
            if (second > 1 || n == 0 || n > pf::kMaxTokens) return std::nullopt;
            return pf::record_size(m, n);
        // The kind byte of this form lies beyond the 8-byte head, so it cannot be checked here;
        // reload() does that.
        case pf::kMetaTag:  // the second byte is the metadata length
            if (second == 0 || n == 0 || n > pf::kMaxTokens) return std::nullopt;
            return pf::record_size(m, n, second);
        case pf::kModelTag:  // the count is the data length
            if (second > 1 || n > pf::kMaxModelRecordBytes) return std::nullopt;
            return pf::model_record_size(m, n);
        default: return std::nullopt;
    }
}

// Only the lengths are needed to frame a record; the pack id comes with the body.
constexpr RecordLog::Framing kFraming{8, &prefix_record_length};

// The 64-bit finalizer of MurmurHash3. Each step is invertible, so distinct inputs give distinct
// outputs.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// A 64-bit hash of arbitrary bytes (model identities), FNV-1a folded through mix64.
std::uint64_t hash_bytes(std::string_view s, std::uint64_t domain) {
    // The domain alters the starting value, so one model name yields unrelated hashes for
    // different domains.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ domain;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return mix64(h);
}

// Domain values that keep the key families apart: chains over all owners, chains for one owner,
// and first-id keys. Without them, the same ids would land under the same key in different scopes.
constexpr std::uint64_t kAllOwners = 0x51a7e0a11ULL;
constexpr std::uint64_t kOneOwner = 0x0e5ee0ULL;
constexpr std::uint64_t kShort = 0x5407f157ULL;

}  // namespace

// Hashes one block on top of `prev`, which carries everything before it, so equal results stand
// for equal prefixes and not just equal blocks.
std::uint64_t default_block_hash(std::uint64_t prev, std::span<const std::uint32_t> ids) {
    // Two ids per multiply; the length goes in so that a block and its zero-padded form differ.
    std::uint64_t h = mix64(prev ^ (0x9e3779b97f4a7c15ULL * (ids.size() + 1)));
    std::size_t i = 0;
    // Written as i + 1 < size so that an empty span does not wrap around. With 3 ids the loop
    // takes ids 0 and 1 and leaves id 2 to the line after it.
    for (; i + 1 < ids.size(); i += 2) {
        const std::uint64_t w = std::uint64_t{ids[i]} | (std::uint64_t{ids[i + 1]} << 32);
        h = (h ^ (w * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
        // A multiply carries only towards the higher bits; the rotation by 31 brings those back
        // down for the next round.
        h = (h << 31) | (h >> 33);
    }
    if (i < ids.size()) h = (h ^ (std::uint64_t{ids[i]} * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
    return mix64(h);
}

// Only sets up the log. The index stays empty until reload() replays it, which needs the owner
// lookup that is not available here.
PrefixIndex::PrefixIndex(Env& env, const std::filesystem::path& dir, BlockHashFn hash)
    : hash_(hash), log_(env, dir / pf::kFileName, kFraming, RecordLog::OnMissing::Create) {}

// Gives each distinct model name a small number, its position in `models`, so entries compare by
// integer. It takes the state as a parameter because reload() interns into one still being built.
std::uint32_t PrefixIndex::intern(State& s, const std::string& model) {
    auto it = s.model_ids.find(model);
    if (it != s.model_ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(s.models.size());
    s.models.push_back(model);
    s.model_ids.emplace(model, id);
    return id;
}

// The start of a hash chain for one model and scope. `model` must be an id interned in state_, as
// the lookup is unchecked.
std::uint64_t PrefixIndex::seed(std::uint32_t model, std::optional<OwnerId> owner) const {
    const std::string& m = state_.models[model];
    if (!owner) return hash_bytes(m, kAllOwners);
    return mix64(hash_bytes(m, kOneOwner) ^ mix64(*owner + 0x9e3779b97f4a7c15ULL));
}

// Key for the first id alone, through which packs sharing less than one whole block with a prompt
// are still found.
std::uint64_t PrefixIndex::short_key(std::uint64_t seed, std::uint32_t first) const {
    return hash_(seed ^ kShort, std::span<const std::uint32_t>(&first, 1));
}

// Adds or withdraws every key of one pack, in the all-owners scope and in its owner's. Removal
// recomputes the keys, so the entry's ids, model and owner must be unchanged since filing. With
// block size B and 2B + 3 ids there are 2 whole blocks, hence 3 keys per scope and 6 in all; the
// last 3 ids are in no key and count only when match() compares ids. The ids must not be empty.
void PrefixIndex::file_keys(State& s, PackId pack, const Entry& e, bool add) const {
    auto file = [&](std::uint64_t key) {
        if (add) s.postings.add(key, pack);
        else s.postings.remove(key, pack);
    };
    const std::span<const std::uint32_t> ids = e.tokens.ids;
    const std::size_t blocks = ids.size() / pf::kBlockTokens;
    for (const std::optional<OwnerId> scope : {std::optional<OwnerId>{}, std::optional<OwnerId>{e.owner}}) {
        std::uint64_t h = seed(e.model, scope);
        file(short_key(h, ids[0]));
        for (std::size_t d = 0; d < blocks; ++d) {
            // Each key feeds the next, so the key at depth d covers all ids up to there. match()
            // must chain in exactly this way.
            h = hash_(h, ids.subspan(d * pf::kBlockTokens, pf::kBlockTokens));
            file(h);
        }
    }
}

// Serializes a pack's record. Metadata, when present, takes over the second byte for its length
// and pushes the kind behind the pack id. The narrowing casts rely on the limits add() has
// checked; the metadata length in particular has just one byte.
std::vector<std::byte> PrefixIndex::encode(PackId pack, const PackTokens& t) {
    std::vector<std::byte> out;
    const bool with_meta = !t.meta.empty();
    out.reserve(pf::record_size(t.model.bytes.size(), t.ids.size(), t.meta.size()));
    ByteWriter w(out);
    w.put<std::uint8_t>(with_meta ? pf::kMetaTag : pf::kTag);
    w.put<std::uint8_t>(with_meta ? static_cast<std::uint8_t>(t.meta.size()) : static_cast<std::uint8_t>(t.model.kind));
    w.put<std::uint16_t>(static_cast<std::uint16_t>(t.model.bytes.size()));
    w.put<std::uint32_t>(static_cast<std::uint32_t>(t.ids.size()));
    w.put<std::uint64_t>(pack);
    if (with_meta) w.put<std::uint8_t>(static_cast<std::uint8_t>(t.model.kind));
    w.put_str(t.model.bytes);
    if (with_meta) w.put_str(t.meta);
    w.put_bytes(t.ids.data(), t.ids.size() * 4);
    // The checksum is computed before its own four bytes are appended, so it covers all that
    // precedes them.
    w.put<std::uint32_t>(crc32c(out));
    return out;
}

// Same 8-byte head as a pack record, but the count is the length of the data and the model name
// follows at once, with no pack id.
std::vector<std::byte> PrefixIndex::encode_model(const std::string& model, const ModelRecord& r) {
    std::vector<std::byte> out;
    out.reserve(pf::model_record_size(model.size(), r.data.size()));
    ByteWriter w(out);
    w.put<std::uint8_t>(pf::kModelTag);
    w.put<std::uint8_t>(static_cast<std::uint8_t>(r.kind));
    w.put<std::uint16_t>(static_cast<std::uint16_t>(model.size()));
    w.put<std::uint32_t>(static_cast<std::uint32_t>(r.data.size()));
    w.put_str(model);
    w.put_str(r.data);
    w.put<std::uint32_t>(crc32c(out));
    return out;
}

// Replays the log into a separate state and swaps it in, so a failure while reading leaves the
// current index as it was. `owner_of` decides which packs still exist; owners are not stored in
// the records.
void PrefixIndex::reload(const std::function<std::optional<OwnerId>(PackId)>& owner_of) {
    State next;
    std::size_t damaged = 0;
    std::unordered_set<PackId> damaged_packs;
    log_.replay(
        [&](const RecordLog::Record& r) {
            const std::byte* p = r.bytes.data();
            const std::size_t body = r.bytes.size() - pf::kTrailerSize;
            const auto tag = static_cast<std::uint8_t>(p[0]);
            const auto m = load_le<std::uint16_t>(p + 2);
            const auto n = load_le<std::uint32_t>(p + 4);
            const bool sound = crc32c(r.bytes.first(body)) == load_le<std::uint32_t>(p + body);
            // Handled before the pack id is read, because in a model record those bytes already
            // belong to the name.
            if (tag == pf::kModelTag) {
                if (!sound) {
                    ++damaged;
                    return;
                }
                std::string model(reinterpret_cast<const char*>(p + pf::kModelHeadSize), m);
                ModelRecord rec{static_cast<ModelKind>(static_cast<std::uint8_t>(p[1])),
                                std::string(reinterpret_cast<const char*>(p + pf::kModelHeadSize + m), n)};
                auto it = next.model_records.find(model);
                // The latest record of a model wins. The size of the one it replaces leaves
                // live_bytes, so that its bytes count as reclaimable.
                if (it != next.model_records.end()) {
                    next.live_bytes -= pf::model_record_size(model.size(), it->second.data.size());
                    it->second = std::move(rec);
                } else {
                    next.model_records.emplace(std::move(model), std::move(rec));
                }
                next.live_bytes += r.length;
                return;
            }
            const auto pack = load_le<std::uint64_t>(p + 8);
            const bool with_meta = tag == pf::kMetaTag;
            // In the metadata form byte 1 is a length, and the kind sits at byte 16, after the
            // 8-byte head and the 8-byte pack id.
            const auto kind_byte = static_cast<std::uint8_t>(with_meta ? p[16] : p[1]);
            if (!sound || kind_byte > 1) {
                ++damaged;
                damaged_packs.insert(pack);  // the id itself may be what was damaged: checked below
                return;
            }
            // remove() writes nothing to the log, so records of deleted packs do turn up here.
            // Skipping them also keeps them out of live_bytes, which lets compact() drop them.
            const std::optional<OwnerId> owner = owner_of(pack);
            if (!owner) return;  // deleted, or never served
            // At most one record per pack is ever appended; should a copy turn up, the first
            // wins, as add() would have refused the second.
            if (next.packs.count(pack)) return;
            const std::size_t b = with_meta ? static_cast<std::uint8_t>(p[1]) : 0;
            const std::byte* at = p + (with_meta ? pf::kMetaHeadSize : pf::kHeadSize);
            Entry e;
            e.owner = *owner;
            e.tokens.model.kind = static_cast<ModelKind>(kind_byte);
            e.tokens.model.bytes.assign(reinterpret_cast<const char*>(at), m);
            e.tokens.meta.assign(reinterpret_cast<const char*>(at + m), b);
            e.tokens.ids.resize(n);
            // Copied rather than read in place: the ids follow a name and metadata of arbitrary
            // length and may not be aligned for 32-bit access.
            std::memcpy(e.tokens.ids.data(), at + m + b, std::size_t{n} * 4);
            e.model = intern(next, e.tokens.model.bytes);
            next.live_bytes += r.length;
            next.packs.emplace(pack, std::move(e));
        },
        {.missing_is_empty = true});
    // Only served packs left without a sound record count as damaged.
    std::erase_if(damaged_packs, [&](PackId p) { return next.packs.count(p) || !owner_of(p); });
    // An upper bound on distinct keys, two scopes times whole blocks plus one; packs with a common
    // prefix share keys.
    std::size_t keys = 0;
    for (const auto& [_, e] : next.packs) keys += 2 * (e.tokens.ids.size() / pf::kBlockTokens + 1);
    next.postings.reserve(keys);
    // Seeds read the interned models from state_, so the new state goes in before filing.
    std::swap(state_, next);
    // If filing fails, the previous state is swapped back, and the damage counts below have not
    // been touched yet.
    try {
        for (const auto& [pack, e] : state_.packs) file_keys(state_, pack, e, true);
    } catch (...) {
        std::swap(state_, next);
        throw;
    }
    damaged_ = damaged;
    damaged_packs_ = std::move(damaged_packs);
}

namespace {
// Rejects what prefix_record_length() would refuse to frame, before it reaches the log.
void check_model(const ModelIdentity& model) {
    if (model.bytes.empty() || model.bytes.size() > pf::kMaxModelBytes)
        throw Error::invalid_argument("model identity must be 1 to " + std::to_string(pf::kMaxModelBytes) +
                                      " bytes, got " + std::to_string(model.bytes.size()));
}
}  // namespace

// Every check comes before the append, so a refused call leaves neither a record nor a change in
// memory.
void PrefixIndex::add(PackId pack, OwnerId owner, ModelIdentity model, std::vector<std::uint32_t> ids,
                      std::string meta) {
    if (state_.packs.count(pack)) throw Error::invalid_argument("pack " + std::to_string(pack) + " already has token ids");
    check_model(model);
    if (ids.empty() || ids.size() > pf::kMaxTokens)
        throw Error::invalid_argument("token_ids must hold 1 to " + std::to_string(pf::kMaxTokens) + " ids, got " +
                                      std::to_string(ids.size()));
    if (meta.size() > pf::kMaxMetaBytes)
        throw Error::invalid_argument("pack metadata must be at most " + std::to_string(pf::kMaxMetaBytes) +
                                      " bytes, got " + std::to_string(meta.size()));
    Entry e;
    e.owner = owner;
    e.tokens.model = std::move(model);
    e.tokens.ids = std::move(ids);
    e.tokens.meta = std::move(meta);
    const std::vector<std::byte> record = encode(pack, e.tokens);
    // Durable first: the index only ever names ids a reopen finds again.
    log_.append(record);
    // Interned only after the append, so a failed write leaves no model behind.
    e.model = intern(state_, e.tokens.model.bytes);
    auto [it, _] = state_.packs.emplace(pack, std::move(e));
    state_.live_bytes += record.size();
    // The pack now has a sound record, so it no longer counts among those whose ids were lost.
    damaged_packs_.erase(pack);
    file_keys(state_, pack, it->second, true);
}

// Inserts or replaces the data kept for a model; empty data is allowed. A replaced record stays in
// the log as dead bytes until compact().
void PrefixIndex::set_model_record(ModelIdentity model, std::string data) {
    check_model(model);
    if (data.size() > pf::kMaxModelRecordBytes)
        throw Error::invalid_argument("a model record must be at most " + std::to_string(pf::kMaxModelRecordBytes) +
                                      " bytes, got " + std::to_string(data.size()));
    ModelRecord rec{model.kind, std::move(data)};
    const std::vector<std::byte> record = encode_model(model.bytes, rec);
    log_.append(record);
    auto it = state_.model_records.find(model.bytes);
    if (it != state_.model_records.end()) {
        // The old size must be taken off before the assignment below overwrites the data it is
        // computed from.
        state_.live_bytes -= pf::model_record_size(model.bytes.size(), it->second.data.size());
        it->second = std::move(rec);
    } else {
        state_.model_records.emplace(std::move(model.bytes), std::move(rec));
    }
    state_.live_bytes += record.size();
}

// Null means no record, as distinct from a record with empty data. The pointer refers to the
// stored string, which a later set_model_record() for the same model overwrites and a reload()
// replaces.
const std::string* PrefixIndex::model_record(std::string_view model) const {
    auto it = state_.model_records.find(std::string(model));
    return it == state_.model_records.end() ? nullptr : &it->second.data;
}

// Pairs each pack with its number of ids, in ascending pack order. Visits every pack, so the cost
// grows with the whole index. A model known only through set_model_record() has no interned id and
// gives an empty list.
std::vector<std::pair<PackId, std::uint64_t>> PrefixIndex::packs_of(std::string_view model, OwnerId owner) const {
    std::vector<std::pair<PackId, std::uint64_t>> out;
    auto m = state_.model_ids.find(std::string(model));
    if (m == state_.model_ids.end()) return out;
    for (const auto& [pack, e] : state_.packs)
        if (e.model == m->second && e.owner == owner) out.emplace_back(pack, e.tokens.ids.size());
    std::sort(out.begin(), out.end());
    return out;
}

// Does nothing for a pack without ids. The keys go first, because recomputing them needs the entry
// that is erased last.
void PrefixIndex::remove(PackId pack) {
    auto it = state_.packs.find(pack);
    if (it == state_.packs.end()) return;
    file_keys(state_, pack, it->second, false);
    const PackTokens& t = it->second.tokens;
    state_.live_bytes -= pf::record_size(t.model.bytes.size(), t.ids.size(), t.meta.size());
    state_.packs.erase(it);
}

// Null if the pack has no ids. The pointer is into the index and does not outlive the pack's
// remove() or a reload().
const PackTokens* PrefixIndex::tokens(PackId pack) const {
    auto it = state_.packs.find(pack);
    return it == state_.packs.end() ? nullptr : &it->second.tokens;
}

// Picks the pack under `key` that shares the most leading ids with the prompt; on a tie the higher
// pack id wins. The prompt must hold at least `from` ids. A result with pack 0 means that nothing
// was found.
PrefixMatch PrefixIndex::best_of(std::uint64_t key, std::uint32_t model, std::span<const std::uint32_t> prompt,
                                 std::optional<OwnerId> owner, std::size_t from) const {
    // Packs filed under the prompt's hash of its first `from` ids share them unless the hash
    // collided: rank by what follows, then check the winner's first `from` ids. Only when that
    // check fails (a collision won) is every candidate compared from its first id.
    auto scan = [&](std::size_t start) {
        PrefixMatch best;
        state_.postings.for_each(key, [&](PackId pack) {
            auto it = state_.packs.find(pack);
            if (it == state_.packs.end()) return;
            const Entry& e = it->second;
            // Scope and ids are checked here, not trusted from the hash.
            if (e.model != model || (owner && e.owner != *owner)) return;
            const std::vector<std::uint32_t>& ids = e.tokens.ids;
            if (ids.size() < start) return;  // cannot share `start` ids: a collision
            // Both lengths are at least `start` here, so the range compared below is never
            // reversed. For start 8, a prompt of 20 ids and a pack of 12 that differ first at
            // index 10, n is 12 and `shared` is 10: the skipped ids are counted in.
            const std::size_t n = std::min(ids.size(), prompt.size());
            const auto shared = static_cast<std::uint64_t>(
                std::mismatch(prompt.begin() + static_cast<std::ptrdiff_t>(start),
                              prompt.begin() + static_cast<std::ptrdiff_t>(n),
                              ids.begin() + static_cast<std::ptrdiff_t>(start)).first -
                prompt.begin());
            if (shared > best.n_tokens || (shared == best.n_tokens && shared > 0 && pack > best.pack))
                best = PrefixMatch{pack, shared};
        });
        return best;
    };
    if (from == 0) return scan(0);
    const PrefixMatch best = scan(from);
    if (best.pack != 0) {
        const std::vector<std::uint32_t>& ids = state_.packs.at(best.pack).tokens.ids;
        // Checking the winner is enough: once its first ids are proven, its count is real, and no
        // other candidate claimed more.
        if (std::equal(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(from), ids.begin())) return best;
    }
    return scan(0);
}

// Walks down the prompt's blocks to the deepest filed key, then asks from there upwards. With
// block size B, a pack sharing B + 5 ids is found at depth 1, and comparing ids there yields the
// full B + 5.
PrefixMatch PrefixIndex::match(std::string_view model, std::span<const std::uint32_t> prompt,
                               std::optional<OwnerId> owner) const {
    if (prompt.empty()) return {};
    auto m = state_.model_ids.find(std::string(model));
    if (m == state_.model_ids.end()) return {};
    const std::uint64_t s = seed(m->second, owner);

    // Walk the prompt's whole blocks while the chain is known.
    std::vector<std::uint64_t> path;
    std::uint64_t h = s;
    for (std::size_t d = 0; d + 1 <= prompt.size() / pf::kBlockTokens; ++d) {
        h = hash_(h, prompt.subspan(d * pf::kBlockTokens, pf::kBlockTokens));
        // A pack filed at some depth is also filed at every shallower one, so the first unknown
        // key ends the search for deeper ones.
        if (state_.postings.find(h) == BlockPostings::kEnd) break;
        path.push_back(h);
    }
    // Every pack sharing d whole blocks with the prompt is filed under the prompt's hash at depth
    // d; a best there that really shares them is the best of all. One that does not was a
    // collision, and the next shallower depth is asked.
    for (std::size_t d = path.size(); d > 0; --d) {
        const PrefixMatch best = best_of(path[d - 1], m->second, prompt, owner, d * pf::kBlockTokens);
        if (best.n_tokens >= d * pf::kBlockTokens) return best;
    }
    // No whole block is shared, so the key of the first id is tried, comparing from the very first
    // id.
    return best_of(short_key(s, prompt[0]), m->second, prompt, owner, 0);
}

// Rewrites the log with just the records memory still holds and returns the bytes won: with 1000
// valid bytes of which 700 are live, 300. Equal totals mean there is nothing dead to drop, and the
// rewrite is skipped.
std::uint64_t PrefixIndex::compact() {
    const std::uint64_t before = log_.valid_end();
    if (before == state_.live_bytes) return 0;
    std::vector<PackId> ids;
    ids.reserve(state_.packs.size());
    for (const auto& [pack, _] : state_.packs) ids.push_back(pack);
    // Sorting makes the new log depend on the contents alone, not on the map's iteration order.
    std::sort(ids.begin(), ids.end());
    std::vector<std::byte> bytes;
    bytes.reserve(state_.live_bytes);
    // Model records first (by identity, the newest of each), then the packs'.
    std::vector<const std::string*> models;
    models.reserve(state_.model_records.size());
    for (const auto& [model, _] : state_.model_records) models.push_back(&model);
    std::sort(models.begin(), models.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* model : models) {
        const std::vector<std::byte> r = encode_model(*model, state_.model_records.at(*model));
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    for (PackId pack : ids) {
        const std::vector<std::byte> r = encode(pack, state_.packs.at(pack).tokens);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    log_.rewrite(bytes);
    // Damaged records never entered memory, so the rewritten log has none. damaged_packs_ stays,
    // as those packs are still without ids.
    damaged_ = 0;
    return before - bytes.size();
}

}  // namespace kvl
