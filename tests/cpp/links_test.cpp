// Links alone: the graph a handle builds as it writes must be the graph another handle replays
// from trace.wal, and the two queries walk it by their rules (pack links: matching type, outgoing
// first, each pack once, never the pack itself; ancestors: caused-by only, breadth first, each
// cell once).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/links.hpp"
#include "support/storage_util.hpp"

namespace kvl {
namespace {

using testutil::TempDir;

constexpr std::uint8_t type_byte(EdgeType t) { return static_cast<std::uint8_t>(t); }

// Packs 1..4 with key cells 10, 20, 30, 40; pack 1 also holds layer cell 11.
PackDirectory four_packs() {
    PackDirectory d;
    d.add_cells(1, 7, {10, 11});
    d.add_cells(2, 7, {20, 21});
    d.add_cells(3, 8, {30});
    d.add_cells(4, 8, {40});
    return d;
}

// Around pack 1 (key 10): an incoming-only Follows edge from pack 4, written before anything
// else so that "outgoing first" is not just insertion order; Supports with pack 2 and
// Contradicts with pack 3 (both directions); a second, Follows, edge to pack 2; an edge to
// pack 1's own layer cell and one to a cell of no pack.
void write_pack_links(Links& links) {
    links.add(Link{40, 10, 1, EdgeType::Follows});
    links.add_pack_edge(10, 20, EdgeType::Supports);
    links.add_pack_edge(10, 30, EdgeType::Contradicts);
    links.add(Link{10, 20, 2, EdgeType::Follows});
    links.add(Link{10, 11, 3, EdgeType::Supports});
    links.add(Link{10, 99, 4, EdgeType::Supports});
}

struct PackLinksCase {
    const char* name;
    std::uint8_t type;
    std::vector<PackId> expected;
};

class PackLinksByType : public ::testing::TestWithParam<PackLinksCase> {};

TEST_P(PackLinksByType, OutgoingFirstEachPackOnceNeverItselfSameAfterReload) {
    TempDir d;
    const PackDirectory packs = four_packs();
    {
        Links links(Env::posix(), d.path());
        links.reload();
        write_pack_links(links);
        EXPECT_EQ(links.pack_links(1, 10, GetParam().type, packs), GetParam().expected);
    }
    Links reopened(Env::posix(), d.path());
    reopened.reload();
    EXPECT_EQ(reopened.edge_count(), 8u);
    EXPECT_EQ(reopened.pack_links(1, 10, GetParam().type, packs), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PackLinksByType,
    ::testing::Values(PackLinksCase{"Any", ANY_EDGE_TYPE, {2, 3, 4}},
                      PackLinksCase{"Supports", type_byte(EdgeType::Supports), {2}},
                      PackLinksCase{"Contradicts", type_byte(EdgeType::Contradicts), {3}},
                      PackLinksCase{"Follows", type_byte(EdgeType::Follows), {2, 4}},
                      PackLinksCase{"CausedBy", type_byte(EdgeType::CausedBy), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Links, PackEdgesAreListedFromBothEnds) {
    TempDir d;
    const PackDirectory packs = four_packs();
    Links links(Env::posix(), d.path());
    write_pack_links(links);
    EXPECT_EQ(links.pack_links(2, 20, ANY_EDGE_TYPE, packs), (std::vector<PackId>{1}));
    EXPECT_EQ(links.pack_links(3, 30, type_byte(EdgeType::Contradicts), packs), (std::vector<PackId>{1}));
    // A pack that left the directory is no longer reported, though its edges stay.
    PackDirectory without_2 = four_packs();
    without_2.erase(2);
    EXPECT_EQ(links.pack_links(1, 10, ANY_EDGE_TYPE, without_2), (std::vector<PackId>{3, 4}));
}

TEST(Links, AncestorsFollowCausedByOnlyBreadthFirstEachOnce) {
    TempDir d;
    {
        Links links(Env::posix(), d.path());
        // 1 -> {2, 3}; 2 -> 4 and 3 -> 4 (a diamond); 4 -> 5; 5 -> 1 (a cycle back to the start);
        // other types out of 1 and 2 are not followed.
        for (auto [from, to] : std::vector<std::pair<CellId, CellId>>{{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}, {5, 1}})
            links.add(Link{from, to, 0, EdgeType::CausedBy});
        links.add(Link{1, 8, 0, EdgeType::Follows});
        links.add(Link{2, 9, 0, EdgeType::Supports});
        links.add(Link{6, 1, 0, EdgeType::CausedBy});  // incoming: a descendant, not an ancestor
        EXPECT_EQ(links.ancestors(1), (std::vector<CellId>{2, 3, 4, 5, 1}));
    }
    Links reopened(Env::posix(), d.path());
    reopened.reload();
    EXPECT_EQ(reopened.ancestors(1), (std::vector<CellId>{2, 3, 4, 5, 1}));
    EXPECT_EQ(reopened.ancestors(4), (std::vector<CellId>{5, 1, 2, 3, 4}));
    EXPECT_TRUE(reopened.ancestors(9).empty());
    EXPECT_TRUE(reopened.ancestors(12345).empty());
}

TEST(Links, CausedByPackEdgeMakesEachEndAnAncestorOfItself) {
    TempDir d;
    Links links(Env::posix(), d.path());
    links.add_pack_edge(10, 20, EdgeType::CausedBy);
    EXPECT_EQ(links.ancestors(10), (std::vector<CellId>{20, 10}));
}

}  // namespace
}  // namespace kvl
