#include "engine/metrics.hpp"

#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>
#include <variant>

#include "core/error.hpp"
#include "storage/durability.hpp"

namespace kvl {

namespace {

// A series' labels as registered: sorted by name, values valid UTF-8.
using SeriesLabels = std::vector<std::pair<std::string, std::string>>;

// Length of the well-formed UTF-8 sequence `s` starts with, 0 when it starts with none
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c == 0xE0) {
        n = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        n = 3;
    } else if (c == 0xED) {
        n = 3, hi = 0x9F;
    } else if (c == 0xF0) {
        n = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        n = 4;
    } else if (c == 0xF4) {
        n = 4, hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

// The text format carries UTF-8 only (promtool rejects anything else), and neither it nor the
// library has an escape for a raw byte: each byte that is not part of a well-formed sequence
// becomes U+FFFD.
std::string valid_utf8(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t n = utf8_sequence_length(value.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(value, i, n);
            i += n;
        }
    }
    return out;
}

// Validates and normalises the labels of a registration. The library checks label names only
// when a series is added, after its family exists; checking first keeps a refused registration
// from leaving anything behind, and the library has no notion of the summary's own label.
SeriesLabels series_labels(MetricLabels labels, bool summary) {
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto& [name, value] = labels[i];
        if (!prometheus::CheckLabelName(name))
            throw Error::invalid_argument("invalid metric label name \"" + name + "\"");
        if (i > 0 && labels[i - 1].first == name)
            throw Error::invalid_argument("duplicate metric label name \"" + name + "\"");
        if (summary && name == "quantile")
            throw Error::invalid_argument("a summary cannot carry the label \"quantile\"");
        value = valid_utf8(value);
    }
    return labels;
}

SeriesLabels series_labels(const prometheus::ClientMetric& m) {
    SeriesLabels out;
    out.reserve(m.label.size());
    for (const auto& l : m.label) out.emplace_back(l.name, l.value);
    return out;
}

// Nearest-rank position of quantile q among n > 0 sorted samples: the smallest sample with at
// least q of all samples at or below it; q = 0 is the minimum and q = 1 the maximum.
std::size_t nearest_rank_index(double q, std::size_t n) {
    // The small slack keeps q * n that should be whole (0.5 * 1024) from rounding up a rank.
    double rank = std::ceil(q * static_cast<double>(n) - 1e-9);
    std::size_t idx = rank <= 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return std::min(idx, n - 1);
}

// Fills out[i] with quantile kSummaryQuantiles[i] of the (reordered) non-empty samples. NaN
// samples rank above every number, so that they never break the ordering the selection needs.
// Selecting the few ranks in ascending order, each within what lies above the previous one,
// costs a fraction of a full sort.
void compute_quantiles(std::vector<double>& samples, double (&out)[std::size(kSummaryQuantiles)]) {
    auto numbers_end = std::partition(samples.begin(), samples.end(), [](double x) { return !std::isnan(x); });
    const auto numbers = static_cast<std::size_t>(numbers_end - samples.begin());
    std::size_t lo = 0;
    for (std::size_t i = 0; i < std::size(kSummaryQuantiles); ++i) {
        std::size_t idx = nearest_rank_index(kSummaryQuantiles[i], samples.size());
        if (idx >= numbers) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        auto base = samples.begin();
        std::nth_element(base + static_cast<std::ptrdiff_t>(lo), base + static_cast<std::ptrdiff_t>(idx), numbers_end);
        out[i] = samples[idx];
        lo = idx;
    }
}

// The library's text with our values in it. Each sample line is kept up to its last space (the
// series name and labels, escaped by the library) and ends in format_metric_value() of the exact
// value, and a summary's quantile lines are moved ahead of its _sum and _count lines. The
// library's own values will not do: it prints 16 significant digits, so offsets above 2^53 and
// some durations do not read back as the float64 they were, and it spells NaN "Nan". The order
// is the one scrapers of this module have always seen (and the format's own examples use); the
// library puts _count and _sum first. `families` is what was serialized into `text`, whose lines
// follow it one for one: no HELP lines (every help text is empty), no timestamps.
std::string with_exact_values(std::string_view text, const std::vector<prometheus::MetricFamily>& families) {
    std::size_t pos = 0;
    auto next_line = [&] {
        const std::size_t end = text.find('\n', pos);
        assert(end != std::string_view::npos);
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        return line;
    };
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    auto put = [&](std::string_view line, std::string_view value) {
        const std::size_t space = line.rfind(' ');
        assert(space != std::string_view::npos);
        out.append(line.substr(0, space + 1));
        out.append(value);
        out += '\n';
    };
    for (const auto& family : families) {
        const std::string_view type_line = next_line();
        assert(type_line.starts_with("# TYPE " + family.name + ' '));
        out.append(type_line);
        out += '\n';
        for (const auto& m : family.metric) {
            switch (family.type) {
                case prometheus::MetricType::Counter:
                    put(next_line(), format_metric_value(m.counter.value));
                    break;
                case prometheus::MetricType::Gauge:
                    put(next_line(), format_metric_value(m.gauge.value));
                    break;
                case prometheus::MetricType::Summary: {
                    const std::string_view count_line = next_line();
                    const std::string_view sum_line = next_line();
                    for (const auto& q : m.summary.quantile) put(next_line(), format_metric_value(q.value));
                    put(sum_line, format_metric_value(m.summary.sample_sum));
                    put(count_line, std::to_string(m.summary.sample_count));
                    break;
                }
                default:
                    assert(!"a kind this registry never registers");
            }
        }
    }
    assert(pos == text.size());
    return out;
}

}  // namespace

std::string format_metric_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];  // the longest shortest-form double, "-2.2250738585072014e-308", is 24 chars
    // Whole numbers that float64 holds exactly (offsets, counts) print as plain integers, where
    // the shortest form would pick an exponent for round ones (10000000 as "1e+07").
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (v == std::trunc(v) && std::fabs(v) < kExactIntegers) {
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
        return std::string(buf, res.ptr);
    }
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// --- Summary ---------------------------------------------------------------------------------

Summary::Summary(std::size_t window) : ring_(std::max<std::size_t>(window, 1), 0.0) {}

void Summary::observe(double v) noexcept {
    std::lock_guard lk(mu_);
    ring_[next_] = v;
    next_ = next_ + 1 == ring_.size() ? 0 : next_ + 1;
    if (filled_ < ring_.size()) ++filled_;
    sum_ += v;
    ++count_;
}

void Summary::observe_duration(std::chrono::nanoseconds d) noexcept {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = d - secs;
    observe(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

Summary::Snapshot Summary::snapshot() const {
    Snapshot s;
    s.window.reserve(ring_.size());  // allocate before taking the lock that updates wait on
    std::lock_guard lk(mu_);
    s.window.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(filled_));
    s.sum = sum_;
    s.count = count_;
    return s;
}

// --- Counter and Gauge -----------------------------------------------------------------------

// The update goes first: a render that sees the flag sees the value it guards.
void Counter::increment(std::uint64_t by) noexcept {
    series_.Increment(static_cast<double>(by));
    if (!touched_.load(std::memory_order_relaxed)) touched_.store(true, std::memory_order_release);
}

std::uint64_t Counter::value() const noexcept { return static_cast<std::uint64_t>(series_.Value()); }

void Gauge::set(double v) noexcept {
    series_.Set(v);
    if (!touched_.load(std::memory_order_relaxed)) touched_.store(true, std::memory_order_release);
}

double Gauge::value() const noexcept { return series_.Value(); }

// --- MetricsRegistry -------------------------------------------------------------------------

struct MetricsRegistry::State {
    enum class Kind { Counter, Gauge, Summary };
    using Handle = std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Summary>>;
    struct Family {
        Kind kind;
        prometheus::Family<prometheus::Counter>* counters = nullptr;  // set for Kind::Counter
        prometheus::Family<prometheus::Gauge>* gauges = nullptr;      // set for Kind::Gauge
        std::map<SeriesLabels, Handle> series;                       // every series registered
    };

    // Finds or creates the family `name` of `kind`; counters and gauges get theirs in the library.
    Family& family(std::string_view name, Kind kind) {
        auto it = families.find(name);
        if (it != families.end()) {
            if (it->second.kind != kind)
                throw Error::invalid_argument("metric \"" + std::string(name) + "\" is already registered as another kind");
            return it->second;
        }
        std::string owned(name);
        if (!prometheus::CheckMetricName(owned))
            throw Error::invalid_argument("invalid metric name \"" + owned + "\"");
        Family f{kind, nullptr, nullptr, {}};
        // No help text: the library then writes no HELP line, and we register no descriptions.
        if (kind == Kind::Counter) f.counters = &prometheus::BuildCounter().Name(owned).Register(registry);
        if (kind == Kind::Gauge) f.gauges = &prometheus::BuildGauge().Name(owned).Register(registry);
        return families.emplace(std::move(owned), std::move(f)).first->second;
    }

    prometheus::Registry registry;  // counters and gauges; summaries are ours (see Summary)
    std::map<std::string, Family, std::less<>> families;
};

MetricsRegistry::MetricsRegistry() : state_(std::make_unique<State>()) {}

MetricsRegistry::~MetricsRegistry() = default;

Counter& MetricsRegistry::counter(std::string_view name, MetricLabels labels) {
    SeriesLabels key = series_labels(std::move(labels), false);
    std::lock_guard lk(mu_);
    auto& family = state_->family(name, State::Kind::Counter);
    auto it = family.series.find(key);
    if (it == family.series.end()) {
        auto& series = family.counters->Add(prometheus::Labels(key.begin(), key.end()));
        it = family.series.emplace(std::move(key), std::unique_ptr<Counter>(new Counter(series))).first;
    }
    return *std::get<std::unique_ptr<Counter>>(it->second);
}

Gauge& MetricsRegistry::gauge(std::string_view name, MetricLabels labels) {
    SeriesLabels key = series_labels(std::move(labels), false);
    std::lock_guard lk(mu_);
    auto& family = state_->family(name, State::Kind::Gauge);
    auto it = family.series.find(key);
    if (it == family.series.end()) {
        auto& series = family.gauges->Add(prometheus::Labels(key.begin(), key.end()));
        it = family.series.emplace(std::move(key), std::unique_ptr<Gauge>(new Gauge(series))).first;
    }
    return *std::get<std::unique_ptr<Gauge>>(it->second);
}

Summary& MetricsRegistry::summary(std::string_view name, MetricLabels labels, std::size_t window) {
    if (window == 0) throw Error::invalid_argument("a summary window must hold at least one sample");
    SeriesLabels key = series_labels(std::move(labels), true);
    std::lock_guard lk(mu_);
    auto& family = state_->family(name, State::Kind::Summary);
    auto it = family.series.find(key);
    if (it == family.series.end()) it = family.series.emplace(std::move(key), std::make_unique<Summary>(window)).first;
    return *std::get<std::unique_ptr<Summary>>(it->second);
}

std::string MetricsRegistry::render() const {
    std::lock_guard lk(mu_);
    // Which counters and gauges have been updated, read before their values: one updated while
    // this renders is either left out or shown with a value it has had, never with the 0 it
    // was registered with.
    std::unordered_set<const void*> touched;
    for (const auto& [name, family] : state_->families) {
        for (const auto& [labels, handle] : family.series) {
            if (auto* c = std::get_if<std::unique_ptr<Counter>>(&handle)) {
                if ((*c)->touched_.load(std::memory_order_acquire)) touched.insert(c->get());
            } else if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&handle)) {
                if ((*g)->touched_.load(std::memory_order_acquire)) touched.insert(g->get());
            }
        }
    }

    std::vector<prometheus::MetricFamily> families = state_->registry.Collect();
    for (auto& family : families) {
        const auto& ours = state_->families.find(family.name)->second.series;
        std::erase_if(family.metric, [&](const prometheus::ClientMetric& m) {
            auto it = ours.find(series_labels(m));
            if (it == ours.end()) return true;  // added to the library, then our registration failed
            return std::visit([&](const auto& h) { return !touched.contains(h.get()); }, it->second);
        });
        std::sort(family.metric.begin(), family.metric.end(),
                  [](const auto& a, const auto& b) { return a.label < b.label; });
    }

    for (const auto& [name, family] : state_->families) {
        if (family.kind != State::Kind::Summary) continue;
        prometheus::MetricFamily out{name, "", prometheus::MetricType::Summary, {}};
        for (const auto& [labels, handle] : family.series) {  // already in label order
            auto snap = std::get<std::unique_ptr<Summary>>(handle)->snapshot();
            if (snap.count == 0) continue;
            double values[std::size(kSummaryQuantiles)];
            compute_quantiles(snap.window, values);
            prometheus::ClientMetric m;
            for (const auto& [label, value] : labels) m.label.push_back({label, value});
            m.summary.sample_count = snap.count;
            m.summary.sample_sum = snap.sum;
            for (std::size_t i = 0; i < std::size(kSummaryQuantiles); ++i)
                m.summary.quantile.push_back({kSummaryQuantiles[i], values[i]});
            out.metric.push_back(std::move(m));
        }
        families.push_back(std::move(out));
    }

    std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
    std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return with_exact_values(prometheus::TextSerializer().Serialize(families), families);
}

// --- Engine metrics and the process-wide slot ------------------------------------------------

EngineMetrics::EngineMetrics(MetricsRegistry& r)
    : issued_offset(r.gauge("kvl_issued_offset")),
      durable_offset(r.gauge("kvl_durable_offset")),
      engine_open_seconds(r.summary("kvl_engine_open_seconds")),
      snapshot_write_seconds(r.summary("kvl_snapshot_write_seconds")),
      confirmed_read_wait_seconds(r.summary("kvl_confirmed_read_wait_seconds")),
      confirmed_read_ok(r.counter("kvl_confirmed_read_total", {{"outcome", "ok"}})),
      confirmed_read_timeout(r.counter("kvl_confirmed_read_total", {{"outcome", "timeout"}})),
      disk_used_bytes(r.gauge("kvl_disk_used_bytes")),
      disk_budget_bytes(r.gauge("kvl_disk_budget_bytes")),
      budget_evicted_packs(r.counter("kvl_budget_evicted_packs_total")),
      budget_evicted_bytes(r.counter("kvl_budget_evicted_bytes_total")) {}

EngineMetrics& MetricsRecorderSlot::install() {
    std::lock_guard lk(mu_);
    if (holder_ == Holder::Foreign) throw Error::internal(std::string(kMetricsRecorderConflictMessage));
    if (holder_ == Holder::None) {
        installed_ = std::make_unique<Installed>();
        holder_ = Holder::Ours;
    }
    return installed_->handles;
}

bool MetricsRecorderSlot::install_foreign() {
    std::lock_guard lk(mu_);
    if (holder_ != Holder::None) return false;
    holder_ = Holder::Foreign;
    return true;
}

std::string MetricsRecorderSlot::render() const {
    const Installed* inst;
    {
        std::lock_guard lk(mu_);
        inst = installed_.get();
    }
    // Once installed the registry is never removed, so it can be rendered outside the slot lock.
    return inst ? inst->registry.render() : std::string();
}

MetricsRecorderSlot& process_metrics_slot() {
    // Deliberately never destroyed: threads still updating metrics during process exit (the
    // maintenance worker, a detached caller) must not touch a destructed registry.
    static MetricsRecorderSlot* slot = new MetricsRecorderSlot;
    return *slot;
}

EngineMetrics& install_metrics_recorder() { return process_metrics_slot().install(); }

std::string render_metrics_text() { return process_metrics_slot().render(); }

bool record_confirmed_read_wait(const DurabilityTracker& tracker, std::uint64_t target,
                                std::chrono::nanoseconds timeout) {
    EngineMetrics& m = install_metrics_recorder();
    const auto start = std::chrono::steady_clock::now();
    const auto result = tracker.wait_for_durable(target, std::clamp(timeout, std::chrono::nanoseconds::zero(),
                                                                    kMaxConfirmedReadWait));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result.reached) {
        m.confirmed_read_timeout.increment();
        return false;
    }
    m.confirmed_read_ok.increment();
    m.confirmed_read_wait_seconds.observe_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    return true;
}

}  // namespace kvl
