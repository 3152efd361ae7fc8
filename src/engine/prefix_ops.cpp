// Token ids of packs and the longest-prefix match over them: the engine's side of the prefix
// index, which the pack store owns (so that every deletion takes a pack out of it at once).
#include "engine/engine.hpp"

namespace kvl {

void Engine::add_pack_tokens(PackId pack, ModelIdentity model, std::vector<std::uint32_t> ids) {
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
    store_->prefixes().add(pack, *owner, std::move(model), std::move(ids));
}

const PackTokens* Engine::pack_tokens(PackId pack) const {
    if (!store_->packs().contains(pack)) throw Error::pack_not_found(pack);
    return store_->prefixes().tokens(pack);
}

}  // namespace kvl
