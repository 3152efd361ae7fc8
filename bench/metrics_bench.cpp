// Cost of scraping the engine's six metrics and of one update of each kind.
#include <benchmark/benchmark.h>

#include "engine/metrics.hpp"

namespace {

// Every series touched and every summary window full: the most work a render can do.
void fill(kvl::EngineMetrics& m) {
    m.issued_offset.set(1234567);
    m.durable_offset.set(1234560);
    m.confirmed_read_ok.increment(10);
    m.confirmed_read_timeout.increment(2);
    for (std::size_t i = 0; i < kvl::kDefaultSummaryWindow; ++i) {
        // 7919 shares no factor with 1000, so the samples run through 0 to 0.999 out of order and
        // repeat only after 1000 steps: i = 1 gives 0.919, i = 2 gives 0.838.
        double v = 0.001 * static_cast<double>((i * 7919) % 1000);
        m.engine_open_seconds.observe(v);
        m.snapshot_write_seconds.observe(v);
        m.confirmed_read_wait_seconds.observe(v);
    }
}

void BM_RenderEngineMetrics(benchmark::State& state) {
    // The registry is declared first, so it outlives the metrics built on it.
    kvl::MetricsRegistry r;
    kvl::EngineMetrics m(r);
    fill(m);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The string is built and freed inside the loop, so its allocation counts towards the
        // time.
        std::string text = r.render();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderEngineMetrics);

void BM_CounterIncrement(benchmark::State& state) {
    kvl::MetricsRegistry r;
    kvl::EngineMetrics m(r);
    for (auto _ : state) m.confirmed_read_ok.increment();
}
BENCHMARK(BM_CounterIncrement);

void BM_GaugeSet(benchmark::State& state) {
    kvl::MetricsRegistry r;
    kvl::EngineMetrics m(r);
    double v = 0;
    // The value rises by 1 each pass, so no two sets in a row store the same number.
    for (auto _ : state) m.issued_offset.set(v += 1);
}
BENCHMARK(BM_GaugeSet);

void BM_SummaryObserve(benchmark::State& state) {
    kvl::MetricsRegistry r;
    kvl::EngineMetrics m(r);
    double v = 0;
    // Unlike the render benchmark, this starts without prefilled samples, and they arrive in
    // rising order.
    for (auto _ : state) m.engine_open_seconds.observe(v += 0.001);
}
BENCHMARK(BM_SummaryObserve);

}  // namespace
