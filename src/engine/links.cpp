/*
 * Records links in a log on disk and answers queries from an in-memory graph of them. A reload
 * replaces the graph with the log's content; each later add extends both. Pack queries map
 * neighbouring cells to packs, while ancestor walks stay on cells.
 */
#include "engine/links.hpp"

#include <deque>
#include <unordered_set>

#include "core/cell.hpp"
#include "core/error.hpp"

namespace kvl {

void Links::reload() {
    const std::vector<Link> edges = log_.replay();
    graph_.rebuild(edges);
    if (edges.empty()) return;
    try {
        log_.sync();
    } catch (const Error& err) {
        throw err.kind() == ErrorKind::WalRecovery ? err : Error::wal_recovery(err.text(0));
    }
}

void Links::add(const Link& link) {
    log_.append(link);
    graph_.insert(link);
}

void Links::add_pack_edge(CellId key_a, CellId key_b, EdgeType type) {
    const std::uint64_t t = now_unix_ns();
    add(Link{key_a, key_b, t, type});
    add(Link{key_b, key_a, t, type});
}

std::vector<PackId> Links::pack_links(PackId pack, CellId key, std::uint8_t type, const PackDirectory& packs) const {
    std::vector<PackId> out;
    std::unordered_set<PackId> seen;
    auto consider = [&](const Link& e, CellId other) {
        if (type != ANY_EDGE_TYPE && static_cast<std::uint8_t>(e.type) != type) return;
        auto p = packs.pack_of(other);
        // A pack edge is stored both ways, so its neighbour turns up among outgoing and incoming
        // links alike; `seen` keeps the first.
        if (p && *p != pack && seen.insert(*p).second) out.push_back(*p);
    };
    for (const Link& e : graph_.outgoing(key)) consider(e, e.to);
    for (const Link& e : graph_.incoming(key)) consider(e, e.from);
    return out;
}

std::vector<CellId> Links::ancestors(CellId cell) const {
    std::vector<CellId> out;
    std::unordered_set<CellId> seen;
    std::deque<CellId> queue;
    auto follow = [&](CellId from) {
        for (const Link& e : graph_.outgoing(from)) {
            if (e.type != EdgeType::CausedBy) continue;
            // Marking cells as they are queued ends the walk on cycles. The start is not marked,
            // so with A to B and B to A, ancestors(A) gives B, then A.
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
