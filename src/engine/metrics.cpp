#include "engine/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "storage/durability.hpp"

namespace kvl {

namespace {

bool valid_metric_name(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Names starting with "__" are reserved for the scraper's own use.
bool valid_label_name(std::string_view s) {
    if (s.empty() || s.starts_with("__")) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Label values escape exactly backslash, double quote and line feed.
void append_escaped_label_value(std::string& out, std::string_view v) {
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// Series line: name, optional {labels[,extra]}, space, value.
void append_series_line(std::string& out, std::string_view name, std::string_view suffix,
                        std::string_view labels, std::string_view extra_label, std::string_view value) {
    out += name;
    out += suffix;
    if (!labels.empty() || !extra_label.empty()) {
        out += '{';
        out += labels;
        if (!labels.empty() && !extra_label.empty()) out += ',';
        out += extra_label;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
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

// --- MetricsRegistry -------------------------------------------------------------------------

std::string MetricsRegistry::label_key(MetricLabels labels, Kind kind) {
    std::sort(labels.begin(), labels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string key;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& [name, value] = labels[i];
        if (!valid_label_name(name)) throw Error::invalid_argument("invalid metric label name \"" + name + "\"");
        if (i > 0 && labels[i - 1].first == name)
            throw Error::invalid_argument("duplicate metric label name \"" + name + "\"");
        if (kind == Kind::Summary && name == "quantile")
            throw Error::invalid_argument("a summary cannot carry the label \"quantile\"");
        if (i > 0) key += ',';
        key += name;
        key += "=\"";
        append_escaped_label_value(key, value);
        key += '"';
    }
    return key;
}

MetricsRegistry::Family& MetricsRegistry::family(std::string_view name, Kind kind) {
    auto it = families_.find(name);
    if (it == families_.end()) {
        if (!valid_metric_name(name))
            throw Error::invalid_argument("invalid metric name \"" + std::string(name) + "\"");
        it = families_.emplace(std::string(name), Family{kind, {}}).first;
    } else if (it->second.kind != kind) {
        throw Error::invalid_argument("metric \"" + std::string(name) + "\" is already registered as another kind");
    }
    return it->second;
}

Counter& MetricsRegistry::counter(std::string_view name, MetricLabels labels) {
    std::string key = label_key(std::move(labels), Kind::Counter);
    std::lock_guard lk(mu_);
    auto& series = family(name, Kind::Counter).series;
    auto it = series.find(key);
    if (it == series.end()) it = series.emplace(std::move(key), std::make_unique<Counter>()).first;
    return *std::get<std::unique_ptr<Counter>>(it->second);
}

Gauge& MetricsRegistry::gauge(std::string_view name, MetricLabels labels) {
    std::string key = label_key(std::move(labels), Kind::Gauge);
    std::lock_guard lk(mu_);
    auto& series = family(name, Kind::Gauge).series;
    auto it = series.find(key);
    if (it == series.end()) it = series.emplace(std::move(key), std::make_unique<Gauge>()).first;
    return *std::get<std::unique_ptr<Gauge>>(it->second);
}

Summary& MetricsRegistry::summary(std::string_view name, MetricLabels labels, std::size_t window) {
    if (window == 0) throw Error::invalid_argument("a summary window must hold at least one sample");
    std::string key = label_key(std::move(labels), Kind::Summary);
    std::lock_guard lk(mu_);
    auto& series = family(name, Kind::Summary).series;
    auto it = series.find(key);
    if (it == series.end()) it = series.emplace(std::move(key), std::make_unique<Summary>(window)).first;
    return *std::get<std::unique_ptr<Summary>>(it->second);
}

std::string MetricsRegistry::render() const {
    static constexpr std::string_view kKindNames[] = {"counter", "gauge", "summary"};
    std::string out;
    std::vector<std::string> quantile_labels;
    for (double q : kSummaryQuantiles) quantile_labels.push_back("quantile=\"" + format_metric_value(q) + "\"");

    std::lock_guard lk(mu_);
    for (const auto& [name, fam] : families_) {
        // Read each series once; a family whose series were all never updated is left out whole.
        std::string body;
        for (const auto& [labels, series] : fam.series) {
            if (auto* c = std::get_if<std::unique_ptr<Counter>>(&series)) {
                if (!(*c)->touched_.load(std::memory_order_acquire)) continue;
                append_series_line(body, name, "", labels, "", std::to_string((*c)->value()));
            } else if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&series)) {
                if (!(*g)->touched_.load(std::memory_order_acquire)) continue;
                append_series_line(body, name, "", labels, "", format_metric_value((*g)->value()));
            } else {
                auto snap = std::get<std::unique_ptr<Summary>>(series)->snapshot();
                if (snap.count == 0) continue;
                double quantiles[std::size(kSummaryQuantiles)];
                compute_quantiles(snap.window, quantiles);
                for (std::size_t i = 0; i < std::size(kSummaryQuantiles); ++i) {
                    append_series_line(body, name, "", labels, quantile_labels[i],
                                       format_metric_value(quantiles[i]));
                }
                append_series_line(body, name, "_sum", labels, "", format_metric_value(snap.sum));
                append_series_line(body, name, "_count", labels, "", std::to_string(snap.count));
            }
        }
        if (body.empty()) continue;
        out += "# TYPE ";
        out += name;
        out += ' ';
        out += kKindNames[static_cast<int>(fam.kind)];
        out += '\n';
        out += body;
    }
    return out;
}

// --- Engine metrics and the process-wide slot ------------------------------------------------

EngineMetrics::EngineMetrics(MetricsRegistry& r)
    : issued_offset(r.gauge("kvl_issued_offset")),
      durable_offset(r.gauge("kvl_durable_offset")),
      engine_open_seconds(r.summary("kvl_engine_open_seconds")),
      snapshot_write_seconds(r.summary("kvl_snapshot_write_seconds")),
      confirmed_read_wait_seconds(r.summary("kvl_confirmed_read_wait_seconds")),
      confirmed_read_ok(r.counter("kvl_confirmed_read_total", {{"outcome", "ok"}})),
      confirmed_read_timeout(r.counter("kvl_confirmed_read_total", {{"outcome", "timeout"}})) {}

MetricsRecorderConflict::MetricsRecorderConflict()
    : std::runtime_error(std::string(kMetricsRecorderConflictMessage)) {}

EngineMetrics& MetricsRecorderSlot::install() {
    std::lock_guard lk(mu_);
    if (holder_ == Holder::Foreign) throw MetricsRecorderConflict();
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
