/*
 * Loads and saves the engine's schedule as a JSON file. On loading, parser events build a tree
 * with positions, a decoder checks that tree against the expected fields, and the result becomes a
 * Schedule in memory. On saving, the schedule is turned into text first, then written to a
 * temporary file, synced and renamed over the real one. The parser iterator, the tree builder and
 * the trailing-text check share one counter of consumed characters, which is how errors get their
 * line and column. Content that cannot be read or written as a schedule raises a snapshot
 * integrity error.
 */
#include "engine/schedule_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading. nlohmann's SAX events build a small tree that remembers where each value ended, so
// that duplicate keys (which its DOM would silently merge) and schema errors can be reported
// with a line and column like the reader's own syntax errors.

constexpr std::size_t kMaxDepth = 128;

// One parsed value; kind decides which of the other fields carry data. A Bool is kept in u as 0 or
// 1. A Float keeps both the double and its literal, because the decoder needs the exact digits to
// recognise oversized integers and to round to 32 bits.
struct JValue {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string text;  // string contents, or the literal text of a Float
    std::vector<JValue> items;
    // A list rather than a map: input order is kept, and keys are already unique because
    // TreeBuilder::key refuses repeats.
    std::vector<std::pair<std::string, JValue>> members;
    std::size_t end = 0;  // offset just past the value in the input
};

// The first problem found while building the tree. The offset counts consumed characters and
// becomes a line and column only when the decoder reports it.
struct Failure {
    std::string what;
    std::size_t offset;
};

// Counts what the parser has consumed, so SAX events know where they are in the text.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    // A pointer, so that copies of the iterator made inside the parser all update the same
    // counter. The counter has to outlive them.
    std::size_t* consumed = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        *consumed = static_cast<std::size_t>(p - base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Only the position counts, so the parser can compare its moving iterator with the end
    // iterator.
    bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Receives the parser's events and assembles the tree. stack_ holds the arrays and objects still
// open, innermost last; a finished value goes into the top one, or becomes the root when none is
// open. A handler that returns false stops the parse, and failure_ then says why.
class TreeBuilder {
public:
    using json = nlohmann::json;
    explicit TreeBuilder(const std::size_t& consumed) : consumed_(consumed) {}

    bool null() { return leaf(JValue{}); }
    bool boolean(bool v) {
        JValue j;
        j.kind = JValue::Kind::Bool;
        j.u = v;
        return leaf(std::move(j));
    }
    bool number_integer(json::number_integer_t v) {
        JValue j;
        j.kind = JValue::Kind::Integer;
        j.i = v;
        return leaf(std::move(j));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JValue j;
        j.kind = JValue::Kind::Unsigned;
        j.u = v;
        return leaf(std::move(j));
    }
    bool number_float(json::number_float_t v, const json::string_t& literal) {
        JValue j;
        j.kind = JValue::Kind::Float;
        j.f = v;
        j.text = literal;
        return leaf(std::move(j));
    }
    bool string(json::string_t& v) {
        JValue j;
        j.kind = JValue::Kind::String;
        j.text = std::move(v);
        return leaf(std::move(j));
    }
    // The event interface requires this handler, though JSON text has no binary values.
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return open(JValue::Kind::Object); }
    bool key(json::string_t& k) {
        Frame& top = stack_.back();
        // The key set belongs to one open object, so {"a": {"a": 1}} passes while {"a": 1, "a": 2}
        // fails at the second key. The insert must copy k, as the next line moves it away.
        if (!top.keys.insert(k).second) return fail("duplicate key `" + k + "`");
        top.pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JValue::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // Keeps the parser's own position, which marks where its syntax error lies, instead of the
        // shared counter.
        failure_ = Failure{reader_message(ex.what()), position};
        return false;
    }

    std::optional<JValue>& root() { return root_; }
    const std::optional<Failure>& failure() const { return failure_; }

private:
    struct Frame {
        JValue value;
        std::string pending_key;
        std::unordered_set<std::string> keys;
    };

    // The reader's text without its exception id and its own position (we add ours).
    static std::string reader_message(std::string m) {
        if (m.starts_with("[json.exception.")) {
            auto close = m.find("] ");
            if (close != std::string::npos) m.erase(0, close + 2);
        }
        if (m.starts_with("parse error at line ")) {
            auto colon = m.find(": ");
            if (colon != std::string::npos) m.erase(0, colon + 2);
        }
        return m;
    }

    bool fail(std::string what) {
        failure_ = Failure{std::move(what), consumed_};
        return false;
    }

    bool open(JValue::Kind kind) {
        // Up to 128 containers may be open at once; the next one fails. This also bounds the
        // recursion when nested JValue objects are destroyed.
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        Frame f;
        f.value.kind = kind;
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The container leaves the stack before leaf() runs, so that it is attached to its parent
        // and not to itself. leaf() then records its end at the closing bracket.
        JValue done = std::move(stack_.back().value);
        stack_.pop_back();
        return leaf(std::move(done));
    }

    bool leaf(JValue v) {
        v.end = consumed_;
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.kind == JValue::Kind::Array) {
            top.value.items.push_back(std::move(v));
        } else {
            // key() has stored the name just before this value arrives, so a member is complete
            // only here. For a nested object the name waits in the parent's frame until the child
            // closes.
            top.value.members.emplace_back(std::move(top.pending_key), std::move(v));
        }
        return true;
    }

    const std::size_t& consumed_;
    std::vector<Frame> stack_;
    std::optional<JValue> root_;
    std::optional<Failure> failure_;
};

// Line and column (both from 1) of the character just before `offset`, the last one read.
std::string position_text(std::string_view text, std::size_t offset) {
    // Keeps the scan inside the text when the parser reports a position past the end of input.
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Turns the tree into a ScheduleFile and throws at the first mismatch. Fields are looked up by
// name, so their order does not matter and extra keys are ignored, except in an action, which must
// have exactly one key. The returned references point into the tree, which must stay alive during
// decoding.
class Decoder {
public:
    explicit Decoder(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw Error::snapshot_integrity("scheduled_actions.json parse error: " + what + " at " +
                                        position_text(text_, offset));
    }

    const JValue& object(const JValue& v, const std::string& what) const {
        if (v.kind != JValue::Kind::Object) fail("invalid type: " + kind_name(v) + ", expected " + what, v.end);
        return v;
    }

    const JValue& field(const JValue& obj, const char* key) const {
        for (const auto& [k, v] : obj.members) {
            if (k == key) return v;
        }
        // The error points at the end of the object, since only there is it certain that the field
        // is absent.
        fail(std::string("missing field `") + key + "`", obj.end);
    }

    std::uint64_t u64(const JValue& v, const char* key) const {
        switch (v.kind) {
            case JValue::Kind::Unsigned: return v.u;
            // The parser uses the signed kind for literals with a minus sign and the unsigned kind
            // for the rest, so this case is a negative literal.
            case JValue::Kind::Integer:
                fail("number out of range for `" + std::string(key) + "`: " + std::to_string(v.i) +
                         " is not an unsigned 64-bit integer",
                     v.end);
            case JValue::Kind::Float:
                // The parser turns integers beyond 64 bits into doubles. 20000000000000000000
                // therefore arrives as a Float with an all-digit literal and is reported as out of
                // range, while 1.5 falls through to the wrong-type message.
                if (is_integer_literal(v.text)) {
                    fail("number out of range for `" + std::string(key) + "`: " + v.text +
                             " is not an unsigned 64-bit integer",
                         v.end);
                }
                [[fallthrough]];
            default: fail("invalid type: " + kind_name(v) + ", expected an integer for `" + key + "`", v.end);
        }
    }

    // Up to 128 bits are accepted; anything above the 64-bit range reads as the epoch.
    std::uint64_t fire_time(const JValue& v, const char* key) const {
        // 18446744073709551616, one above the 64-bit maximum, arrives as a Float and returns 0
        // below. Negative literals and true fractions are left to u64, which rejects them.
        if (v.kind == JValue::Kind::Float && is_integer_literal(v.text) && v.text[0] != '-') {
            if (!fits_u128(v.text)) {
                fail("number out of range for `" + std::string(key) + "`: " + v.text +
                         " does not fit in 128 bits",
                     v.end);
            }
            return 0;
        }
        return u64(v, key);
    }

    float f32(const JValue& v, const char* key) const {
        switch (v.kind) {
            case JValue::Kind::Unsigned: return static_cast<float>(v.u);
            case JValue::Kind::Integer: return static_cast<float>(v.i);
            case JValue::Kind::Float: {
                float out = 0;
                const char* first = v.text.data();
                const char* last = first + v.text.size();
                // Parses the literal straight into a float, because going through the double would
                // round twice and could end on a neighbouring value.
                auto r = std::from_chars(first, last, out);
                if (r.ec == std::errc{} && r.ptr == last && std::isfinite(out)) return out;
                // Too small for a float rounds toward zero; too large has no float at all.
                if (std::fabs(v.f) < 1.0) return static_cast<float>(v.f);
                fail("number out of range for `" + std::string(key) + "`: " + v.text +
                         " is beyond the 32-bit float range",
                     v.end);
            }
            default: fail("invalid type: " + kind_name(v) + ", expected a number for `" + key + "`", v.end);
        }
    }

    ScheduleFile decode(const JValue& root) const {
        ScheduleFile out;
        const JValue& top = object(root, "a schedule object");
        out.next_id = u64(field(top, "next_id"), "next_id");
        const JValue& entries = field(top, "entries");
        if (entries.kind != JValue::Kind::Array) {
            fail("invalid type: " + kind_name(entries) + ", expected an array for `entries`", entries.end);
        }
        out.entries.reserve(entries.items.size());
        for (const JValue& item : entries.items) {
            const JValue& e = object(item, "an entry object");
            DiskEntry d;
            d.id = u64(field(e, "id"), "id");
            d.fires_at_unix_nanos = fire_time(field(e, "fires_at_unix_nanos"), "fires_at_unix_nanos");
            d.action = action(field(e, "action"));
            out.entries.push_back(std::move(d));
        }
        return out;
    }

private:
    ScheduledAction action(const JValue& v) const {
        const JValue& a = object(v, "an action object");
        // The single key names the kind of action and its value holds the arguments. An empty
        // object fails with "found 0 keys", and front() below relies on this check.
        if (a.members.size() != 1) {
            fail("invalid action: expected an object with exactly one variant key, found " +
                     std::to_string(a.members.size()) + " keys",
                 a.end);
        }
        const auto& [name, body] = a.members.front();
        if (name != "EvictDraft") fail("unknown variant `" + name + "`, expected `EvictDraft`", a.end);
        const JValue& b = object(body, "an EvictDraft object");
        EvictDraft ed;
        ed.owner = u64(field(b, "owner"), "owner");
        ed.threshold = f32(field(b, "threshold"), "threshold");
        return ed;
    }

    // True for an optional minus sign followed by digits only: "12" and "-12" pass, "-", "1.0" and
    // "1e3" do not.
    static bool is_integer_literal(const std::string& s) {
        std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
        }
        return true;
    }

    // Expects digits without a sign, which fire_time has checked before calling.
    static bool fits_u128(const std::string& digits) {
        unsigned __int128 v = 0;
        const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
        for (char c : digits) {
            const unsigned d = static_cast<unsigned>(c - '0');
            // Tests before multiplying, so v never wraps. On a scale of 255: with v = 25, digit 5
            // gives a limit of 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and is
            // refused.
            if (v > (max - d) / 10) return false;
            v = v * 10 + d;
        }
        return true;
    }

    static std::string kind_name(const JValue& v) {
        switch (v.kind) {
            case JValue::Kind::Null: return "null";
            case JValue::Kind::Bool: return v.u ? "boolean `true`" : "boolean `false`";
            case JValue::Kind::Integer: return "integer `" + std::to_string(v.i) + "`";
            case JValue::Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
            case JValue::Kind::Float: return "number `" + v.text + "`";
            case JValue::Kind::String: return "string";
            case JValue::Kind::Array: return "array";
            case JValue::Kind::Object: return "object";
        }
        return "value";
    }

    std::string_view text_;
};

// Exactly the four whitespace characters JSON allows; std::isspace would also accept vertical tab
// and form feed.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---------------------------------------------------------------------------------------------
// Writing. A JSON type whose floats are 32-bit makes the writer print the shortest text that
// reads back to the same float (15.0, 0.1) instead of the 64-bit widening (0.10000000149011612).
using OutJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

// Failed writes use the same error kind as failed reads, with a different text.
[[noreturn]] void serialize_error(const std::string& detail) {
    throw Error::snapshot_integrity("scheduled_actions.json serialize error: " + detail);
}

}  // namespace

ScheduleFile parse_schedule_file(std::string_view text) {
    std::size_t consumed = 0;
    TreeBuilder builder(consumed);
    CountingIterator first{text.data(), text.data(), &consumed};
    CountingIterator last{text.data() + text.size(), text.data(), &consumed};
    Decoder decoder(text);
    // Not strict: the parser stops right after the value and the trailing check below reports
    // what follows it with its position.
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false, false);
    // Checked before the root, so the specific message from the parser or the builder wins over
    // the general one below.
    if (builder.failure()) decoder.fail(builder.failure()->what, builder.failure()->offset);
    if (!builder.root()) decoder.fail("EOF while parsing a value", text.size());
    for (std::size_t i = consumed; i < text.size(); ++i) {
        // position_text describes the character before its offset, so i + 1 points at the
        // offending character itself.
        if (!json_space(text[i])) decoder.fail("trailing characters", i + 1);
    }
    return decoder.decode(*builder.root());
}

std::string serialize_schedule_file(const ScheduleFile& file) {
    OutJson entries = OutJson::array();
    // The ordered map writes keys in the order they are assigned here, so the layout of the file
    // follows these statements.
    for (const DiskEntry& e : file.entries) {
        const auto& ed = std::get<EvictDraft>(e.action);
        // The JSON writer prints NaN and infinity as null, which f32 would refuse on the next
        // load. Failing here keeps such a file from being written.
        if (!std::isfinite(ed.threshold)) {
            serialize_error("threshold of entry " + std::to_string(e.id) + " is not a finite number");
        }
        OutJson body = OutJson::object();
        body["owner"] = ed.owner;
        body["threshold"] = ed.threshold;
        OutJson action = OutJson::object();
        action["EvictDraft"] = std::move(body);
        OutJson entry = OutJson::object();
        entry["id"] = e.id;
        entry["fires_at_unix_nanos"] = e.fires_at_unix_nanos;
        entry["action"] = std::move(action);
        entries.push_back(std::move(entry));
    }
    OutJson top = OutJson::object();
    top["next_id"] = file.next_id;
    top["entries"] = std::move(entries);
    try {
        return top.dump(2);
    } catch (const nlohmann::json::exception& ex) {
        serialize_error(ex.what());
    }
}

Schedule load_schedule(const fs::path& engine_dir) {
    const fs::path path = engine_dir / kScheduleFileName;
    Schedule s;
    // A missing file is a normal start and yields the default schedule. A file that exists has to
    // parse, even if it is empty.
    if (!file_size_if_exists(path)) return s;
    File f = File::open(path, File::Mode::Read);
    std::vector<std::byte> bytes(f.size());
    f.read_exact_at(0, bytes);
    ScheduleFile file = parse_schedule_file(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Zero is not kept as a next id: a stored 0 is raised to 1, and other values are kept as they
    // are.
    s.next_id = file.next_id == 0 ? 1 : file.next_id;
    s.entries.reserve(file.entries.size());
    for (DiskEntry& d : file.entries) {
        s.entries.push_back({d.id, UnixInstant::from_unix_nanos(d.fires_at_unix_nanos), std::move(d.action)});
    }
    return s;
}

void persist_schedule(const fs::path& engine_dir, const Schedule& schedule) {
    ScheduleFile file;
    file.next_id = schedule.next_id;
    file.entries.reserve(schedule.entries.size());
    for (const ScheduleEntry& e : schedule.entries) {
        // Widened before the multiplication, which could wrap in 64 bits. 18446744073 whole
        // seconds still fit as nanoseconds; 18446744074 do not and are refused, since fire_time
        // would read such a number back as the epoch.
        const unsigned __int128 ns =
            static_cast<unsigned __int128>(e.fires_at.secs) * 1'000'000'000u + e.fires_at.nanos;
        if (ns > std::numeric_limits<std::uint64_t>::max()) {
            serialize_error("fire time of entry " + std::to_string(e.id) +
                            " is beyond 18446744073709551615 nanoseconds since the epoch");
        }
        file.entries.push_back({e.id, static_cast<std::uint64_t>(ns), e.action});
    }
    // The whole text is built before a file is opened, so an unwritable threshold or fire time
    // leaves the disk untouched.
    const std::string text = serialize_schedule_file(file);

    // Placed in the same directory as the target, so the rename stays within one directory.
    const fs::path tmp = engine_dir / (std::string(kScheduleFileName) + ".tmp");
    {
        File f = File::open(tmp, File::Mode::CreateTrunc);
        f.write_all(text.data(), text.size());
        // Synced before the rename so that a crash cannot leave an empty schedule file behind,
        // which would fail every later open.
        f.sync();
    }
    // Runs after the block above has destroyed the File object. A failure before this line leaves
    // the previous schedule file in place, with at most a temporary file beside it.
    rename_file(tmp, engine_dir / kScheduleFileName);
}

}  // namespace kvl
