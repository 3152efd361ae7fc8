// Links: the typed relations between packs (stored between their key cells, in both directions)
// and between cells (a cell's parent). It owns the link log (`trace.wal`) and the in-memory graph
// rebuilt from it; it reads the pack directory to translate packs to key cells and back, and
// touches nothing else.
//
// Threads: as the engine record (see engine.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/ids.hpp"
#include "storage/link_log.hpp"
#include "engine/pack_directory.hpp"

namespace kvl {

// Edge-type value that stands for "any type" in link queries.
inline constexpr std::uint8_t ANY_EDGE_TYPE = 4;

class Links {
public:
    Links(Env& env, const std::filesystem::path& dir) : log_(LinkLog::open(env, dir)) {}

    // Replays the log into a fresh graph; then syncs it when it holds anything, reporting a
    // failure as WalRecovery.
    void reload();
    // Durable first, then in the graph.
    void add(const Link& link);
    // Both directions between the packs' key cells, with one timestamp.
    void add_pack_edge(CellId key_a, CellId key_b, EdgeType type);
    // Packs linked to `pack` (whose key cell is `key`) by edges of `type` (or any), outgoing
    // edges first, each pack once, never the pack itself.
    std::vector<PackId> pack_links(PackId pack, CellId key, std::uint8_t type, const PackDirectory& packs) const;
    // Cells reachable from `cell` through caused-by edges, breadth first, each once.
    std::vector<CellId> ancestors(CellId cell) const;
    void sync() const { log_.sync(); }
    std::uint64_t edge_count() const { return graph_.edge_count(); }
    std::uint64_t file_bytes() const { return log_.file_bytes(); }

private:
    LinkLog log_;
    LinkGraph graph_;
};

}  // namespace kvl
