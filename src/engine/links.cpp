// Typed links between packs (stored between their key cells, in both directions) and the
// queries over them.
#include <deque>
#include <unordered_set>

#include "engine/engine.hpp"

namespace kvl {

void Engine::add_pack_edge(PackId a, PackId b, EdgeType type) {
    auto ka = packs_.key_cell(a);
    if (!ka) throw Error::cell_not_found(a);
    auto kb = packs_.key_cell(b);
    if (!kb) throw Error::cell_not_found(b);
    const std::uint64_t t = now_unix_ns();
    Link forward{*ka, *kb, t, type};
    link_log_->append(forward);
    link_graph_.insert(forward);
    Link reverse{*kb, *ka, t, type};
    link_log_->append(reverse);
    link_graph_.insert(reverse);
}

std::vector<PackId> Engine::pack_links_by_type(PackId pack, std::uint8_t type) const {
    auto key = packs_.key_cell(pack);
    if (!key) return {};
    std::vector<PackId> out;
    std::unordered_set<PackId> seen;
    auto consider = [&](const Link& e, CellId other) {
        if (type != ANY_EDGE_TYPE && static_cast<std::uint8_t>(e.type) != type) return;
        auto p = packs_.pack_of(other);
        if (p && *p != pack && seen.insert(*p).second) out.push_back(*p);
    };
    for (const Link& e : link_graph_.outgoing(*key)) consider(e, e.to);
    for (const Link& e : link_graph_.incoming(*key)) consider(e, e.from);
    return out;
}

std::vector<CellId> Engine::trace_ancestors(CellId cell) const {
    std::vector<CellId> out;
    std::unordered_set<CellId> seen;
    std::deque<CellId> queue;
    auto follow = [&](CellId from) {
        for (const Link& e : link_graph_.outgoing(from)) {
            if (e.type != EdgeType::CausedBy) continue;
            if (seen.insert(e.to).second) {
                out.push_back(e.to);
                queue.push_back(e.to);
            }
        }
    };
    follow(cell);
    while (!queue.empty()) {
        CellId c = queue.front();
        queue.pop_front();
        follow(c);
    }
    return out;
}

}  // namespace kvl
