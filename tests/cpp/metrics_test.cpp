/*
 * Checks metrics from registration through updates to the rendered text, and the confirmed-read
 * wait that feeds them. Most tests fill a registry of their own, render it, and compare the whole
 * text or pick single series out of it with a line lookup. Tests of the process-wide recorder
 * share its state with the rest of the process, so they look at differences or mere presence
 * instead of totals. Two tests also pass the text to promtool if it is installed, and are skipped
 * at that point if it is not.
 */
#include "engine/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "core/error.hpp"
#include "storage/durability.hpp"

namespace kvl {
namespace {

// Value of the first line starting with `prefix` followed by a space, or "" when absent.
std::string line_value(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The size test keeps the index in the last condition within the line. Requiring the space
        // stops "kvl_x" from matching "kvl_x_sum"; for a labelled series the caller passes the
        // name with its full label block.
        if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 && line[prefix.size()] == ' ')
            return line.substr(prefix.size() + 1);
    }
    return "";
}

TEST(Metrics, RendersTypeLinesSeriesAndSummariesInExpositionFormat) {
    MetricsRegistry r;
    // Registration order is deliberately not the output order: families come out sorted by name,
    // and "ok" comes before "timeout" although it was registered second.
    r.gauge("kvl_b_offset").set(12345);
    r.counter("kvl_a_total", {{"outcome", "timeout"}}).increment();
    r.counter("kvl_a_total", {{"outcome", "ok"}}).increment(2);
    r.counter("kvl_unused_total");  // registered, never updated: not rendered
    r.summary("kvl_e_seconds");     // likewise
    Summary& s = r.summary("kvl_c_seconds", {}, 4);
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) s.observe(v);  // the window keeps 2..5
    r.summary("kvl_d_seconds", {{"path", "a\"b\\c\nd"}}, 8).observe(0.25);

    // The summary with window 4 shows both scopes: sum 15 and count 5 cover all five samples,
    // while the quantiles see only 2, 3, 4, 5. For 0.5 the rank is 0.5 * 4 = 2, giving 3; for 0.9
    // it is 3.6, rounded up to 4, giving 5.
    EXPECT_EQ(r.render(),
              "# TYPE kvl_a_total counter\n"
              "kvl_a_total{outcome=\"ok\"} 2\n"
              "kvl_a_total{outcome=\"timeout\"} 1\n"
              "# TYPE kvl_b_offset gauge\n"
              "kvl_b_offset 12345\n"
              "# TYPE kvl_c_seconds summary\n"
              "kvl_c_seconds{quantile=\"0\"} 2\n"
              "kvl_c_seconds{quantile=\"0.5\"} 3\n"
              "kvl_c_seconds{quantile=\"0.9\"} 5\n"
              "kvl_c_seconds{quantile=\"0.95\"} 5\n"
              "kvl_c_seconds{quantile=\"0.99\"} 5\n"
              "kvl_c_seconds{quantile=\"0.999\"} 5\n"
              "kvl_c_seconds{quantile=\"1\"} 5\n"
              "kvl_c_seconds_sum 15\n"
              "kvl_c_seconds_count 5\n"
              "# TYPE kvl_d_seconds summary\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0.5\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0.9\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0.95\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0.99\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"0.999\"} 0.25\n"
              "kvl_d_seconds{path=\"a\\\"b\\\\c\\nd\",quantile=\"1\"} 0.25\n"
              "kvl_d_seconds_sum{path=\"a\\\"b\\\\c\\nd\"} 0.25\n"
              "kvl_d_seconds_count{path=\"a\\\"b\\\\c\\nd\"} 1\n");
    EXPECT_EQ(MetricsRegistry().render(), "");
}

TEST(Metrics, ValuesAreShortestRoundTripTextAndExactForIntegers) {
    // This is 2^64. The largest 64-bit integer has no exact double and rounds up to it, so both
    // cases below expect the same text.
    const double two64 = 18446744073709551616.0;
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {0.0, "0"},
        {12345.0, "12345"},
        {10000000.0, "10000000"},  // not 1e+07
        {-3.0, "-3"},
        {1e15, "1000000000000000"},
        {static_cast<double>(1ull << 53), "9007199254740992"},
        // Large offsets: the shorter of the plain and exponent forms, both reading back exactly.
        {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "18446744073709551616"},
        {two64, "18446744073709551616"},
        {1e19, "1e+19"},
        {123456789012345.0, "123456789012345"},
        {0.1, "0.1"},
        {1e-9, "1e-09"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_metric_value(c.v), c.text) << c.text;

    // The fixed seed makes a failure repeatable. Raw 64-bit patterns reach tiny, huge and negative
    // doubles that a uniform range would hardly ever produce.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; ++i) {
        double v;
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        // NaN never compares equal to itself, and the infinities are covered by the table above.
        // Skipping here also skips the offset check of this round.
        if (!std::isfinite(v)) continue;
        EXPECT_EQ(std::strtod(format_metric_value(v).c_str(), nullptr), v);
        // The shift count stays within 0 to 63; shifting a 64-bit value by 64 would be undefined.
        std::uint64_t offset = rng() >> (rng() % 64);  // offsets of every magnitude
        EXPECT_EQ(std::strtod(format_metric_value(static_cast<double>(offset)).c_str(), nullptr),
                  static_cast<double>(offset));
    }
}

TEST(Metrics, SummaryQuantilesAreNearestRankOverTheWindow) {
    MetricsRegistry r;
    Summary& s = r.summary("kvl_x_seconds");
    std::vector<double> values;
    for (int i = 1; i <= 1000; ++i) values.push_back(i);
    // Shuffling shows that the quantiles come from sorted values and not from arrival order; the
    // fixed seed keeps the order repeatable for a given library.
    std::shuffle(values.begin(), values.end(), std::mt19937(1));
    for (double v : values) s.observe(v);
    std::string text = r.render();
    // With 1000 samples of value 1 to 1000, the value equals its rank: quantile 0.999 is rank 999
    // and so 999. Quantile 0 gives the smallest sample, not a rank of zero.
    const std::pair<const char*, const char*> expected[] = {
        {"0", "1"}, {"0.5", "500"}, {"0.9", "900"}, {"0.95", "950"},
        {"0.99", "990"}, {"0.999", "999"}, {"1", "1000"}};
    for (auto [q, v] : expected)
        EXPECT_EQ(line_value(text, std::string("kvl_x_seconds{quantile=\"") + q + "\"}"), v) << q;
    // The sum of 1 to 1000 is 1000 * 1001 / 2 = 500500.
    EXPECT_EQ(line_value(text, "kvl_x_seconds_sum"), "500500");
    EXPECT_EQ(line_value(text, "kvl_x_seconds_count"), "1000");

    // Once the window has slid past the old samples only the newest ones shape the quantiles,
    // while sum and count keep every sample.
    for (std::size_t i = 0; i < kDefaultSummaryWindow; ++i) s.observe(0.5);
    text = r.render();
    // Quantile 1 is the window's largest value. Each old sample was at least 1, so a single one
    // left behind would show up here instead of 0.5.
    EXPECT_EQ(line_value(text, "kvl_x_seconds{quantile=\"1\"}"), "0.5");
    EXPECT_EQ(line_value(text, "kvl_x_seconds_count"), std::to_string(1000 + kDefaultSummaryWindow));
}

TEST(Metrics, NaNObservationsDoNotBreakTheQuantiles) {
    MetricsRegistry r;
    Summary& s = r.summary("kvl_x_seconds", {}, 16);
    // Indexes 0, 3, 6 and 9 give NaN, leaving 1, 2, 4, 5, 7, 8, 10 and 11. NaN has to sort after
    // the numbers, so the minimum is 1 and the maximum NaN. A plain less-than is not a valid sort
    // order once NaN is present.
    for (int i = 0; i < 12; ++i) s.observe(i % 3 == 0 ? std::nan("") : i);
    std::string text = r.render();
    EXPECT_EQ(line_value(text, "kvl_x_seconds{quantile=\"0\"}"), "1");
    EXPECT_EQ(line_value(text, "kvl_x_seconds{quantile=\"1\"}"), "NaN");
    // Adding NaN makes a sum NaN for good, so the sum cannot recover after the first bad sample.
    EXPECT_EQ(line_value(text, "kvl_x_seconds_sum"), "NaN");
}

TEST(Metrics, DurationsAreWholeSecondsPlusNanoseconds) {
    MetricsRegistry r;
    Summary& s = r.summary("kvl_x_seconds");
    s.observe_duration(std::chrono::nanoseconds(2'000'000'001));
    s.observe_duration(std::chrono::milliseconds(1500));
    auto snap = s.snapshot();
    // This is an ASSERT because the lines below index the window and must not run if it is
    // shorter.
    ASSERT_EQ(snap.window.size(), 2u);
    // The comparison is exact, with no tolerance: whole seconds and the nanosecond remainder must
    // be converted separately and then added.
    EXPECT_EQ(snap.window[0], 2.0 + 1e-9);
    EXPECT_EQ(snap.window[1], 1.5);
}

TEST(Metrics, RegistrationReturnsTheSameSeriesAndRejectsMisuse) {
    MetricsRegistry r;
    // Comparing addresses proves that both calls reach one series, so the order in which labels
    // are given does not matter.
    EXPECT_EQ(&r.counter("kvl_a_total", {{"x", "1"}, {"y", "2"}}), &r.counter("kvl_a_total", {{"y", "2"}, {"x", "1"}}));
    EXPECT_NE(&r.counter("kvl_a_total", {{"x", "1"}}), &r.counter("kvl_a_total", {{"x", "2"}}));

    // Runs one registration that has to throw. Returning normally is recorded as a failure, and an
    // exception of another type is not caught here, so it fails the test as well.
    auto expect_invalid = [](auto&& register_it) {
        try {
            register_it();
            ADD_FAILURE() << "registration was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
        }
    };
    expect_invalid([&] { r.gauge("kvl_a_total"); });  // already a counter
    expect_invalid([&] { r.gauge("9kvl"); });
    expect_invalid([&] { r.gauge("kvl-x"); });
    expect_invalid([&] { r.gauge(""); });
    expect_invalid([&] { r.gauge("kvl_g", {{"bad-name", "v"}}); });
    // Prometheus reserves label names that begin with two underscores for internal use.
    expect_invalid([&] { r.gauge("kvl_g", {{"__reserved", "v"}}); });
    expect_invalid([&] { r.gauge("kvl_g", {{"a", "1"}, {"a", "2"}}); });
    // A summary adds its own quantile label to each quantile line, so a caller's label of that
    // name would clash with it.
    expect_invalid([&] { r.summary("kvl_s", {{"quantile", "0.5"}}); });
    // A window of 0 could hold no sample to take quantiles from.
    expect_invalid([&] { r.summary("kvl_s", {}, 0); });
    // The valid counters registered at the top are absent as well, since none of them was ever
    // incremented.
    EXPECT_EQ(r.render(), "");  // nothing half-registered shows up
}

// Four writers update shared series while the main thread renders. During the run only properties
// that hold at every moment are checked; exact totals are compared after the writers have been
// joined.
TEST(Metrics, ConcurrentUpdatesWhileRenderingGiveConsistentSeries) {
    MetricsRegistry r;
    EngineMetrics m(r);
    constexpr int kThreads = 4;
    constexpr int kRenders = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    // Each writer stores its count in its own slot and the main thread reads the slots only after
    // the joins, so they need no lock or atomic.
    std::vector<std::uint64_t> done(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t i = 0;
            for (; !stop.load(std::memory_order_relaxed); ++i) {
                m.issued_offset.set(static_cast<double>(i));
                m.confirmed_read_ok.increment();
                // Only odd rounds count a timeout. A writer that ran d rounds, numbered 0 to d -
                // 1, adds d / 2 of them: for d = 5 these are rounds 1 and 3.
                if (i % 2) m.confirmed_read_timeout.increment();
                m.engine_open_seconds.observe(1.0);  // every sample 1: sum must equal count
                // Raised once per writer, after its first full set of updates, so reaching the
                // thread count means every writer has touched all of these series.
                if (i == 0) running.fetch_add(1);
            }
            done[t] = i;
        });
    }
    // Render only once every writer is under way, so that the renders meet them mid-way.
    while (running.load() < kThreads) std::this_thread::yield();
    std::uint64_t last_ok = 0, last_count = 0;
    // The checks in this loop are EXPECT and not ASSERT: returning early would destroy threads
    // that are still joinable, which terminates the process.
    for (int n = 0; n < kRenders; ++n) {
        std::string text = r.render();
        std::string ok = line_value(text, "kvl_confirmed_read_total{outcome=\"ok\"}");
        if (!ok.empty()) {
            EXPECT_GE(std::stoull(ok), last_ok);  // counters never go back
            last_ok = std::stoull(ok);
        }
        std::string count = line_value(text, "kvl_engine_open_seconds_count");
        if (!count.empty()) {
            // One summary is one point-in-time view: its sum and count agree.
            EXPECT_EQ(line_value(text, "kvl_engine_open_seconds_sum"), count);
            EXPECT_EQ(line_value(text, "kvl_engine_open_seconds{quantile=\"0.5\"}"), "1");
            EXPECT_GE(std::stoull(count), last_count);
            last_count = std::stoull(count);
        }
    }
    // The writers loop until they see this flag, so it must be set before the joins or they would
    // never return.
    stop = true;
    for (auto& th : threads) th.join();

    std::uint64_t total = 0, odd = 0;
    for (std::uint64_t d : done) total += d, odd += d / 2;
    std::string text = r.render();
    EXPECT_EQ(line_value(text, "kvl_confirmed_read_total{outcome=\"ok\"}"), std::to_string(total));
    EXPECT_EQ(line_value(text, "kvl_confirmed_read_total{outcome=\"timeout\"}"), std::to_string(odd));
    EXPECT_EQ(line_value(text, "kvl_engine_open_seconds_count"), std::to_string(total));
    EXPECT_EQ(line_value(text, "kvl_engine_open_seconds_sum"), std::to_string(total));
    // All writers set this gauge to their own round number, so its last value depends on
    // scheduling and only its presence can be checked.
    EXPECT_FALSE(line_value(text, "kvl_issued_offset").empty());
}

TEST(MetricsRecorderSlot, InstallsOnceAndReturnsTheSameHandles) {
    MetricsRecorderSlot slot;
    // Rendering a slot with nothing installed gives empty text, not an error.
    EXPECT_EQ(slot.render(), "");
    EngineMetrics& a = slot.install();
    a.durable_offset.set(7);
    EngineMetrics& b = slot.install();
    EXPECT_EQ(&a, &b);
    // Only the gauge that was set appears; the other engine metrics are registered but stay out of
    // the text until they are updated.
    EXPECT_EQ(slot.render(), "# TYPE kvl_durable_offset gauge\nkvl_durable_offset 7\n");
    EXPECT_FALSE(slot.install_foreign());  // ours is there already; install keeps working
    EXPECT_EQ(&slot.install(), &a);
}

TEST(MetricsRecorderSlot, AForeignRecorderMakesEveryInstallFailWithTheConflictText) {
    MetricsRecorderSlot slot;
    ASSERT_TRUE(slot.install_foreign());
    // The second attempt shows that the conflict lasts: a failed install must not leave the slot
    // in a state where the next one succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            slot.install();
            ADD_FAILURE() << "install succeeded over a foreign recorder";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_STREQ(e.what(),
                         "another `metrics` recorder is already installed in this process; remove it before "
                         "opening a Keelvault engine, or use a fresh process");
        }
    }
    EXPECT_EQ(slot.render(), "");
}

TEST(MetricsRecorderSlot, ProcessWideRecorderIsSharedByEveryInstall) {
    // This recorder outlives the test, and other tests in the same process may have added samples.
    // The count is therefore checked for presence only.
    EngineMetrics& a = install_metrics_recorder();
    EXPECT_EQ(&a, &install_metrics_recorder());
    a.engine_open_seconds.observe(0.5);
    a.engine_open_seconds.observe(0.25);
    std::string text = render_metrics_text();
    EXPECT_NE(text.find("# TYPE kvl_engine_open_seconds summary\n"), std::string::npos);
    EXPECT_NE(line_value(text, "kvl_engine_open_seconds_count"), "");
}

// promtool is the judge of the format. It exits 3 for lint findings; the only finding allowed is
// the missing HELP text, which is deliberate. Returns promtool's findings (one a line) and
// checks its exit code, or nullopt when promtool is not installed.
std::optional<std::vector<std::string>> promtool_findings(const std::string& text) {
    // The shell's "command -v" exits with a non-zero status when the program cannot be found.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string dir = ::testing::TempDir();
    const std::string in_path = dir + "/kvl_metrics_promtool_in.txt";
    const std::string out_path = dir + "/kvl_metrics_promtool_out.txt";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before promtool reads it.
    std::ofstream(in_path) << text;
    int status = std::system(("promtool check metrics < '" + in_path + "' > '" + out_path + "' 2>&1").c_str());
    // The exit code taken on the next line has a meaning only if the process ended normally and
    // was not killed by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    int rc = WEXITSTATUS(status);
    std::ifstream out(out_path);
    std::vector<std::string> findings;
    std::string all;
    for (std::string line; std::getline(out, line);) {
        all += line + "\n";
        if (line.empty()) continue;
        findings.push_back(line);
        EXPECT_TRUE(line.ends_with(" no help text")) << line;
    }
    // This check comes after the loop so that its message can include all of the collected output.
    EXPECT_TRUE(rc == 0 || rc == 3) << "promtool exit " << rc << ":\n" << all << "\ninput:\n" << text;
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    return findings;
}

TEST(Metrics, EngineMetricsPassPromtoolCheck) {
    MetricsRegistry r;
    EngineMetrics m(r);
    m.issued_offset.set(static_cast<double>(std::numeric_limits<std::uint64_t>::max()));
    m.durable_offset.set(12345);
    for (int i = 0; i < 50; ++i) {
        m.engine_open_seconds.observe_duration(std::chrono::microseconds(1500 + 37 * i));
        m.snapshot_write_seconds.observe(0.02 * i);
        m.confirmed_read_wait_seconds.observe(1e-6 * i);
    }
    m.confirmed_read_ok.increment();
    m.confirmed_read_timeout.increment();
    m.disk_used_bytes.set(123456);
    // A gauge set to 0 must still be rendered: what counts is that it was set, not that its value
    // differs from zero.
    m.disk_budget_bytes.set(0);
    m.budget_evicted_packs.increment(3);
    m.budget_evicted_bytes.increment(4096);
    const std::string text = r.render();
    for (const char* name : {"kvl_issued_offset 18446744073709551616", "kvl_durable_offset 12345",
                             "kvl_disk_used_bytes 123456", "kvl_disk_budget_bytes 0",
                             "kvl_budget_evicted_packs_total 3", "kvl_budget_evicted_bytes_total 4096",
                             "kvl_engine_open_seconds_count 50", "kvl_snapshot_write_seconds_count 50",
                             "kvl_confirmed_read_wait_seconds_count 50",
                             "kvl_confirmed_read_total{outcome=\"ok\"} 1",
                             "kvl_confirmed_read_total{outcome=\"timeout\"} 1"})
        EXPECT_NE(text.find(name), std::string::npos) << name;

    auto findings = promtool_findings(text);
    // The skip comes after the text checks above, so those still run on a machine without
    // promtool.
    if (!findings) GTEST_SKIP() << "promtool not installed";
    // The ok and timeout counters are two series of one family, so eleven updated metrics make ten
    // families.
    EXPECT_EQ(findings->size(), 10u);  // one per family: everything else passed
}

// Quotes, backslashes and line feeds in label values are escaped; bytes that are not UTF-8 become
// U+FFFD (so values differing only there are one series); NaN and infinities keep their spelling.
TEST(Metrics, HostileLabelValuesAndNonFiniteValuesRenderAsValidText) {
    const double inf = std::numeric_limits<double>::infinity();
    MetricsRegistry r;
    // The value holds a backslash followed by the letter n and then a real line feed. The output
    // must keep them apart: the first becomes two backslashes and an n, the second one backslash
    // and an n.
    r.gauge("kvl_g", {{"v", "q\"b\\n\nx"}}).set(std::nan(""));
    // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
    // of "end" is one. The same split is needed in the expected text.
    Gauge& bad = r.gauge("kvl_g", {{"v", "bad\xff\xfe" "end"}});
    EXPECT_EQ(&bad, &r.gauge("kvl_g", {{"v", "bad\xfe\xff" "end"}}));
    bad.set(inf);
    r.gauge("kvl_g", {{"v", "ok \xc3\xa9 \xe2\x82\xac"}}).set(-inf);  // well-formed: kept as it is
    r.gauge("kvl_g", {{"v", "\xc0\xaf"}}).set(0.5);                    // overlong form of '/'
    // Each ill-formed byte is replaced separately, so these three bytes become three replacement
    // characters, while the two bytes of the cut-short sequence below become two. The two counters
    // therefore stay separate series.
    r.counter("kvl_c_total", {{"v", "\xed\xa0\x80"}}).increment();      // a surrogate
    r.counter("kvl_c_total", {{"v", "\xe2\x82"}}).increment(2);         // cut short
    Summary& s = r.summary("kvl_w_seconds", {}, 4);
    // Sorted, the samples are -Inf, 1, +Inf. Quantile 0.5 has rank 1.5, rounded up to 2, which
    // gives 1; quantile 0.9 has rank 2.7, rounded up to 3, which gives +Inf. The two infinities
    // add up to NaN, hence the sum.
    for (double v : {inf, -inf, 1.0}) s.observe(v);

    const std::string text = r.render();
    EXPECT_EQ(text,
              "# TYPE kvl_c_total counter\n"
              "kvl_c_total{v=\"\xEF\xBF\xBD\xEF\xBF\xBD\"} 2\n"
              "kvl_c_total{v=\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"} 1\n"
              "# TYPE kvl_g gauge\n"
              "kvl_g{v=\"bad\xEF\xBF\xBD\xEF\xBF\xBD" "end\"} +Inf\n"
              "kvl_g{v=\"ok \xc3\xa9 \xe2\x82\xac\"} -Inf\n"
              "kvl_g{v=\"q\\\"b\\\\n\\nx\"} NaN\n"
              "kvl_g{v=\"\xEF\xBF\xBD\xEF\xBF\xBD\"} 0.5\n"
              "# TYPE kvl_w_seconds summary\n"
              "kvl_w_seconds{quantile=\"0\"} -Inf\n"
              "kvl_w_seconds{quantile=\"0.5\"} 1\n"
              "kvl_w_seconds{quantile=\"0.9\"} +Inf\n"
              "kvl_w_seconds{quantile=\"0.95\"} +Inf\n"
              "kvl_w_seconds{quantile=\"0.99\"} +Inf\n"
              "kvl_w_seconds{quantile=\"0.999\"} +Inf\n"
              "kvl_w_seconds{quantile=\"1\"} +Inf\n"
              "kvl_w_seconds_sum NaN\n"
              "kvl_w_seconds_count 3\n");
    auto findings = promtool_findings(text);
    if (!findings) GTEST_SKIP() << "promtool not installed";
    // One missing-help finding for each of the three families; the many label values do not add
    // more.
    EXPECT_EQ(findings->size(), 3u);
}

TEST(ConfirmedReadWait, CountsTheOutcomeAndRecordsOnlySuccessfulWaits) {
    using namespace std::chrono_literals;
    EngineMetrics& m = install_metrics_recorder();
    DurabilityTracker t;
    t.issue();
    // The recorder is shared by the whole process, so the starting values are saved and the checks
    // below compare against them.
    const std::uint64_t ok0 = m.confirmed_read_ok.value();
    const std::uint64_t timeout0 = m.confirmed_read_timeout.value();
    const std::uint64_t samples0 = m.confirmed_read_wait_seconds.snapshot().count;

    // Nothing marks offset 1 durable yet, so the 5 ms run out and the call returns false.
    EXPECT_FALSE(record_confirmed_read_wait(t, 1, 5ms));
    EXPECT_EQ(m.confirmed_read_timeout.value(), timeout0 + 1);
    EXPECT_EQ(m.confirmed_read_ok.value(), ok0);
    EXPECT_EQ(m.confirmed_read_wait_seconds.snapshot().count, samples0);

    std::thread syncer([&] {
        // The delay makes it likely that the main thread is already waiting. If offset 1 becomes
        // durable first, the call still succeeds, so the result does not depend on timing.
        std::this_thread::sleep_for(20ms);
        t.mark_durable(1);
    });
    EXPECT_TRUE(record_confirmed_read_wait(t, 1, 10s));
    // The thread uses the tracker by reference, so it must be joined before the tracker goes out
    // of scope.
    syncer.join();
    EXPECT_EQ(m.confirmed_read_ok.value(), ok0 + 1);
    EXPECT_EQ(m.confirmed_read_timeout.value(), timeout0 + 1);
    EXPECT_EQ(m.confirmed_read_wait_seconds.snapshot().count, samples0 + 1);
}

// The largest timeout a caller can give must still wait, not overflow the deadline and fail.
TEST(ConfirmedReadWait, HugeTimeoutStillWaitsForTheTarget) {
    using namespace std::chrono_literals;
    DurabilityTracker t;
    t.issue();
    std::thread syncer([&] {
        std::this_thread::sleep_for(20ms);
        t.mark_durable(1);
    });
    // Adding this timeout to the current time would exceed a signed 64-bit nanosecond count. The
    // thread marks the target after about 20 ms, so the call should end then.
    EXPECT_TRUE(record_confirmed_read_wait(t, 1, std::chrono::nanoseconds::max()));
    syncer.join();
    // The target is checked before the timeout, so even a negative timeout gives true when the
    // offset has been reached.
    EXPECT_TRUE(record_confirmed_read_wait(t, 0, -1s));  // already reached: no wait at all
}

}  // namespace
}  // namespace kvl
