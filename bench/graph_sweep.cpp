// The graph index alone, over vectors the caller supplies, so that bench/scale_bench.py can set
// its build time, recall and latency beside hnswlib's on the very same data and queries.
//
//   graph_sweep BASE QUERIES TRUTH DIM K R L_BUILD ALPHA L1,L2,...
//
// BASE and QUERIES are float32 row-major files of DIM columns, TRUTH holds K int32 ids (row
// numbers of BASE) per query, the exact top K by dot product. Builds the index on one thread
// (N inserts into an empty graph, then build(), which links them), then for each beam L answers
// every query once, one at a time, and prints one JSON object per line: the build first, then
// {"L", "us_per_query", "recall"} per beam.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/vamana.hpp"

namespace {

template <class T>
std::vector<T> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        std::exit(2);
    }
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::vector<T> out(bytes / sizeof(T));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::cerr << "usage: graph_sweep BASE QUERIES TRUTH DIM K R L_BUILD ALPHA L1,L2,...\n";
        return 2;
    }
    const auto base = read_all<float>(argv[1]);
    const auto queries = read_all<float>(argv[2]);
    const auto truth = read_all<std::int32_t>(argv[3]);
    const std::size_t dim = std::stoul(argv[4]), k = std::stoul(argv[5]), r = std::stoul(argv[6]);
    kvl::VamanaBuildParams params;
    params.beam = std::stoul(argv[7]);
    params.alpha = std::stof(argv[8]);
    std::vector<std::size_t> beams;
    std::stringstream ls(argv[9]);
    for (std::string item; std::getline(ls, item, ',');) beams.push_back(std::stoul(item));
    const std::size_t n = base.size() / dim, nq = queries.size() / dim;

    auto t0 = std::chrono::steady_clock::now();
    kvl::VamanaIndex index(dim, r, params);
    for (std::size_t i = 0; i < n; ++i) index.insert(i, std::span<const float>(base).subspan(i * dim, dim));
    index.build();
    std::printf("{\"build_s\": %.3f, \"n\": %zu, \"R\": %zu, \"L_build\": %zu, \"alpha\": %.2f}\n", seconds_since(t0), n,
                r, params.beam, static_cast<double>(params.alpha));
    std::fflush(stdout);

    for (std::size_t L : beams) {
        std::size_t found = 0;
        std::vector<std::vector<std::size_t>> answers(nq);
        t0 = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < nq; ++q) {
            auto hits = index.search(std::span<const float>(queries).subspan(q * dim, dim), std::max(L, k));
            for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) answers[q].push_back(hits[i].first);
        }
        const double us = seconds_since(t0) * 1e6 / static_cast<double>(nq);
        for (std::size_t q = 0; q < nq; ++q) {
            std::set<std::size_t> want;
            for (std::size_t i = 0; i < k; ++i) want.insert(static_cast<std::size_t>(truth[q * k + i]));
            for (std::size_t id : answers[q]) found += want.count(id);
        }
        std::printf("{\"L\": %zu, \"us_per_query\": %.2f, \"recall\": %.4f}\n", L, us,
                    static_cast<double>(found) / static_cast<double>(nq * k));
        std::fflush(stdout);
    }
    return 0;
}
