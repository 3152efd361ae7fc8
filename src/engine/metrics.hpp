// The process-wide metrics registry: counters, gauges and quantile summaries keyed by name and
// labels, rendered in the Prometheus text exposition format. It is scraped through
// render_metrics_text(); nothing here serves a network endpoint.
//
// Every engine of the process shares one registry, installed by install_metrics_recorder() at the
// start of each engine open and never removed, so values accumulate across engines and reopens.
// The engine updates its metrics through the typed handles of EngineMetrics (no string lookups
// on the hot path). The two disk gauges show the engine that changed them last.
//
// Counters and gauges live in a prometheus-cpp registry, which also checks names and labels and
// writes the text (TYPE lines, series names, label escaping). What stays ours, each for a reason
// given where it is done: summaries (an exact sliding window of the most recent samples, which
// the library's time-windowed estimates cannot give), the values' text, and the order of lines.
//
// Rendering: families sorted by name, each a "# TYPE" line followed by its series (sorted by their
// labels); no HELP lines (no descriptions are registered). A series appears once it has been
// updated for the first time, so an unused outcome label or an empty summary is simply absent.
// Label values that are not valid UTF-8 are registered with each bad byte replaced by U+FFFD, as
// the text format only carries UTF-8. Numbers: whole numbers below 2^53 (every offset or count
// float64 holds exactly) as plain integers ("12345", "10000000"); anything else as the shortest
// text that reads back as the same float64, plain or with an exponent whichever is shorter (the
// u64 maximum, which float64 rounds to 2^64, becomes "18446744073709551616"; 1e19 becomes
// "1e+19"; 0.25 stays "0.25"); NaN and infinities as "NaN", "+Inf", "-Inf".
//
// Summaries: quantiles 0, 0.5, 0.9, 0.95, 0.99, 0.999 and 1 computed exactly (nearest rank) over a
// sliding window of the most recent samples (kDefaultSummaryWindow unless the registration asks
// for another size), plus _sum and _count over every sample ever observed. The window is a ring
// allocated when the summary is registered.
//
// Threads: updates are safe from any thread and never allocate (counters and gauges are the
// library's atomics; a summary takes its own short mutex to write one ring slot). Rendering may
// run concurrently with updates; registrations wait for it. Each series is read as one consistent
// point-in-time view (a summary's window, sum and count together), but different series are read
// at different moments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
}  // namespace prometheus

namespace kvl {

class DurabilityTracker;  // storage/durability.hpp

// Label name/value pairs of one series. Names must be valid label names and unique; the order
// does not matter (series are keyed by their labels sorted by name).
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Quantiles every summary reports, in rendering order.
inline constexpr double kSummaryQuantiles[] = {0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
// Samples a summary keeps for its quantiles by default: 8 KiB per summary, and enough samples
// for the 0.999 quantile to differ from the maximum.
inline constexpr std::size_t kDefaultSummaryWindow = 1024;

// Exposition-format text for a float64 that parses back to the same value, as described above.
std::string format_metric_value(double v);

// A monotonically increasing count. Wraps one series of the library's registry, which owns it.
class Counter {
public:
    void increment(std::uint64_t by = 1) noexcept;
    std::uint64_t value() const noexcept;

private:
    friend class MetricsRegistry;
    explicit Counter(prometheus::Counter& series) noexcept : series_(series) {}
    prometheus::Counter& series_;
    std::atomic<bool> touched_{false};  // updated at least once: rendered
};

// A value that is set, not accumulated. Wraps one series of the library's registry.
class Gauge {
public:
    void set(double v) noexcept;
    double value() const noexcept;

private:
    friend class MetricsRegistry;
    explicit Gauge(prometheus::Gauge& series) noexcept : series_(series) {}
    prometheus::Gauge& series_;
    std::atomic<bool> touched_{false};  // updated at least once: rendered
};

// Observations summarised as quantiles over a sliding window plus an all-time sum and count.
// Ours, not the library's Summary: that one estimates quantiles (CKMS) over a time window, so it
// cannot give the exact nearest-rank values of the most recent samples (even with zero error it
// reports 4 as the maximum of 1..5) and keeps every sample of the window's period, however many.
class Summary {
public:
    explicit Summary(std::size_t window);

    void observe(double v) noexcept;
    // Records a duration as seconds: whole seconds plus the nanoseconds divided by 10^9.
    void observe_duration(std::chrono::nanoseconds d) noexcept;

    // One consistent view of the summary.
    struct Snapshot {
        std::vector<double> window;  // the retained samples, unordered
        double sum = 0.0;
        std::uint64_t count = 0;
    };
    Snapshot snapshot() const;

private:
    mutable std::mutex mu_;      // guards ring_, next_, filled_, sum_, count_
    std::vector<double> ring_;   // sized once at construction; updates only overwrite slots
    std::size_t next_ = 0;       // slot the next observation goes to
    std::size_t filled_ = 0;     // slots holding samples (< ring_.size() until the ring wraps)
    double sum_ = 0.0;
    std::uint64_t count_ = 0;
};

// A registry of metric families. Registration (the first lookup of a name and labels) allocates
// and takes the registry mutex; the returned references stay valid for the registry's lifetime,
// and repeated registrations of the same series return the same object. Registering a name with
// another kind, an invalid metric or label name, a duplicate label name, or the label "quantile"
// on a summary throws kvl::Error (InvalidArgument): these are programming errors of the caller.
class MetricsRegistry {
public:
    MetricsRegistry();
    ~MetricsRegistry();
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    Counter& counter(std::string_view name, MetricLabels labels = {});
    Gauge& gauge(std::string_view name, MetricLabels labels = {});
    Summary& summary(std::string_view name, MetricLabels labels = {},
                     std::size_t window = kDefaultSummaryWindow);

    // The whole registry in the text exposition format.
    std::string render() const;

private:
    struct State;  // the library's registry and our index of families and series (metrics.cpp)
    mutable std::mutex mu_;        // guards *state_ (registration and rendering; never updates)
    std::unique_ptr<State> state_;
};

// Typed handles to the engine's metrics in the process-wide registry.
struct EngineMetrics {
    explicit EngineMetrics(MetricsRegistry& registry);

    Gauge& issued_offset;                   // kvl_issued_offset: newest issued durability offset
    Gauge& durable_offset;                  // kvl_durable_offset: durable offset after each advance
    Summary& engine_open_seconds;           // kvl_engine_open_seconds: successful opens
    Summary& snapshot_write_seconds;        // kvl_snapshot_write_seconds: successful snapshots
    Summary& confirmed_read_wait_seconds;   // kvl_confirmed_read_wait_seconds: successful waits only
    Counter& confirmed_read_ok;             // kvl_confirmed_read_total{outcome="ok"}
    Counter& confirmed_read_timeout;        // kvl_confirmed_read_total{outcome="timeout"}
    Gauge& disk_used_bytes;                 // kvl_disk_used_bytes: the directory's bytes
    Gauge& disk_budget_bytes;               // kvl_disk_budget_bytes: its byte budget, 0 for none
    Counter& budget_evicted_packs;          // kvl_budget_evicted_packs_total: packs evicted by budgets
    Counter& budget_evicted_bytes;          // kvl_budget_evicted_bytes_total: the bytes they took
};

// The text of the kvl::Error (Internal) thrown while another component's recorder holds the
// process-wide slot; the binding raises it as its internal-failure exception.
inline constexpr std::string_view kMetricsRecorderConflictMessage =
    "another `metrics` recorder is already installed in this process; remove it before opening a "
    "Keelvault engine, or use a fresh process";

// The slot a process has for its one metrics recorder. The process owns exactly one
// (process_metrics_slot()); tests make their own to exercise installation in isolation.
class MetricsRecorderSlot {
public:
    // Installs the registry with the engine metrics on the first call and returns its handles;
    // later calls return the same handles without doing anything else. Throws
    // kvl::Error (Internal, kMetricsRecorderConflictMessage), and keeps throwing it, while
    // another recorder holds the slot.
    // Thread-safe.
    EngineMetrics& install();

    // What another component installing its recorder first does to the slot: afterwards
    // install() fails. Returns false (and changes nothing) when a recorder is already installed.
    bool install_foreign();

    // Renders the installed registry; empty text before install().
    std::string render() const;

private:
    struct Installed {
        MetricsRegistry registry;
        EngineMetrics handles{registry};
    };
    mutable std::mutex mu_;  // guards holder_ and installed_ (installation only; never updates)
    enum class Holder { None, Ours, Foreign } holder_ = Holder::None;
    std::unique_ptr<Installed> installed_;
};

MetricsRecorderSlot& process_metrics_slot();

// Installs the process-wide recorder (once per process) and returns the engine's metric handles.
// Called at the start of every engine open; throws as install() describes.
EngineMetrics& install_metrics_recorder();

// Renders the process-wide registry in the Prometheus text exposition format.
std::string render_metrics_text();

// Longest durability wait a confirmed read performs; longer timeouts are cut to it, because the
// condition-variable deadline (now + timeout) must not overflow the clock. A century is as good
// as forever to any caller.
inline constexpr std::chrono::nanoseconds kMaxConfirmedReadWait = std::chrono::hours(24 * 365 * 100);

// The durability wait of a confirmed read: waits (up to `timeout`) for the tracker's durable
// offset to reach `target`, then counts the outcome in kvl_confirmed_read_total and, on success
// only, records the wait in kvl_confirmed_read_wait_seconds. Returns whether the target was
// reached. Call it without the engine guard: the writers whose syncs advance the offset need it.
// Uses the process-wide recorder, which the open of the tracker's engine installed.
bool record_confirmed_read_wait(const DurabilityTracker& tracker, std::uint64_t target,
                                std::chrono::nanoseconds timeout);

}  // namespace kvl
