// Pack transfer: a pack out of one engine as an image and into another (or the same) one, exactly:
// the blocks as stored, the stored fields, the governance entries. The pack store reads and
// writes the records, the image format is engine/pack_image, governance takes the carried values.
#include "engine/engine.hpp"
#include "engine/pack_image.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

std::vector<std::byte> Engine::export_pack(PackId pack) const {
    const PackDirectory& packs = store_->packs();
    const std::vector<CellId>* cells = packs.cells(pack);
    if (!cells || cells->empty()) throw Error::pack_not_found(pack);
    std::vector<cell_record::StoredCell> stored = store_->stored_cells(*cells);
    PackImage image;
    image.owner = packs.owner_of(pack).value_or(0);
    image.text = store_->text(pack);
    image.cells.reserve(stored.size());
    std::vector<ImageCell> views;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        ImageCell ic;
        ic.role = i == 0 ? ImageRole::Key
                         : stored[i].cell.view_marker == VIEW_MARKER ? ImageRole::View : ImageRole::Layer;
        ic.governance = governance_.get(stored[i].cell.id);
        ic.stored = std::move(stored[i]);
        (ic.role == ImageRole::View ? views : image.cells).push_back(std::move(ic));
    }
    for (ImageCell& v : views) image.cells.push_back(std::move(v));
    if (const PackTokens* t = store_->prefixes().tokens(pack)) {
        image.tokens = *t;
        if (const std::string* r = store_->prefixes().model_record(t->model.bytes)) image.model_record = *r;
    }
    return write_pack_image(image);
}

PackId Engine::import_pack(std::span<const std::byte> bytes, std::optional<OwnerId> owner) {
    PackImage image = read_pack_image(bytes);
    claim_writer();
    const OwnerId to = owner.value_or(image.owner);

    // The keys the retrieval stages index (key and view keys), as a reopen would read them back,
    // checked against the dimension this engine's keys have.
    const std::optional<std::size_t> dim = index_.token_dim();
    std::vector<std::vector<float>> keys(image.cells.size());
    for (std::size_t i = 0; i < image.cells.size(); ++i) {
        if (image.cells[i].role == ImageRole::Layer) continue;
        keys[i] = stored_key(image.cells[i].stored.blocks);
        const KeyView view = KeyView::parse(keys[i]);
        if (dim && view.is_valid() && view.token_dim() != 0 && view.token_dim() != *dim)
            throw Error::dimension_mismatch(*dim, view.token_dim(),
                                            i == 0 ? "imported pack key" : "imported pack view key");
    }

    flush_buffer();
    const PackId pack = next_pack_id_++;
    std::size_t layers = 0;
    for (const ImageCell& ic : image.cells) layers += ic.role == ImageRole::Layer ? 1 : 0;
    std::vector<CellId> ids;
    ids.reserve(image.cells.size());
    for (ImageCell& ic : image.cells) {
        Cell& c = ic.stored.cell;
        c.id = next_cell_id_++;
        c.owner = to;
        c.pack_id = pack;
        c.view_marker = ic.role == ImageRole::View ? VIEW_MARKER : 0;
        // The key cell announces its batch as a write does (key and layers), so that a reopen
        // after a crash mid-write leaves the pack out.
        c.reserved = ic.role == ImageRole::Key ? static_cast<std::uint32_t>(std::min<std::size_t>(layers + 1, UINT32_MAX))
                                               : 0;
        ids.push_back(c.id);
    }
    // File order: key, view keys, layers. Only key and layer cells count toward the announced
    // batch, so the view keys go before the layers: a write cut short anywhere before the last
    // layer leaves a pack that a reopen does not serve. (A pack without layers can come back
    // from such a crash with fewer view keys; nothing follows its views to tell.)
    std::vector<cell_record::StoredCell> ordered;
    ordered.reserve(image.cells.size());
    ordered.push_back(image.cells.front().stored);
    for (const ImageCell& ic : image.cells)
        if (ic.role == ImageRole::View) ordered.push_back(ic.stored);
    for (const ImageCell& ic : image.cells)
        if (ic.role == ImageRole::Layer) ordered.push_back(ic.stored);
    index_.adopt_hot_dim(keys.front());
    // Measured before the write, as a pack write is, for the byte budgets.
    const std::vector<std::byte> records = store_->encode_stored(ordered);
    const std::uint64_t text_bytes = image.text ? text_store_format::kHeaderSize + image.text->size() : 0;
    if (budget_applies(to)) make_room({{to, records.size() + text_bytes}});
    const std::uint32_t segment = store_->append_records(records);
    if (image.text) store_->put_texts({{pack, *image.text}});

    // Then memory, as a write registers a pack, with the carried governance values.
    for (std::size_t i = 0; i < image.cells.size(); ++i) {
        const ImageCell& ic = image.cells[i];
        if (ic.role != ImageRole::Layer) index_.insert(ids[i], to, keys[i]);
        if (ic.governance) governance_.set(ids[i], *ic.governance);
    }
    store_->add_pack(pack, to, ids);
    PackSpace space;
    space.owner = to;
    space.written_ns = ordered.front().cell.created_ns;
    space.cost = KeyView::parse(keys.front()).n_tokens() * layers;
    space.text_bytes = text_bytes;
    space.parts.push_back({segment, ids.front(), records.size()});
    space_.add_pack(pack, std::move(space));
    if (image.tokens) {
        try {
            ModelIdentity model = image.tokens->model;
            store_->prefixes().add(pack, to, std::move(image.tokens->model), std::move(image.tokens->ids),
                                   std::move(image.tokens->meta));
            // The model's record comes along only where there is none: a record already here
            // describes the same identity and is this engine's to keep.
            if (image.model_record && !store_->prefixes().model_record(model.bytes))
                store_->prefixes().set_model_record(std::move(model), std::move(*image.model_record));
        } catch (...) {
            // The caller is told the import failed: the pack must not stay without its ids.
            try {
                delete_pack(pack);
            } catch (...) {
            }
            throw;
        }
    }
    maybe_activate_graph(false);
    issue_offset();
    mark_issued_durable();
    publish_disk_metrics();
    return pack;
}

}  // namespace kvl
