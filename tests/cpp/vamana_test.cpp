#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "index/vamana.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/simd_distance.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

namespace fs = std::filesystem;
using Node = VamanaIndex::NodeIndex;

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("kvl_vamana_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist;
    std::vector<std::vector<float>> out(n, std::vector<float>(dim));
    for (auto& v : out)
        for (auto& x : v) x = dist(rng);
    return out;
}

VamanaIndex index_of(const std::vector<std::vector<float>>& vs, std::size_t dim, std::size_t r) {
    VamanaIndex index(dim, r);
    for (std::size_t i = 0; i < vs.size(); ++i)
        EXPECT_EQ(index.insert(1000 + i, vs[i], i % 3), VamanaIndex::InsertOutcome::Inserted);
    return index;
}

std::vector<Node> edges(const VamanaIndex& index, Node node) {
    auto nb = index.neighbors(node);
    return std::vector<Node>(nb.begin(), nb.end());
}

// The vectors scaled to unit length: then every vector is its own best match.
std::vector<std::vector<float>> unit(std::vector<std::vector<float>> vs) {
    for (auto& v : vs) {
        const float n = std::sqrt(dot_f32(v, v));
        for (auto& x : v) x /= n;
    }
    return vs;
}

// Points around 20 random centres (the same ones for every seed, so that queries drawn with
// another seed come from the same topics): closer to real pooled keys, which cluster by topic.
std::vector<std::vector<float>> clustered_vectors(std::size_t n, std::size_t dim, unsigned seed) {
    auto centres = random_vectors(20, dim, 100);
    auto out = random_vectors(n, dim, seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    for (auto& v : out) {
        const auto& c = centres[pick(rng)];
        for (std::size_t j = 0; j < dim; ++j) v[j] = c[j] + 0.3f * v[j];
    }
    return out;
}

std::vector<Node> brute_force_top(const std::vector<std::vector<float>>& vs, std::span<const float> q, std::size_t k) {
    std::vector<Node> order(vs.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<float> s(vs.size());
    for (Node i = 0; i < vs.size(); ++i) s[i] = dot_f32(q, vs[i]);
    std::stable_sort(order.begin(), order.end(), [&](Node a, Node b) { return s[a] > s[b]; });
    order.resize(std::min(k, order.size()));
    return order;
}

std::vector<std::byte> file_bytes(const fs::path& p) { return read_whole_file(Env::posix(), p); }

void write_bytes(const fs::path& p, const std::vector<std::byte>& bytes) {
    File f = File::open(Env::posix(), p, File::Mode::CreateTrunc);
    f.write_all(bytes);
}

TEST(VamanaIndex, BuiltGraphHasBoundedDegreeNoSelfLoopsAndReachesNearlyEveryNode) {
    // Small integer coordinates give many exactly equal similarities and repeated points.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-2, 2);
    std::vector<std::vector<float>> vs(300, std::vector<float>(5));
    for (auto& v : vs)
        for (auto& x : v) x = static_cast<float>(coord(rng));
    for (std::size_t r : {std::size_t{1}, std::size_t{8}, std::size_t{200}}) {
        VamanaIndex index = index_of(vs, 5, r);
        index.build();
        ASSERT_TRUE(index.live());
        std::vector<bool> reached(vs.size(), false);
        std::vector<Node> todo{*index.entry()};
        reached[*index.entry()] = true;
        for (Node a = 0; a < vs.size(); ++a) {
            auto nb = edges(index, a);
            EXPECT_LE(nb.size(), r) << "node " << a;
            EXPECT_FALSE(nb.empty()) << "node " << a;
            EXPECT_EQ(std::count(nb.begin(), nb.end(), a), 0) << "node " << a;
            EXPECT_EQ(std::set<Node>(nb.begin(), nb.end()).size(), nb.size()) << "node " << a;
        }
        while (!todo.empty()) {
            const Node a = todo.back();
            todo.pop_back();
            for (Node b : edges(index, a)) {
                if (reached[b]) continue;
                reached[b] = true;
                todo.push_back(b);
            }
        }
        // With R = 1 the graph is a forest of chains. A node whose in-edges were all pruned away
        // again (as a neighbour's list overflowed, or as a node linked after it chose its own
        // edges) is reached only as a seed, so not every node need be reachable from the entry;
        // on these many exactly tied points with R = 8 most are, and with room for every edge
        // nearly all.
        const auto n_reached = static_cast<std::size_t>(std::count(reached.begin(), reached.end(), true));
        if (r == 8) {
            EXPECT_GE(n_reached, vs.size() * 8 / 10);
        }
        if (r == 200) {
            EXPECT_GE(n_reached, vs.size() * 99 / 100);
        }
    }
}

TEST(VamanaIndex, BuildAfterLoadLinksEdgelessNodesThatHaveVectors) {
    TempDir dir;
    auto vs = random_vectors(90, 6, 4);
    index_of(vs, 6, 5).save(Env::posix(), dir.path());  // unbuilt: no edges in the file
    VamanaSources sources;
    for (std::size_t i = 0; i < vs.size(); ++i)
        if (i % 7 != 3) sources[1000 + i] = {i % 3, vs[i]};  // every seventh left out
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), sources);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->live());
    loaded->build();
    for (Node a = 0; a < vs.size(); ++a) {
        EXPECT_EQ(loaded->has_vector(a), a % 7 != 3) << a;
        // A node without a vector gets no edges and is nobody's neighbour.
        EXPECT_EQ(loaded->neighbors(a).empty(), a % 7 == 3) << a;
        for (Node b : edges(*loaded, a)) EXPECT_NE(b % 7, 3u) << a;
    }
}

TEST(VamanaIndex, EntryIsFirstNodeClosestToTheMean) {
    VamanaIndex index(2, 4);
    index.insert(10, std::vector<float>{1, 0});
    index.insert(11, std::vector<float>{0, 1});
    EXPECT_FALSE(index.entry());
    EXPECT_FALSE(index.live());
    index.build();
    EXPECT_EQ(index.entry(), Node{0});  // equal scores: the first wins
    EXPECT_EQ(edges(index, 0), std::vector<Node>{1});
    EXPECT_EQ(edges(index, 1), std::vector<Node>{0});
    index.insert(12, std::vector<float>{1, 1});  // live: linked at once, both ways
    EXPECT_FALSE(index.neighbors(2).empty());
    for (Node b : edges(index, 2)) {
        auto back = edges(index, b);
        EXPECT_NE(std::find(back.begin(), back.end(), Node{2}), back.end()) << b;
    }
    auto before = std::vector<std::vector<Node>>{edges(index, 0), edges(index, 1), edges(index, 2)};
    index.build();  // already linked: only the entry moves
    EXPECT_EQ(index.entry(), Node{2});
    for (Node i = 0; i < 3; ++i) EXPECT_EQ(edges(index, i), before[i]);
}

TEST(VamanaIndex, InsertsIntoALiveGraphAreFoundLikeBuiltOnes) {
    // Half built at once, half inserted one by one afterwards: both halves are found as well.
    const std::size_t n = 2000, dim = 24, k = 10;
    auto vs = unit(clustered_vectors(n, dim, 5));
    VamanaIndex index(dim, 16);
    for (std::size_t i = 0; i < n / 2; ++i) index.insert(i, vs[i]);
    index.build();
    for (std::size_t i = n / 2; i < n; ++i) index.insert(i, vs[i]);
    std::size_t found = 0, self_found = 0;
    for (std::size_t qi = 0; qi < 100; ++qi) {
        const auto& q = vs[(qi * 37) % n];
        auto hits = index.search(q, 64);
        std::set<Node> got;
        for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) got.insert(hits[i].first);
        for (Node t : brute_force_top(vs, q, k)) found += got.count(t);
        self_found += got.count((qi * 37) % n);
    }
    EXPECT_GE(static_cast<double>(found) / (100 * k), 0.9);
    EXPECT_GE(self_found, 95u);
}

// The prune on unit vectors in the plane, new node p at 0 degrees, the others at 10, 20, 90 and
// -100: the nearest (10) is kept; 20 and 90 are nearer to it than to p, so it occludes them (by
// factors (1 - cos 20) / (1 - cos 10) = 4.0 and 1 / (1 - cos 80) = 1.21), -100 is not (0.87)
// and is kept. A slack of 1.5 takes 90 back in its second round, not 20.
TEST(VamanaIndex, PruneKeepsTheNearestAndWhatNoKeptNeighbourOccludes) {
    const auto at = [](double degrees) {
        const double r = degrees * std::acos(-1.0) / 180.0;
        return std::vector<float>{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
    };
    struct Case {
        float alpha;
        std::vector<Node> edges;  // by angle: node 0 at -100, 1 at 90, 2 at 20, 3 at 10
    };
    for (const Case& c : {Case{1.0f, {3, 0}}, Case{1.5f, {3, 0, 1}}}) {
        SCOPED_TRACE(c.alpha);
        VamanaIndex index(2, 8, VamanaBuildParams{64, c.alpha});
        for (double deg : {-100.0, 90.0, 20.0, 10.0}) index.insert(index.size(), at(deg));
        index.build();
        ASSERT_EQ(index.insert(99, at(0.0)), VamanaIndex::InsertOutcome::Inserted);
        EXPECT_EQ(edges(index, 4), c.edges);
    }
}

// Links in two steps (defer_links): a node planned and applied alone gets exactly the edges an
// inline link gives it; planned four at a time (not seeing each other), every node is still linked
// and found. While queued, nodes have no edges and searches go on.
TEST(VamanaIndex, DeferredLinksMatchInlineLinksOneAtATimeAndStayFoundInBatches) {
    const std::size_t n = 1200, dim = 24, k = 10;
    auto vs = unit(clustered_vectors(n, dim, 11));
    auto half_built = [&] {
        VamanaIndex index(dim, 16);
        for (std::size_t i = 0; i < n / 2; ++i) index.insert(i, vs[i]);
        index.build();
        return index;
    };
    VamanaIndex inline_links = half_built(), one = half_built(), batched = half_built();
    one.defer_links(true);
    batched.defer_links(true);
    for (std::size_t i = n / 2; i < n; ++i) {
        inline_links.insert(i, vs[i]);
        one.insert(i, vs[i]);
        const auto plans = one.plan_links();
        ASSERT_EQ(plans.size(), 1u);
        one.apply_links(plans);
        batched.insert(i, vs[i]);
        if ((i + 1) % 4 != 0) continue;
        EXPECT_TRUE(batched.has_unlinked());
        EXPECT_TRUE(batched.neighbors(i).empty());
        EXPECT_FALSE(batched.search(vs[i], 16).empty());
        // Planned one queued node at a time, as the guarded engine does: the same plans.
        std::vector<VamanaIndex::LinkPlan> each;
        for (std::size_t j = 0; j < 4; ++j) each.push_back(batched.plan_links(j, 1).at(0));
        const auto together = batched.plan_links();
        ASSERT_EQ(together.size(), each.size());
        for (std::size_t j = 0; j < each.size(); ++j) {
            EXPECT_EQ(each[j].node, together[j].node);
            EXPECT_EQ(each[j].out, together[j].out);
        }
        batched.apply_links(each);
        EXPECT_FALSE(batched.has_unlinked());
    }
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(edges(one, i), edges(inline_links, i)) << i;
    std::size_t found = 0;
    for (std::size_t i = n / 2; i < n; ++i) {
        EXPECT_FALSE(batched.neighbors(i).empty()) << i;
        auto hits = batched.search(vs[i], 64);
        std::set<Node> got;
        for (std::size_t j = 0; j < std::min(k, hits.size()); ++j) got.insert(hits[j].first);
        for (Node t : brute_force_top(vs, vs[i], k)) found += got.count(t);
    }
    EXPECT_GE(static_cast<double>(found) / ((n / 2) * k), 0.9);
    // A node appended between a plan and its application stays queued behind it; a queue left
    // over is linked at once, as the inserts would have.
    batched.insert(n, vs[0]);
    const auto plans = batched.plan_links();
    batched.insert(n + 1, vs[1]);
    batched.apply_links(plans);
    EXPECT_EQ(batched.unlinked_count(), 1u);
    EXPECT_FALSE(batched.neighbors(n).empty());
    batched.link_unlinked();
    EXPECT_FALSE(batched.has_unlinked());
    EXPECT_FALSE(batched.neighbors(n + 1).empty());
}

// A node waiting for its edges has none in or out, and past the seed sample's size most nodes
// are not seeds: no search reaches it. The filtered search scans the waiting nodes, so a read
// finds a pack as soon as it is published; the filter and deletion apply to them as to the rest.
TEST(VamanaIndex, TheFilteredSearchFindsNodesWaitingForTheirEdges) {
    const std::size_t n = 2101, dim = 16;  // past 2 x the seed sample: odd nodes are no seeds
    auto vs = random_vectors(n + 2, dim, 5);
    VamanaIndex index(dim, 16);
    for (std::size_t i = 0; i < n; ++i) index.insert(i, vs[i]);
    index.build();
    index.defer_links(true);
    index.insert(n, vs[n]);          // node n: odd, not a seed
    index.insert(n + 1, vs[n + 1]);  // deleted below
    ASSERT_EQ(index.unlinked_count(), 2u);
    index.mark_dead(n + 1);
    auto all = [](Node) { return true; };
    for (bool exact : {true, false}) {
        const auto found = index.search_live(vs[n], 3, 16, all, exact);
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->size(), 3u);
        EXPECT_EQ(found->front().first, Node{n}) << "exact " << exact;
        EXPECT_TRUE(std::is_sorted(found->begin(), found->end(),
                                   [](const auto& a, const auto& b) { return a.second > b.second; }));
        const auto dead = index.search_live(vs[n + 1], 3, 16, all, exact);
        ASSERT_TRUE(dead.has_value());
        for (const auto& [node, _] : *dead) EXPECT_NE(node, Node{n + 1});
    }
    const auto filtered = index.search_live(vs[n], 3, 16, [&](Node node) { return node != n; });
    ASSERT_TRUE(filtered.has_value());
    for (const auto& [node, _] : *filtered) EXPECT_NE(node, Node{n});
}

TEST(VamanaIndex, NodesInsertedAfterALoadAreLinkedAndFound) {
    TempDir dir;
    const std::size_t dim = 16;
    auto vs = unit(clustered_vectors(600, dim, 8));
    VamanaIndex built(dim, 16);
    VamanaSources sources;
    for (std::size_t i = 0; i < 500; ++i) {
        built.insert(i, vs[i], 1);
        sources[i] = {1, vs[i]};
    }
    built.build();
    built.save(Env::posix(), dir.path());
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), sources);
    ASSERT_TRUE(loaded && loaded->live());
    for (std::size_t i = 500; i < vs.size(); ++i) loaded->insert(i, vs[i], 2);
    for (std::size_t i = 500; i < vs.size(); ++i) {
        EXPECT_FALSE(loaded->neighbors(i).empty()) << i;
        EXPECT_EQ(loaded->search(vs[i], 32).front().first, i) << i;
    }
}

TEST(VamanaIndex, SearchRecallAgainstBruteForce) {
    const std::size_t n = 3000, dim = 32, k = 10;
    for (bool clustered : {false, true}) {
        auto vs = clustered ? clustered_vectors(n, dim, 11) : random_vectors(n, dim, 11);
        VamanaIndex index = index_of(vs, dim, 16);
        index.build();
        auto queries = clustered ? clustered_vectors(50, dim, 12) : random_vectors(50, dim, 12);
        std::size_t found = 0;
        for (const auto& q : queries) {
            auto hits = index.search(q, 64);
            ASSERT_LE(hits.size(), 64u);
            for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].second, hits[i].second);
            std::set<Node> got;
            for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) got.insert(hits[i].first);
            for (Node t : brute_force_top(vs, q, k)) found += got.count(t);
            // Walked on the codes, but every score returned is the exact one.
            for (const auto& [node, score] : hits) ASSERT_EQ(score, dot_f32(q, vs[node]));
        }
        EXPECT_GE(static_cast<double>(found) / (queries.size() * k), 0.9) << (clustered ? "clustered" : "random");
    }
}

// Beams up to a few hundred nodes and beams wider than that keep their candidates in different
// structures: both return their nodes best first with exact scores. A beam as wide as the index
// never drops a node, so it holds every node the search reaches (whatever a narrower beam keeps
// among them) and its first ones are the exact top of those.
TEST(VamanaIndex, NarrowAndVeryWideBeamsRankExactly) {
    const std::size_t n = 1200, dim = 16;
    auto vs = clustered_vectors(n, dim, 5);
    VamanaIndex index = index_of(vs, dim, 16);
    index.build();
    auto ranked_well = [&](const auto& hits, std::span<const float> q) {
        for (std::size_t i = 1; i < hits.size(); ++i) ASSERT_GE(hits[i - 1].second, hits[i].second);
        for (const auto& [node, score] : hits) ASSERT_EQ(score, dot_f32(q, vs[node]));
    };
    for (const auto& q : clustered_vectors(5, dim, 6)) {
        const auto narrow = index.search(q, 300);
        const auto wide = index.search(q, n);
        ASSERT_EQ(narrow.size(), 300u);
        ranked_well(narrow, q);
        ranked_well(wide, q);
        std::set<Node> reached;
        for (const auto& [node, score] : wide) reached.insert(node);
        for (const auto& [node, score] : narrow) ASSERT_TRUE(reached.count(node)) << node;
        // The exact top 10 among the reached nodes, by brute force over them alone.
        std::vector<Node> order(reached.begin(), reached.end());
        std::stable_sort(order.begin(), order.end(), [&](Node a, Node b) { return dot_f32(q, vs[a]) > dot_f32(q, vs[b]); });
        order.resize(10);
        std::vector<Node> top;
        for (std::size_t i = 0; i < 10; ++i) top.push_back(wide[i].first);
        EXPECT_EQ(top, order);
    }
}

TEST(VamanaIndex, SearchLiveSkipsDeadAndFilteredNodesAndWidensTheBeam) {
    const std::size_t n = 2000, dim = 16;
    auto vs = unit(random_vectors(n, dim, 31));
    VamanaIndex index = index_of(vs, dim, 16);  // owner i % 3
    index.build();
    const auto& q = vs[10];
    auto all = index.search(q, 20);
    ASSERT_EQ(all[0].first, Node{10});
    EXPECT_TRUE(index.mark_dead(1010));
    EXPECT_FALSE(index.mark_dead(99999));
    auto live = index.search_live(q, 20, 20, [](Node) { return true; });
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 20u);
    for (auto& [node, _] : *live) EXPECT_NE(node, Node{10});
    // Still a routing node: the raw search finds it.
    EXPECT_EQ(index.search(q, 20)[0].first, Node{10});
    // A filter that keeps one node in a hundred: the beam widens until 5 are found, or gives up.
    auto rare = index.search_live(q, 5, 5, [](Node node) { return node % 100 == 7; });
    if (rare) {
        ASSERT_EQ(rare->size(), 5u);
        for (auto& [node, _] : *rare) EXPECT_EQ(node % 100, 7u);
    }
    EXPECT_FALSE(index.search_live(q, 50, 10, [](Node node) { return node % 100 == 7; }));
}

TEST(VamanaIndex, SearchesStartFromTheSampledNodesNearestTheQuery) {
    // Without edges a search returns exactly its seeds: the entry (none before a build) and the
    // eight sampled nodes nearest the query. 5,000 points on a circle: the sample keeps every
    // 8th node (every 4th would exceed 1,024 samples).
    const std::size_t n = 5000;
    VamanaIndex index(2, 16);
    auto point = [&](std::size_t i) {
        const double a = 2.0 * 3.14159265358979 * static_cast<double>(i) / static_cast<double>(n);
        return std::vector<float>{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    };
    for (std::size_t i = 0; i < n; ++i) index.insert(i, point(i));
    auto hits = index.search(point(4000), 100);
    ASSERT_EQ(hits.size(), 8u);
    EXPECT_EQ(hits.front().first, Node{4000});
    std::set<Node> got;
    for (auto& h : hits) got.insert(h.first);
    for (Node node : got) {
        EXPECT_EQ(node % 8, 0u) << node;
        EXPECT_LE(node > 4000 ? node - 4000 : 4000 - node, 32u) << node;
    }
    // A query that cannot be coded (a NaN) starts from the entry (node 0 without one) and nine
    // nodes spread over the index instead.
    auto spread = index.search(std::vector<float>{std::nanf(""), 1.0f}, 100);
    EXPECT_EQ(spread.size(), 10u);
}

TEST(VamanaIndex, EmptyIndexAndZeroLSearchReturnNothing) {
    VamanaIndex index(4, 4);
    EXPECT_TRUE(index.search(std::vector<float>{1, 2, 3, 4}, 10).empty());
    index.insert(1, std::vector<float>{1, 2, 3, 4});
    index.build();
    EXPECT_TRUE(index.search(std::vector<float>{1, 2, 3, 4}, 0).empty());
    // A query of another length scores over the common prefix.
    auto hits = index.search(std::vector<float>{1, 1}, 4);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FLOAT_EQ(hits[0].second, 3.0f);
}

TEST(VamanaIndex, DuplicateAndWrongLengthInsertsAreSkipped) {
    VamanaIndex index(3, 4);
    EXPECT_EQ(index.insert(7, std::vector<float>{1, 2, 3}, 5), VamanaIndex::InsertOutcome::Inserted);
    EXPECT_EQ(index.insert(7, std::vector<float>{4, 5, 6}, 9), VamanaIndex::InsertOutcome::DuplicateCell);
    EXPECT_EQ(index.insert(8, std::vector<float>{1, 2}), VamanaIndex::InsertOutcome::WrongLength);
    EXPECT_EQ(index.insert(9, std::vector<float>{}), VamanaIndex::InsertOutcome::WrongLength);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.owner(0), 5u);
    EXPECT_EQ(std::vector<float>(index.vector(0).begin(), index.vector(0).end()), (std::vector<float>{1, 2, 3}));
    EXPECT_FALSE(index.node_of(8));
    EXPECT_EQ(VamanaIndex::duplicate_message(7), "duplicate CellId 7 in VamanaIndex");
}

// A tiny graph and its file, byte by byte.
TEST(VamanaIndex, SaveWritesTheDocumentedBytesAndLoadRoundTrips) {
    TempDir dir;
    VamanaIndex index(2, 1);
    index.insert(5, std::vector<float>{1, 0}, 50);
    index.insert(6, std::vector<float>{0.7f, 0.7f}, 60);
    index.insert(9, std::vector<float>{0, 1}, 90);
    // Mean (0.567, 0.567): cell 6 is the entry. With one edge per node, 5 and 9 point at 6, and
    // 6 keeps 5 (equally far from 5 and 9: the lower node wins).
    index.build();
    index.save(Env::posix(), dir.path());

    std::vector<std::byte> expected;
    ByteWriter w(expected);
    w.put_str("VAMG");
    w.put<std::uint32_t>(1);
    w.put<std::uint32_t>(2);
    w.put<std::uint32_t>(1);
    w.put<std::uint64_t>(6);
    w.put<std::uint64_t>(3);
    for (auto [cell, nb] : {std::pair<std::uint64_t, std::uint64_t>{5, 6}, {6, 5}, {9, 6}}) {
        w.put<std::uint64_t>(cell);
        w.put<std::uint32_t>(1);
        w.put<std::uint64_t>(nb);
    }
    EXPECT_EQ(file_bytes(dir.path() / "vamana.idx"), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "vamana.idx.tmp"));

    VamanaSources sources{{5, {50, {1, 0}}}, {6, {60, {0.7f, 0.7f}}}, {9, {90, {0, 1}}}};
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), sources);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->dim(), 2u);
    EXPECT_EQ(loaded->max_degree(), 1u);
    EXPECT_EQ(loaded->entry(), Node{1});
    for (Node i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded->cell_id(i), index.cell_id(i));
        EXPECT_EQ(loaded->owner(i), index.owner(i));
        EXPECT_EQ(edges(*loaded, i), edges(index, i));
    }
    TempDir again;
    loaded->save(Env::posix(), again.path());
    EXPECT_EQ(file_bytes(again.path() / "vamana.idx"), expected);
}

TEST(VamanaIndex, IndexWithoutEntrySavesAllOnesAndLoadsWithoutEntry) {
    TempDir dir;
    VamanaIndex index(2, 4);
    index.insert(1, std::vector<float>{1, 1});
    index.save(Env::posix(), dir.path());
    auto bytes = file_bytes(dir.path() / "vamana.idx");
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + 16), ~std::uint64_t{0});
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), {});
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->entry());
}

TEST(VamanaIndex, MissingFileLoadsNothing) {
    TempDir dir;
    EXPECT_FALSE(VamanaIndex::load(Env::posix(), dir.path(), {}));
    EXPECT_FALSE(VamanaIndex::load(Env::posix(), dir.path() / "no_such_dir", {}));
}

// A graph file's header: degree 16 and no entry unless given.
std::vector<std::byte> header(const char* magic, std::uint32_t version, std::uint32_t dim, std::uint64_t n,
                              std::uint32_t degree = 16, std::uint64_t entry = ~std::uint64_t{0}) {
    std::vector<std::byte> bytes;
    ByteWriter w(bytes);
    w.put_bytes(magic, 4);
    w.put<std::uint32_t>(version);
    w.put<std::uint32_t>(dim);
    w.put<std::uint32_t>(degree);
    w.put<std::uint64_t>(entry);
    w.put<std::uint64_t>(n);
    return bytes;
}

TEST(VamanaIndex, LoadGivesMissingCellsZeroVectorsAndDropsUnknownNeighbours) {
    TempDir dir;
    // An absurd degree sizes nothing; entry 77 names no node: no entry.
    std::vector<std::byte> bytes = header("VAMG", 1, 2, 2, 0xFFFFFFFFu, 77);
    ByteWriter w(bytes);
    w.put<std::uint64_t>(1);  // cell 1 -> 2, 404 (unknown)
    w.put<std::uint32_t>(2);
    w.put<std::uint64_t>(2);
    w.put<std::uint64_t>(404);
    w.put<std::uint64_t>(2);  // cell 2 -> 404
    w.put<std::uint32_t>(1);
    w.put<std::uint64_t>(404);
    write_bytes(dir.path() / "vamana.idx", bytes);

    // Cell 2 has no source; cell 1's source has the wrong length and counts as missing too.
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), {{1, {3, {1, 2, 3}}}});
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->entry());
    EXPECT_EQ(edges(*loaded, 0), std::vector<Node>{1});
    EXPECT_TRUE(loaded->neighbors(1).empty());
    EXPECT_EQ(loaded->owner(0), 3u);
    EXPECT_EQ(loaded->owner(1), 0u);
    for (auto& [node, score] : loaded->search(std::vector<float>{5, 7}, 8)) EXPECT_EQ(score, 0.0f) << node;
    VamanaStage stage(std::move(*loaded));
    auto hits = stage.retrieve(std::vector<float>{5, 7}, 3, OwnerId{3});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (Hit{1, 3, 0.0f}));
}

// Each node has room for the degree's edges: a list longer than the file's degree keeps its
// first known ones, and later inserts link within the degree.
TEST(VamanaIndex, LoadCutsAListLongerThanTheDegree) {
    TempDir dir;
    std::vector<std::byte> bytes = header("VAMG", 1, 2, 3, /*degree=*/1, /*entry=*/1);
    ByteWriter w(bytes);
    w.put<std::uint64_t>(1);   // cell 1 -> 404 (unknown), 3, 2
    w.put<std::uint32_t>(3);
    w.put<std::uint64_t>(404);
    w.put<std::uint64_t>(3);
    w.put<std::uint64_t>(2);
    for (std::uint64_t cell : {2, 3}) {
        w.put<std::uint64_t>(cell);
        w.put<std::uint32_t>(0);
    }
    write_bytes(dir.path() / "vamana.idx", bytes);
    auto loaded = VamanaIndex::load(Env::posix(), dir.path(), {{1, {0, {1, 0}}}, {2, {0, {0, 1}}}, {3, {0, {1, 1}}}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(edges(*loaded, 0), std::vector<Node>{2});
    ASSERT_EQ(loaded->insert(4, std::vector<float>{1, 2}), VamanaIndex::InsertOutcome::Inserted);
    for (Node node = 0; node < loaded->size(); ++node) EXPECT_LE(loaded->neighbors(node).size(), 1u) << node;
    EXPECT_EQ(loaded->search(std::vector<float>{1, 2}, 4).front().first, Node{3});
}

TEST(VamanaIndex, DamagedFilesFailWithAClearError) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        IoKind io_kind;
        const char* message;  // display text, or null when only the kind matters
    };
    auto with = [](std::vector<std::byte> b, auto&& fn) {
        ByteWriter w(b);
        fn(w);
        return b;
    };
    auto cut = [](std::vector<std::byte> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto node = [](ByteWriter& w, std::uint64_t cell, std::uint32_t m) {
        w.put<std::uint64_t>(cell);
        w.put<std::uint32_t>(m);
    };
    const Case cases[] = {
        {"bad magic", header("VAMX", 1, 2, 0), IoKind::InvalidData, "storage I/O error: bad vamana magic"},
        {"version 2", header("VAMG", 2, 2, 0), IoKind::InvalidData, "storage I/O error: unsupported vamana version"},
        {"two bytes", {std::byte{'V'}, std::byte{'A'}}, IoKind::UnexpectedEof, nullptr},
        {"header cut", cut(header("VAMG", 1, 2, 0), 20), IoKind::UnexpectedEof, nullptr},
        {"huge node count", header("VAMG", 1, 2, std::uint64_t{1} << 62), IoKind::UnexpectedEof, nullptr},
        {"record cut", with(header("VAMG", 1, 2, 1), [](ByteWriter& w) { w.put<std::uint32_t>(5); }),
         IoKind::UnexpectedEof, nullptr},
        {"neighbour count past the end",
         with(header("VAMG", 1, 2, 1), [&](ByteWriter& w) { node(w, 1, 0xFFFFFFFFu); w.put<std::uint64_t>(1); }),
         IoKind::UnexpectedEof, nullptr},
        {"second record cut", with(header("VAMG", 1, 2, 2), [&](ByteWriter& w) { node(w, 1, 0); node(w, 2, 1); }),
         IoKind::UnexpectedEof, nullptr},
        {"huge dim", header("VAMG", 1, 0xFFFFFFFFu, 0), IoKind::InvalidData,
         "storage I/O error: vamana dim 4294967295 out of range"},
        {"cell twice", with(header("VAMG", 1, 2, 2), [&](ByteWriter& w) { node(w, 4, 0); node(w, 4, 0); }),
         IoKind::InvalidData, "storage I/O error: duplicate CellId 4 in VamanaIndex"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_bytes(dir.path() / "vamana.idx", c.bytes);
        try {
            VamanaIndex::load(Env::posix(), dir.path(), {});
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io) << c.name;
            EXPECT_EQ(e.io_kind(), c.io_kind) << c.name << ": " << e.what();
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.name;
            }
        }
    }
}

TEST(VamanaIndex, FailedSaveKeepsThePreviousFileWhole) {
    TempDir dir;
    VamanaIndex index(2, 2);
    index.insert(1, std::vector<float>{1, 0});
    index.insert(2, std::vector<float>{0, 1});
    index.build();
    FaultEnv env;
    index.save(env, dir.path());
    const auto before = file_bytes(dir.path() / "vamana.idx");

    index.insert(3, std::vector<float>{1, 1});
    for (IoOp op : {IoOp::Write, IoOp::Sync, IoOp::Rename}) {
        env.arm(op, 1);
        EXPECT_THROW(index.save(env, dir.path()), Error) << io_op_name(op);
        env.disarm();
        EXPECT_EQ(file_bytes(dir.path() / "vamana.idx"), before);
        EXPECT_FALSE(fs::exists(dir.path() / "vamana.idx.tmp"));
    }
    index.save(env, dir.path());
    EXPECT_EQ(VamanaIndex::load(Env::posix(), dir.path(), {})->size(), 3u);
}

TEST(VamanaStage, HitsCarryTheNodeOwnerAndTheOwnerFilterApplies) {
    auto vs = random_vectors(400, 8, 21);
    VamanaIndex index(8, 16);
    for (std::size_t i = 0; i < vs.size(); ++i) index.insert(100 + i, vs[i], 1 + i % 4);
    index.build();
    VamanaStage stage(std::move(index));
    EXPECT_EQ(stage.len(), 400u);

    const auto& q = vs[17];
    auto all = stage.retrieve(q, 20, std::nullopt);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0].cell_id, 117u);  // the query's own vector
    for (const Hit& h : all) EXPECT_EQ(h.owner, 1 + (h.cell_id - 100) % 4);
    std::set<OwnerId> owners;
    for (const Hit& h : all) owners.insert(h.owner);
    EXPECT_GT(owners.size(), 1u);

    auto mine = stage.retrieve_with(q, 5, OwnerId{2}, nullptr, nullptr);
    ASSERT_FALSE(mine.empty());
    for (const Hit& h : mine) EXPECT_EQ(h.owner, 2u);
    EXPECT_TRUE(stage.retrieve(q, 5, OwnerId{99}).empty());
    EXPECT_TRUE(stage.retrieve(q, 0, std::nullopt).empty());
}

TEST(VamanaStage, SearchesWithTwiceTheLargerOfKAndDegree) {
    auto vs = random_vectors(500, 8, 22);
    VamanaIndex index = index_of(vs, 8, 16);
    index.build();
    VamanaStage stage(std::move(index));
    for (std::size_t k : {std::size_t{5}, std::size_t{40}}) {
        auto hits = stage.retrieve(vs[3], k, std::nullopt);
        auto search = stage.index().search(vs[3], 2 * std::max<std::size_t>(k, 16));
        ASSERT_EQ(hits.size(), k);
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_EQ(hits[i].cell_id, stage.index().cell_id(search[i].first));
            EXPECT_EQ(hits[i].score, search[i].second);
        }
    }
}

TEST(VamanaStage, InsertsPooledKeysSkipsBadOnesAndNeverReturnsRemovedCells) {
    VamanaStage stage(VamanaIndex(2, 4));
    stage.insert(1, 7, build_per_token_key(std::vector<float>{1, 2, 3, 4}, 2));  // pooled (2, 3)
    stage.insert(2, 8, std::vector<float>{5, 5});
    stage.insert(2, 9, std::vector<float>{6, 6});                  // repeated cell
    stage.insert(3, 9, std::vector<float>{1, 2, 3});               // another length
    stage.insert(4, 9, std::vector<float>(10, -5e8f));             // Invalid key
    ASSERT_EQ(stage.len(), 2u);
    EXPECT_EQ(std::vector<float>(stage.index().vector(0).begin(), stage.index().vector(0).end()),
              (std::vector<float>{2, 3}));
    EXPECT_EQ(stage.index().owner(1), 8u);

    stage.index().build();
    auto hits = stage.retrieve(std::vector<float>{1, 0}, 5, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (Hit{2, 8, 5.0f}));
    EXPECT_EQ(hits[1], (Hit{1, 7, 2.0f}));
    // A removed cell stays a node (for routing) but is never returned.
    stage.remove(2);
    EXPECT_EQ(stage.len(), 2u);
    hits = stage.retrieve(std::vector<float>{1, 0}, 5, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (Hit{1, 7, 2.0f}));
    // More than the graph holds: the caller scans instead.
    EXPECT_FALSE(stage.candidates(std::vector<float>{1, 0}, 5, std::nullopt));
    // An Invalid query searches with an empty vector: every score is 0.
    for (const Hit& h : stage.retrieve(std::vector<float>(10, -5e8f), 5, std::nullopt)) EXPECT_EQ(h.score, 0.0f);
}

TEST(VamanaStage, JoinsThePipelineAsAThirdStage) {
    RetrievalPipeline pipeline{PerTokenConfig{}};
    auto vs = random_vectors(30, 4, 9);
    VamanaIndex index(4, 4);
    for (std::size_t i = 0; i < vs.size(); ++i) {
        pipeline.insert(i, 5, vs[i]);
        index.insert(i, vs[i], 5);
    }
    index.build();
    pipeline.push_stage(std::make_unique<VamanaStage>(std::move(index)));
    EXPECT_EQ(pipeline.stage_count(), 3u);
    EXPECT_EQ(pipeline.stage(2).as_per_token(), nullptr);
    EXPECT_EQ(pipeline.per_token(), pipeline.stage(0).as_per_token());
    // Inserted through the pipeline after activation: the stage gains a linked node.
    pipeline.insert(100, 6, std::vector<float>{9, 9, 9, 9});
    EXPECT_EQ(pipeline.stage(2).len(), 31u);
    auto& graph = static_cast<VamanaStage&>(pipeline.stage(2)).index();
    EXPECT_FALSE(graph.neighbors(*graph.node_of(100)).empty());
    auto hits = pipeline.stage(2).retrieve(std::vector<float>{1, 1, 1, 1}, 3, OwnerId{5});
    ASSERT_EQ(hits.size(), 3u);
    for (const Hit& h : hits) EXPECT_EQ(h.owner, 5u);
}

}  // namespace
}  // namespace kvl
