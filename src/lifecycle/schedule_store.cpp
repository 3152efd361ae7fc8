/*
 * Moves the schedule between the engine's memory and its JSON side file, with ScheduleFile as the
 * plain form in between. Loading reads the whole file, builds a JsonValue tree, lets Decoder check
 * it against the schema, and splits each nanosecond count into seconds and nanoseconds. Persisting
 * runs the same path backwards and replaces the file last. Parse and schema failures leave through
 * Decoder::fail, which adds the position; failures while writing the text leave through
 * serialize_error.
 */
#include "lifecycle/schedule_store.hpp"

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
#include "lifecycle/json_tree.hpp"

namespace kvl {

namespace {

// Reading: the tree of json_tree, checked against the file's schema with positions.

class Decoder {
public:
    // Keeps only a view, so the text must outlive the decoder, and it must be the text the tree
    // was parsed from, since offsets are looked up in it.
    explicit Decoder(std::string_view text) : text_(text) {}

    // Must throw: json_field runs into __builtin_unreachable if its fail callback ever returns.
    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw Error::snapshot_integrity("scheduled_actions.json parse error: " + what + " at " +
                                        json_position_text(text_, offset));
    }

    const JsonValue& object(const JsonValue& v, const std::string& what) const {
        return json_object(v, what, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }

    // The result refers into the tree, so it is valid only as long as the parsed root is.
    const JsonValue& field(const JsonValue& obj, const char* key) const {
        return json_field(obj, key, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }

    std::uint64_t u64(const JsonValue& v, const char* key) const {
        switch (v.kind) {
            case JsonValue::Kind::Unsigned: return v.u;
            // nlohmann reports a signed integer only for a literal with a minus sign, so -5 ends
            // here as out of range and not as a wrong type.
            case JsonValue::Kind::Integer:
                fail("number out of range for `" + std::string(key) + "`: " + std::to_string(v.i) +
                         " is not an unsigned 64-bit integer",
                     v.end);
            case JsonValue::Kind::Float:
                // An integer literal too large for 64 bits arrives as a Float. Its text tells the
                // cases apart: 18446744073709551616 is a range error, while 5.0 falls through to
                // the type error.
                if (is_integer_literal(v.text)) {
                    fail("number out of range for `" + std::string(key) + "`: " + v.text +
                             " is not an unsigned 64-bit integer",
                         v.end);
                }
                [[fallthrough]];
            default: fail("invalid type: " + json_kind_name(v) + ", expected an integer for `" + key + "`", v.end);
        }
    }

    // Up to 128 bits are accepted; anything above the 64-bit range reads as the epoch.
    std::uint64_t fire_time(const JsonValue& v, const char* key) const {
        // 18446744073709551616, one past the 64-bit range, is returned as 0. Negative and
        // fractional literals go on to u64, which words their errors.
        if (v.kind == JsonValue::Kind::Float && is_integer_literal(v.text) && v.text[0] != '-') {
            if (!fits_u128(v.text)) {
                fail("number out of range for `" + std::string(key) + "`: " + v.text +
                         " does not fit in 128 bits",
                     v.end);
            }
            return 0;
        }
        return u64(v, key);
    }

    float f32(const JsonValue& v, const char* key) const {
        switch (v.kind) {
            case JsonValue::Kind::Unsigned: return static_cast<float>(v.u);
            case JsonValue::Kind::Integer: return static_cast<float>(v.i);
            case JsonValue::Kind::Float: {
                // Converts from the literal text and not from the double in v.f, because rounding
                // twice can land on a neighbouring float.
                float out = 0;
                const char* first = v.text.data();
                const char* last = first + v.text.size();
                // from_chars gives the same range error for too large and too small, so the double
                // decides next: 1e-50 becomes 0, 1e39 fails.
                auto r = std::from_chars(first, last, out);
                if (r.ec == std::errc{} && r.ptr == last && std::isfinite(out)) return out;
                // Too small for a float rounds toward zero; too large has no float at all.
                if (std::fabs(v.f) < 1.0) return static_cast<float>(v.f);
                fail("number out of range for `" + std::string(key) + "`: " + v.text +
                         " is beyond the 32-bit float range",
                     v.end);
            }
            default: fail("invalid type: " + json_kind_name(v) + ", expected a number for `" + key + "`", v.end);
        }
    }

    // Fields are looked up by name, so their order in the file does not matter; the order of the
    // lookups here decides which of several errors is reported.
    ScheduleFile decode(const JsonValue& root) const {
        ScheduleFile out;
        const JsonValue& top = object(root, "a schedule object");
        out.next_id = u64(field(top, "next_id"), "next_id");
        const JsonValue& entries = field(top, "entries");
        if (entries.kind != JsonValue::Kind::Array) {
            fail("invalid type: " + json_kind_name(entries) + ", expected an array for `entries`", entries.end);
        }
        out.entries.reserve(entries.items.size());
        for (const JsonValue& item : entries.items) {
            const JsonValue& e = object(item, "an entry object");
            DiskEntry d;
            d.id = u64(field(e, "id"), "id");
            d.fires_at_unix_nanos = fire_time(field(e, "fires_at_unix_nanos"), "fires_at_unix_nanos");
            d.action = action(field(e, "action"));
            out.entries.push_back(std::move(d));
        }
        return out;
    }

private:
    ScheduledAction action(const JsonValue& v) const {
        const JsonValue& a = object(v, "an action object");
        // Has to come before front(), which needs a member: `{}` is reported as 0 keys.
        if (a.members.size() != 1) {
            fail("invalid action: expected an object with exactly one variant key, found " +
                     std::to_string(a.members.size()) + " keys",
                 a.end);
        }
        const auto& [name, body] = a.members.front();
        // Members carry no offset for their key, so the position given is the end of the action
        // object.
        if (name != "EvictDraft") fail("unknown variant `" + name + "`, expected `EvictDraft`", a.end);
        const JsonValue& b = object(body, "an EvictDraft object");
        EvictDraft ed;
        ed.owner = u64(field(b, "owner"), "owner");
        ed.threshold = f32(field(b, "threshold"), "threshold");
        return ed;
    }

    // Accepts an optional minus and at least one digit: "-12" passes; "-", "1.0" and "1e5" do not.
    static bool is_integer_literal(const std::string& s) {
        std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
        }
        return true;
    }

    static bool fits_u128(const std::string& digits) {
        unsigned __int128 v = 0;
        const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
        for (char c : digits) {
            const unsigned d = static_cast<unsigned>(c - '0');
            // Tests before multiplying, since the product would wrap silently. With a maximum of
            // 255, v = 25 and d = 6 give (255 - 6) / 10 = 24, and 25 > 24 rejects 256. The input
            // must hold digits only, because d is taken unchecked.
            if (v > (max - d) / 10) return false;
            v = v * 10 + d;
        }
        return true;
    }


    std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// Writing. A JSON type whose floats are 32-bit makes the writer print the shortest text that
// reads back to the same float (15.0, 0.1) instead of the 64-bit widening (0.10000000149011612).
using OutJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

[[noreturn]] void serialize_error(const std::string& detail) {
    throw Error::snapshot_integrity("scheduled_actions.json serialize error: " + detail);
}

}  // namespace

ScheduleFile parse_schedule_file(std::string_view text) {
    Decoder decoder(text);
    JsonParse parsed = parse_json_tree(text);
    // Syntax errors take the same route as schema errors and so get the same wording and position.
    // It must precede the use of root, which is unset after a failure.
    if (parsed.failure) decoder.fail(parsed.failure->what, parsed.failure->offset);
    return decoder.decode(*parsed.root);
}

std::string serialize_schedule_file(const ScheduleFile& file) {
    // The ordered map keeps insertion order, so the order of the assignments below is the key
    // order in the file.
    OutJson entries = OutJson::array();
    for (const DiskEntry& e : file.entries) {
        // std::get throws for any other alternative, so a second action kind needs its own branch
        // here and in Decoder::action.
        const auto& ed = std::get<EvictDraft>(e.action);
        // nlohmann would write NaN or infinity as null, which f32 rejects at the next load;
        // refusing it here keeps the file readable.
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

Schedule load_schedule(Env& env, const fs::path& engine_dir) {
    const fs::path path = engine_dir / kScheduleFileName;
    Schedule s;
    // Only a missing file gives the default schedule; one that exists is parsed, and an error in
    // it is thrown to the caller.
    if (!file_size_if_exists(env, path)) return s;
    File f = File::open(env, path, File::Mode::Read);
    std::vector<std::byte> bytes(f.size());
    f.read_exact_at(0, bytes);
    ScheduleFile file = parse_schedule_file(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    s.next_id = file.next_id == 0 ? 1 : file.next_id;
    s.entries.reserve(file.entries.size());
    for (DiskEntry& d : file.entries) {
        // A count of 1500000000 becomes 1 second and 500000000 nanoseconds. File order is kept as
        // the entry order.
        s.entries.push_back({d.id, UnixInstant::from_unix_nanos(d.fires_at_unix_nanos), std::move(d.action)});
    }
    return s;
}

void persist_schedule(Env& env, const fs::path& engine_dir, const Schedule& schedule) {
    ScheduleFile file;
    file.next_id = schedule.next_id;
    file.entries.reserve(schedule.entries.size());
    for (const ScheduleEntry& e : schedule.entries) {
        // 128 bits keep the product from wrapping before the check. 18446744073 seconds with
        // 709551615 nanoseconds is the last instant that fits; one nanosecond more is refused.
        const unsigned __int128 ns =
            static_cast<unsigned __int128>(e.fires_at.secs) * 1'000'000'000u + e.fires_at.nanos;
        if (ns > std::numeric_limits<std::uint64_t>::max()) {
            serialize_error("fire time of entry " + std::to_string(e.id) +
                            " is beyond 18446744073709551615 nanoseconds since the epoch");
        }
        file.entries.push_back({e.id, static_cast<std::uint64_t>(ns), e.action});
    }
    // The text is complete before replace_file starts, so a serialize error leaves the existing
    // file untouched.
    replace_file(env, engine_dir / kScheduleFileName, serialize_schedule_file(file));
}

}  // namespace kvl
