// Token ids of packs and the longest-prefix match over them: the engine's side of the prefix
// index, which the pack store owns (so that every deletion takes a pack out of it at once).
#include "engine/engine.hpp"

namespace kvl {

void Engine::add_pack_tokens(PackId pack, ModelIdentity model, std::vector<std::uint32_t> ids, std::string meta) {
    claim_writer();
    // A pack still in the write buffer was handed an id already: write it out, so that its ids
    // can follow it (its ids must never reach the file before its cells do).
    if (write_buffer_ && !store_->packs().contains(pack)) {
        for (const PendingPack& p : write_buffer_->pending) {
            if (p.pack_id != pack) continue;
            flush_buffer();
            break;
        }
    }
    const std::optional<OwnerId> owner = store_->packs().owner_of(pack);
    if (!owner) throw Error::pack_not_found(pack);
    store_->prefixes().add(pack, *owner, std::move(model), std::move(ids), std::move(meta));
}

const PackTokens* Engine::pack_tokens(PackId pack) const {
    if (!store_->packs().contains(pack)) throw Error::pack_not_found(pack);
    return store_->prefixes().tokens(pack);
}

}  // namespace kvl

namespace kvl {

std::optional<PackMeta> Engine::pack_meta(PackId pack) const {
    if (!store_->packs().contains(pack)) throw Error::pack_not_found(pack);
    const PrefixIndex& index = store_->prefixes();
    if (index.damaged(pack))
        throw Error::invalid_data("the token record of pack " + std::to_string(pack) + " in " +
                                  prefix_index_format::kFileName + " is damaged (checksum mismatch)");
    const PackTokens* t = index.tokens(pack);
    if (!t) return std::nullopt;
    return PackMeta{t->model, t->ids.size(), t->meta};
}

void Engine::set_model_record(ModelIdentity model, std::string data) {
    claim_writer();
    store_->prefixes().set_model_record(std::move(model), std::move(data));
}

std::optional<std::string> Engine::model_record(std::string_view model) const {
    const std::string* r = store_->prefixes().model_record(model);
    return r ? std::optional<std::string>(*r) : std::nullopt;
}

}  // namespace kvl
