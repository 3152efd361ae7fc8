/*
 * Builds a JsonValue tree from the parser's SAX events and records with each value how far the
 * text had been read. The iterator handed to the parser writes its progress into a counter that
 * the builder reads at each event. Open containers wait on a stack, and a finished value moves
 * into the container above it or becomes the root. A handler that returns false stops the parser,
 * leaving a failure whose offset json_position_text can turn into a line and column.
 */
#include "lifecycle/json_tree.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/escape.hpp"

namespace kvl {

namespace {

// Bounds the stack of open containers: the 128th nested one still opens, the 129th fails.
constexpr std::size_t kMaxDepth = 128;

// Counts what the parser has consumed, so SAX events know where they are in the text.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    // Points outside the iterator because the parser works on its own copies, and progress made by
    // a copy must reach the builder.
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
    // Only the position counts, so the end iterator needs nothing but its p to stop the parser.
    bool operator==(const CountingIterator& o) const { return p == o.p; }
};

class TreeBuilder {
public:
    using json = nlohmann::json;
    // Keeps a reference, not a value, so each event sees the current count. The counter must
    // outlive the builder.
    explicit TreeBuilder(const std::size_t& consumed) : consumed_(consumed) {}

    bool null() { return leaf(JsonValue{}); }
    bool boolean(bool v) {
        JsonValue j;
        j.kind = JsonValue::Kind::Bool;
        // A Bool lives in u as 0 or 1; json_kind_name reads it back from there.
        j.u = v;
        return leaf(std::move(j));
    }
    // The parser sends negative integers here and the others to number_unsigned, so -5 becomes
    // Integer and 5 becomes Unsigned. A decoder that accepts integers has to look at both kinds.
    bool number_integer(json::number_integer_t v) {
        JsonValue j;
        j.kind = JsonValue::Kind::Integer;
        j.i = v;
        return leaf(std::move(j));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonValue j;
        j.kind = JsonValue::Kind::Unsigned;
        j.u = v;
        return leaf(std::move(j));
    }
    bool number_float(json::number_float_t v, const json::string_t& literal) {
        JsonValue j;
        j.kind = JsonValue::Kind::Float;
        j.f = v;
        // Keeps the spelling of the input, so a message can show `1.50` where the double would
        // print differently.
        j.text = literal;
        return leaf(std::move(j));
    }
    bool string(json::string_t& v) {
        JsonValue j;
        j.kind = JsonValue::Kind::String;
        j.text = std::move(v);
        return leaf(std::move(j));
    }
    // JSON text has no binary values, but the SAX interface requires the handler.
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
    bool key(json::string_t& k) {
        // Keys arrive only inside an object, so the stack is not empty here.
        Frame& top = stack_.back();
        // The set takes its own copy of the key, which leaves k free to be moved into pending_key
        // afterwards.
        if (!top.keys.insert(k).second) return fail("duplicate key `" + k + "`");
        top.pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The reader quotes the bytes it last read, which may be anything the file holds.
        failure_ = JsonFailure{escape_bytes(reader_message(ex.what())), position};
        return false;
    }

    std::optional<JsonValue>& root() { return root_; }
    const std::optional<JsonFailure>& failure() const { return failure_; }

private:
    // A container still being filled. Each frame has its own pending_key, because a value may
    // itself be a container: in {"a":{"b":1}} the outer frame holds "a" until the inner object
    // closes.
    struct Frame {
        JsonValue value;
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

    // Returns false so that a handler can pass the result straight on and stop the parser.
    bool fail(std::string what) {
        failure_ = JsonFailure{std::move(what), consumed_};
        return false;
    }

    bool open(JsonValue::Kind kind) {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        Frame f;
        f.value.kind = kind;
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The value is moved out before the pop destroys its frame; only then is the parent on
        // top, where leaf() attaches it.
        JsonValue done = std::move(stack_.back().value);
        stack_.pop_back();
        return leaf(std::move(done));
    }

    // Takes finished containers as well as scalars. With no container open, the value is the root.
    bool leaf(JsonValue v) {
        v.end = consumed_;
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.kind == JsonValue::Kind::Array) {
            top.value.items.push_back(std::move(v));
        } else {
            top.value.members.emplace_back(std::move(top.pending_key), std::move(v));
        }
        return true;
    }

    const std::size_t& consumed_;
    std::vector<Frame> stack_;
    std::optional<JsonValue> root_;
    std::optional<JsonFailure> failure_;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonParse parse_json_tree(std::string_view text) {
    // Declared first because the builder and both iterators refer to it.
    std::size_t consumed = 0;
    TreeBuilder builder(consumed);
    CountingIterator first{text.data(), text.data(), &consumed};
    CountingIterator last{text.data() + text.size(), text.data(), &consumed};
    // Not strict: the parser stops right after the value and the trailing check below reports
    // what follows it with its position.
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false, false);
    JsonParse out;
    if (builder.failure()) {
        out.failure = *builder.failure();
        return out;
    }
    if (!builder.root()) {
        out.failure = JsonFailure{"EOF while parsing a value", text.size()};
        return out;
    }
    for (std::size_t i = consumed; i < text.size(); ++i) {
        if (!json_space(text[i])) {
            // The offset points past the offending character, since json_position_text names the
            // one before it. For "{} x" the x is at index 3, so offset 4 gives column 4.
            out.failure = JsonFailure{"trailing characters", i + 1};
            return out;
        }
    }
    out.root = std::move(*builder.root());
    return out;
}

std::string json_position_text(std::string_view text, std::size_t offset) {
    // An offset beyond the text is treated as its end, which keeps the loop inside the text.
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

std::string json_kind_name(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return v.u ? "boolean `true`" : "boolean `false`";
        case JsonValue::Kind::Integer: return "integer `" + std::to_string(v.i) + "`";
        case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
        case JsonValue::Kind::Float: return "number `" + v.text + "`";
        case JsonValue::Kind::String: return "string";
        case JsonValue::Kind::Array: return "array";
        case JsonValue::Kind::Object: return "object";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "value";
}

}  // namespace kvl
