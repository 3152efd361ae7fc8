// A JSON reader for the engine's small side files (`scheduled_actions.json`, a snapshot's
// `manifest.json`). nlohmann's SAX events build a small tree that remembers where each value
// ended, so that duplicate keys (which its DOM would silently merge) and schema errors found by
// the caller can be reported with a line and column like the reader's own syntax errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvl {

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string text;  // string contents, or the literal text of a Float
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // in text order, keys unique
    std::size_t end = 0;  // offset just past the value in the input
};

// A named struct rather than std::pair: a pair of the still incomplete JsonValue inside JsonValue
// itself is refused by clang with libstdc++.
struct JsonMember {
    JsonMember(std::string k, JsonValue v) : first(std::move(k)), second(std::move(v)) {}
    std::string first;
    JsonValue second;
};

struct JsonFailure {
    std::string what;    // the reader's message without its own position
    std::size_t offset;  // where it stopped; see json_position_text
};

// Exactly one of root and failure is set.
struct JsonParse {
    std::optional<JsonValue> root;
    std::optional<JsonFailure> failure;
};

// Parses one JSON value followed by nothing but whitespace. Syntax errors, a key given twice in
// one object ("duplicate key `k`"), nesting deeper than 128 levels and trailing characters are
// failures.
JsonParse parse_json_tree(std::string_view text);

// "line {l} column {c}" (both from 1) of the character just before `offset`, the last one read.
std::string json_position_text(std::string_view text, std::size_t offset);

// How a value is named in "invalid type" messages: "integer `5`", "string", "object", ...
std::string json_kind_name(const JsonValue& v);

// Schema helpers shared by the side-file decoders. `fail(what, offset)` reports a schema error
// and must not return (each decoder words and classifies its own failures).
template <typename Fail>
const JsonValue& json_object(const JsonValue& v, const std::string& what, Fail&& fail) {
    if (v.kind != JsonValue::Kind::Object) fail("invalid type: " + json_kind_name(v) + ", expected " + what, v.end);
    return v;
}

template <typename Fail>
const JsonValue& json_field(const JsonValue& obj, const char* key, Fail&& fail) {
    for (const auto& [k, v] : obj.members) {
        if (k == key) return v;
    }
    fail(std::string("missing field `") + key + "`", obj.end);
    __builtin_unreachable();
}

}  // namespace kvl
