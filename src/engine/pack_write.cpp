// Pack writes: single, token-matrix, batches with one coalesced sync, the streaming write
// buffer, view keys and texts.
#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

namespace {

std::uint64_t text_record_bytes(const std::optional<std::string>& text) {
    return text ? text_store_format::kHeaderSize + text->size() : 0;
}

}  // namespace

std::uint64_t pack_size_bound(const PackWrite& w) {
    const Tier tier = tier_at_write(importance_at_write(w.salience));
    const std::uint64_t key = w.retrieval_key.size();
    // Only the layer cells of 4-bit packs with key copies carry a key (build_pack_cells).
    const std::uint64_t layer_key = w.value_precision == ValuePrecision::Q4 && w.key_copies ? key : 0;
    std::uint64_t n = cell_record::record_size_bound(key, 0, ValuePrecision::Q4, tier);
    for (const LayerPayload& p : w.layer_payloads)
        n += cell_record::record_size_bound(layer_key, p.values().size(), w.value_precision, tier);
    return n + text_record_bytes(w.text);
}

// Appends the pack's cells to `cells`, moving the layer data out of `w` (the engine's own copy of
// the write); the key and owner stay for register_pack.
void Engine::build_pack_cells(PackWrite& w, PackId pack, std::uint64_t now_ns, std::vector<Cell>& cells) {
    const float importance = importance_at_write(w.salience);
    const Tier tier = tier_at_write(importance);
    Cell key;
    key.id = next_cell_id_++;
    key.owner = w.owner;
    key.layer = KEY_ONLY_LAYER;
    key.key_ref = &w.retrieval_key;  // written from the write itself, not a copy
    key.pack_id = pack;
    key.created_ns = key.updated_ns = now_ns;
    key.importance = importance;
    key.tier = tier;
    // The key cell records how many cells its batch holds, so that a reopen can tell a pack cut
    // short by a crash from a whole one (0, as in older files, means unknown).
    key.reserved = static_cast<std::uint32_t>(std::min<std::size_t>(w.layer_payloads.size() + 1, UINT32_MAX));
    cells.push_back(std::move(key));
    for (LayerPayload& p : w.layer_payloads) {
        Cell c;
        c.id = next_cell_id_++;
        c.owner = w.owner;
        c.layer = p.layer_idx;
        // A 4-bit pack's layer cells carry the pack's key, as every earlier version wrote them
        // (shared by reference), unless the writer turned the copies off. Half and float32 packs
        // leave it out: the key cell holds it, and a copy per layer is a key's worth of bytes on
        // every layer.
        if (w.value_precision == ValuePrecision::Q4 && w.key_copies) c.key_ref = &w.retrieval_key;
        if (p.lent)
            c.value_ref = p.lent;  // encoded from the caller's memory, which outlives the write
        else
            c.value = std::move(p.data);
        c.value_precision = w.value_precision;
        c.require_finite = w.require_finite;
        c.pack_id = pack;
        c.created_ns = c.updated_ns = now_ns;
        c.importance = importance;
        c.tier = tier;
        cells.push_back(std::move(c));
    }
}

void Engine::accept_storage(PackWrite& w) const {
    w.value_precision = value_storage_.precision;
    w.require_finite = value_storage_.require_finite;
    w.key_copies = value_storage_.key_copies;
}

void Engine::register_pack(const PackWrite& w, PackId pack, std::span<const Cell> cells) {
    const Cell& key = cells.front();
    index_.insert(key.id, w.owner, w.retrieval_key);
    governance_.set(key.id, {key.importance, 0.0f, key.tier});
    std::vector<CellId> ids;
    ids.reserve(cells.size());
    for (const Cell& c : cells) ids.push_back(c.id);
    store_->add_pack(pack, w.owner, ids);
}

void Engine::note_written_pack(const PackWrite& w, PackId pack, std::uint32_t segment, std::span<const Cell> cells,
                               std::uint64_t record_bytes, std::uint64_t now_ns) {
    PackSpace space;
    space.owner = w.owner;
    space.written_ns = now_ns;
    space.cost = KeyView::parse(w.retrieval_key).n_tokens() * (cells.size() - 1);
    space.text_bytes = text_record_bytes(w.text);
    space.parts.push_back({segment, cells.front().id, record_bytes});
    space_.add_pack(pack, std::move(space));
}

bool Engine::buffer_takes(const PackWrite& w) {
    if (!budget_applies(w.owner)) return true;
    const std::uint64_t bound = pack_size_bound(w);
    std::uint64_t limit = budget_.max_bytes.value_or(MAX_BYTE_BUDGET);
    const auto owner_budget = budget_.owner_max_bytes.find(w.owner);
    if (owner_budget != budget_.owner_max_bytes.end()) limit = std::min(limit, owner_budget->second);
    if (bound > limit) {
        // Only its exact size can tell whether it fits: written now, after what waits before it.
        flush_buffer();
        return false;
    }
    WriteBuffer& b = *write_buffer_;
    const bool over = (budget_.max_bytes && b.pending_bound + bound > *budget_.max_bytes) ||
                      (owner_budget != budget_.owner_max_bytes.end() &&
                       b.pending_owner_bound[w.owner] + bound > owner_budget->second);
    if (over) flush_buffer();
    b.pending_bound += bound;
    b.pending_owner_bound[w.owner] += bound;
    return true;
}

std::vector<std::pair<PackId, std::string>> StagedPacks::texts() const {
    std::vector<std::pair<PackId, std::string>> out;
    for (const PendingPack& p : packs)
        if (p.write.text) out.emplace_back(p.pack_id, *p.write.text);
    return out;
}

std::vector<PackId> StagedPacks::pack_ids() const {
    std::vector<PackId> out;
    out.reserve(packs.size());
    for (const PendingPack& p : packs) out.push_back(p.pack_id);
    return out;
}

namespace {

// Each pack's bytes on disk, summed from its records' sizes.
template <typename RecordBytes>
void measure(StagedPacks& s, RecordBytes&& record_bytes) {
    s.pack_bytes.assign(s.packs.size(), 0);
    for (std::size_t i = 0; i < s.packs.size(); ++i)
        for (std::size_t c = s.first_cell[i]; c < s.first_cell[i + 1]; ++c) s.pack_bytes[i] += record_bytes(c);
}

void encode_ahead(PackStore& store, StagedPacks& s) {
    s.records = store.encode(s.cells);
    measure(s, [&](std::size_t c) { return s.records->record_bytes(c); });
}

}  // namespace

void Engine::stage_packs(StagedPacks& s) {
    s.now_ns = now_unix_ns();
    index_.adopt_hot_dim(s.packs.front().write.retrieval_key);
    std::size_t total = 0;
    for (const PendingPack& p : s.packs) total += p.write.layer_payloads.size() + 1;
    s.cells.reserve(total);
    s.first_cell.reserve(s.packs.size() + 1);
    for (PendingPack& p : s.packs) {
        s.first_cell.push_back(s.cells.size());
        build_pack_cells(p.write, p.pack_id, s.now_ns, s.cells);
    }
    s.first_cell.push_back(s.cells.size());
}

void Engine::store_staged(StagedPacks& s) {
    const std::vector<std::pair<PackId, std::string>> texts = s.texts();
    const std::vector<PackId> ids = s.pack_ids();
    if (s.records) {
        store_->write_with_texts(texts, ids, [&] { s.segment = store_->write(*s.records); });
        s.records.reset();
        return;
    }
    SegmentStore::Written written;
    store_->write_with_texts(texts, ids, [&] { written = store_->write_cells(s.cells); });
    s.segment = written.segment;
    measure(s, [&](std::size_t c) { return written.record_bytes(c); });
}

void Engine::register_staged(const StagedPacks& s) {
    for (std::size_t i = 0; i < s.packs.size(); ++i) {
        const std::span<const Cell> mine = s.cells_of(i);
        register_pack(s.packs[i].write, s.packs[i].pack_id, mine);
        note_written_pack(s.packs[i].write, s.packs[i].pack_id, s.segment, mine, s.pack_bytes[i], s.now_ns);
    }
}

PackWrite pack_write_from_tokens(OwnerId owner, std::span<const float> tokens, std::uint64_t n_tokens,
                                 std::uint64_t dim, std::vector<LayerPayload> payloads, float salience,
                                 std::optional<std::string> text, SalienceMode salience_mode) {
    if (n_tokens == 0 || dim == 0 || tokens.size() / dim != n_tokens || tokens.size() % dim != 0)
        throw Error::empty_token_matrix(n_tokens, dim, tokens.size());
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = build_per_token_key(tokens, dim);
    w.layer_payloads = std::move(payloads);
    w.salience = salience;
    w.salience_mode = salience_mode;  // resolved against the key built just above
    w.text = std::move(text);
    return w;
}

PackId Engine::mem_write_pack(PackWrite w) {
    GroupedWrite one(std::move(w));
    GroupedWrite* const group[] = {&one};
    prepare_group(group);
    store_group(group);
    publish_group(group);
    if (one.error) std::rethrow_exception(one.error);
    return one.pack_id;
}

PackId Engine::mem_write_pack_tokens(OwnerId owner, std::span<const float> tokens, std::uint64_t n_tokens,
                                     std::uint64_t dim, std::vector<LayerPayload> payloads, float salience,
                                     std::optional<std::string> text, SalienceMode salience_mode) {
    return mem_write_pack(pack_write_from_tokens(owner, tokens, n_tokens, dim, std::move(payloads), salience,
                                                 std::move(text), salience_mode));
}

void check_payload_values(PackWrite& w, const ValueStorage& storage) {
    for (const LayerPayload& p : w.layer_payloads)
        if (auto e = cell_record::value_refusal_error(p.values(), p.layer_idx, storage.precision,
                                                      storage.require_finite))
            throw std::move(*e);
    w.values_checked_for = std::pair{storage.precision, storage.require_finite};
}

namespace {
// Before the write takes an id: a refused write leaves no gap in the numbering.
void check_values_as_accepted(PackWrite& w, const ValueStorage& storage) {
    if (w.values_checked_for != std::pair{storage.precision, storage.require_finite}) check_payload_values(w, storage);
}
}  // namespace

void check_batch_values(std::span<PackWrite> writes, const ValueStorage& storage) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
        try {
            check_values_as_accepted(writes[i], storage);
        } catch (const Error& e) {
            if (!e.is_bad_value()) throw;
            throw e.prefixed("pack " + std::to_string(i) + " of the batch: ");
        }
    }
}

namespace {
// A payload under the key cells' layer would read back as a key cell, its values lost.
void check_payload_layers(const PackWrite& w) {
    for (const LayerPayload& p : w.layer_payloads)
        if (p.layer_idx == KEY_ONLY_LAYER)
            throw Error::invalid_argument("layer index " + std::to_string(KEY_ONLY_LAYER) + " is reserved for key cells");
}
}  // namespace

void Engine::prepare_write(GroupedWrite& g, std::vector<Incoming>& admitted) {
    PackWrite& w = g.write;
    check_payload_layers(w);
    check_values_as_accepted(w, value_storage_);
    claim_writer();
    w.salience = resolve_salience(w.salience_mode, w.retrieval_key, w.salience);
    w.salience_mode = SalienceMode::Given;
    const PackId pack = next_pack_id_++;
    accept_storage(w);
    if (write_buffer_ && buffer_takes(w)) {
        // Kept past this call: lent payloads become the engine's own copies.
        for (LayerPayload& p : w.layer_payloads) p.own();
        write_buffer_->pending.push_back({std::move(w), pack});
        issue_offset();
        g.pack_id = pack;
        g.done = true;
        if (write_buffer_->pending.size() >= write_buffer_->max_batch_size) flush_buffer();
        return;
    }
    StagedPacks& s = g.staged;
    s.packs.push_back({std::move(w), pack});
    stage_packs(s);
    const PackWrite& mine = s.packs.front().write;
    if (budget_applies(mine.owner)) {
        // Encoded first: the budget is judged on the records' exact size, before anything is
        // written, together with the group's packs let in before it (not on disk yet either).
        encode_ahead(*store_, s);
        admitted.push_back({mine.owner, s.pack_bytes.front() + text_record_bytes(mine.text)});
        try {
            make_room(admitted);
        } catch (...) {
            admitted.pop_back();
            throw;
        }
    }
    g.pack_id = pack;
}

void Engine::prepare_group(std::span<GroupedWrite* const> group) {
    std::vector<Incoming> admitted;
    for (GroupedWrite* g : group) {
        if (g->done) continue;
        try {
            prepare_write(*g, admitted);
            if (write_buffer_ && !g->done) {
                // Not taken by the buffer: written whole now, so that no group's offsets are
                // marked durable past a buffered pack's. On disk (or failed) either way, it no
                // longer counts as incoming.
                GroupedWrite* const one[] = {g};
                store_group(one);
                publish_group(one);
                admitted.clear();
            }
        } catch (...) {
            g->fail(std::current_exception());
        }
    }
}

void Engine::store_group(std::span<GroupedWrite* const> group) {
    std::vector<GroupedWrite*> live;
    for (GroupedWrite* g : group)
        if (!g->done) live.push_back(g);
    if (live.size() == 1) {
        // Alone: streamed as a batch of one (a large pack is encoded while it is written).
        try {
            store_staged(live.front()->staged);
        } catch (...) {
            live.front()->fail(std::current_exception());
        }
        return;
    }
    // Each write's records encoded on their own, so that a value one of them may not store
    // (require_finite, half precision's range) fails that write alone.
    std::vector<GroupedWrite*> ready;
    std::vector<EncodedBatch*> batches;
    std::vector<std::pair<PackId, std::string>> texts;
    std::vector<PackId> ids;
    for (GroupedWrite* g : live) {
        StagedPacks& s = g->staged;
        try {
            if (!s.records) encode_ahead(*store_, s);
        } catch (...) {
            g->fail(std::current_exception());
            continue;
        }
        ready.push_back(g);
        batches.push_back(&*s.records);
        for (auto& t : s.texts()) texts.push_back(std::move(t));
        ids.push_back(s.packs.front().pack_id);
    }
    if (ready.empty()) return;
    try {
        std::uint32_t segment = 0;
        store_->write_with_texts(texts, ids, [&] { segment = store_->write(batches); });
        for (GroupedWrite* g : ready) {
            g->staged.segment = segment;
            g->staged.records.reset();
        }
    } catch (...) {
        for (GroupedWrite* g : ready) g->fail(std::current_exception());
    }
}

void Engine::publish_group(std::span<GroupedWrite* const> group) {
    bool any = false;
    for (GroupedWrite* g : group) {
        if (g->done) continue;
        register_staged(g->staged);
        issue_offset();
        g->staged = StagedPacks{};
        g->done = true;
        any = true;
    }
    if (!any) return;
    mark_issued_durable();
    publish_disk_metrics();
    // Linking into the graph is incremental, so one pack may activate it too. The packs are
    // durable by now: a graph that cannot be saved leaves the index inactive, to be tried at the
    // next write.
    try {
        maybe_activate_graph(false);
    } catch (const Error&) {
    }
}

void Engine::write_pending(std::vector<PendingPack> batch, bool keep_on_refusal) {
    if (batch.empty()) return;
    StagedPacks s;
    s.packs = std::move(batch);
    stage_batch(s, keep_on_refusal);
    store_staged(s);
    publish_batch(s);
}

void Engine::stage_batch(StagedPacks& s, bool keep_on_refusal) {
    stage_packs(s);
    bool budgeted = false;
    for (const PendingPack& p : s.packs) budgeted = budgeted || budget_applies(p.write.owner);
    if (budgeted) {
        encode_ahead(*store_, s);
        // One budget round for the whole batch.
        std::vector<Incoming> incoming;
        incoming.reserve(s.packs.size());
        for (std::size_t i = 0; i < s.packs.size(); ++i)
            incoming.push_back({s.packs[i].write.owner, s.pack_bytes[i] + text_record_bytes(s.packs[i].write.text)});
        try {
            make_room(incoming);
        } catch (...) {
            if (keep_on_refusal && write_buffer_) {
                // Nothing of the batch was written: its packs wait in the buffer again, with their
                // payloads given back by the cells they were moved into (buffered payloads are
                // always the engine's own, never lent).
                for (std::size_t i = 0; i < s.packs.size(); ++i) {
                    auto& layers = s.packs[i].write.layer_payloads;
                    for (std::size_t j = 0; j < layers.size(); ++j)
                        layers[j].data = std::move(s.cells[s.first_cell[i] + 1 + j].value);
                }
                s.cells.clear();
                write_buffer_->pending.insert(write_buffer_->pending.begin(), std::make_move_iterator(s.packs.begin()),
                                              std::make_move_iterator(s.packs.end()));
            }
            throw;
        }
    }
}

void Engine::publish_batch(const StagedPacks& s) {
    register_staged(s);
    // Durable before the graph is activated, whose save failure the batch reports.
    mark_issued_durable();
    publish_disk_metrics();
    maybe_activate_graph(false);
}

void Engine::flush_buffer() {
    if (!write_buffer_ || write_buffer_->pending.empty()) return;
    std::vector<PendingPack> batch;
    batch.swap(write_buffer_->pending);
    write_buffer_->pending.reserve(std::min<std::size_t>(write_buffer_->max_batch_size, 1u << 16));
    try {
        write_pending(std::move(batch), /*keep_on_refusal=*/true);
    } catch (...) {
        if (write_buffer_->pending.empty()) {
            write_buffer_->pending_bound = 0;
            write_buffer_->pending_owner_bound.clear();
        }
        throw;
    }
    write_buffer_->pending_bound = 0;
    write_buffer_->pending_owner_bound.clear();
}

std::vector<PackId> Engine::mem_write_batch_packs(std::vector<PackWrite> writes) {
    if (writes.empty()) return {};
    StagedPacks s = prepare_batch(std::move(writes));
    store_staged(s);
    publish_batch(s);
    return s.pack_ids();
}

StagedPacks Engine::prepare_batch(std::vector<PackWrite> writes) {
    StagedPacks s;
    if (writes.empty()) return s;
    for (const PackWrite& w : writes) check_payload_layers(w);
    check_batch_values(writes, value_storage_);
    claim_writer();
    flush_buffer();
    s.packs.reserve(writes.size());
    for (PackWrite& w : writes) {
        w.salience = resolve_salience(w.salience_mode, w.retrieval_key, w.salience);
        w.salience_mode = SalienceMode::Given;
        PackId id = next_pack_id_++;
        accept_storage(w);
        issue_offset();
        s.packs.push_back({std::move(w), id});
    }
    stage_batch(s, /*keep_on_refusal=*/false);
    return s;
}

void Engine::store_batch(StagedPacks& s) {
    if (!s.packs.empty()) store_staged(s);
}

std::size_t Engine::add_view_keys(PackId pack, const std::vector<std::vector<float>>& keys) {
    claim_writer();
    auto key_cell = store_->packs().key_cell(pack);
    if (!key_cell) throw Error::pack_not_found(pack);
    const OwnerId owner = store_->cell(*key_cell).owner;
    std::vector<Cell> cells(keys.size());
    const std::uint64_t now = now_unix_ns();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Cell& c = cells[i];
        c.id = next_cell_id_ + i;
        c.owner = owner;
        c.layer = KEY_ONLY_LAYER;
        c.key = keys[i];
        c.pack_id = pack;
        c.view_marker = VIEW_MARKER;
        c.created_ns = c.updated_ns = now;
        c.importance = 0.0f;
        c.tier = Tier::Draft;
    }
    // Every view key of the call in one write and one sync (a document's passages are many).
    const SegmentStore::Written written = store_->write_cells(cells);
    next_cell_id_ += cells.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        index_.insert(c.id, owner, c.key);
        store_->add_view_cell(pack, c.id);
        space_.add_records(pack, {written.segment, c.id, written.record_bytes(i)});
    }
    // As after a single pack: the view keys are durable whatever becomes of the graph.
    try {
        maybe_activate_graph(false);
    } catch (const Error&) {
    }
    return cells.size();
}

std::size_t Engine::view_count(PackId pack) const {
    const auto* cells = store_->packs().cells(pack);
    if (!cells) throw Error::pack_not_found(pack);
    std::size_t key_only = 0;
    for (const auto& meta : store_->cell_meta(*cells, /*skip_unreadable=*/true))
        if (meta.layer == KEY_ONLY_LAYER) ++key_only;
    return key_only > 0 ? key_only - 1 : 0;
}

void Engine::set_pack_texts(std::vector<std::pair<PackId, std::string>> entries) {
    claim_writer();
    for (const auto& [pack, _] : entries)
        if (!store_->packs().contains(pack)) throw Error::pack_not_found(pack);
    store_->put_texts(entries);
    for (const auto& [pack, text] : entries) space_.set_text(pack, text_store_format::kHeaderSize + text.size());
}

void Engine::set_pack_text(PackId pack, std::string text) {
    claim_writer();
    std::vector<std::pair<PackId, std::string>> one;
    one.emplace_back(pack, std::move(text));
    set_pack_texts(std::move(one));
}

}  // namespace kvl
