/*
 * Works in two layers: find_chunk_boundary turns the caller's input into a parsed strategy and a
 * checked position, or an error result, and chunk_boundary_at then runs one of three rules on the
 * text before that position. The rules fall through from paragraph to sentence to whitespace, and
 * the last can always answer with the full length it was given. They search raw bytes without
 * decoding, since in valid UTF-8 a whole character never matches inside another one.
 */
#include "engine/chunk_boundary.hpp"

#include <algorithm>
#include <cstdio>

namespace kvl {

namespace {

// Sentence terminators as UTF-8 bytes: ASCII . ! ? and the full-width 。(U+3002) ！(U+FF01)
// ？(U+FF1F).
constexpr std::string_view kTerminators[] = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"};

// Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them alone: 0xA9 gives
// 0x80, while 'a' (0x61) gives 0x40.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t whitespace_rule(std::string_view head) {
    std::size_t at = head.rfind(' ');
    // A space at offset 0 would give an empty chunk, so it does not count.
    return at != std::string_view::npos && at > 0 ? at : head.size();
}

std::size_t sentence_rule(std::string_view head) {
    std::optional<std::size_t> best;
    for (std::string_view t : kTerminators) {
        std::size_t at = head.rfind(t);
        // Ends are compared, not starts, so a three-byte mark stays whole in its chunk: the "." at
        // 2 in "Hi. Yes" gives 3.
        if (at != std::string_view::npos) best = std::max(best.value_or(0), at + t.size());
    }
    return best ? *best : whitespace_rule(head);
}

std::size_t paragraph_rule(std::string_view head) {
    for (std::string_view blank : {std::string_view("\n\n"), std::string_view("\r\n\r\n")}) {
        std::size_t at = head.rfind(blank);
        if (at != std::string_view::npos && at > 0) return at;
    }
    std::size_t s = sentence_rule(head);
    // A sentence ending exactly at the limit does not count here: "One two." gives 8, its full
    // length, so the split moves to the space at 3.
    return s < head.size() ? s : whitespace_rule(head);
}

}  // namespace

std::optional<BoundaryStrategy> parse_boundary_strategy(std::string_view name) {
    if (name == "whitespace") return BoundaryStrategy::Whitespace;
    if (name == "sentence") return BoundaryStrategy::Sentence;
    if (name == "paragraph") return BoundaryStrategy::Paragraph;
    return std::nullopt;
}

std::string quote_escaped(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned code = 0;
        bool control = false;
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\0') out += "\\0";
        else if (c < 0x20 || c == 0x7F) control = true, code = c;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // The C1 controls U+0080..U+009F, two bytes in UTF-8.
            control = true, code = static_cast<unsigned char>(s[i + 1]);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
        if (control) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", code);
            out += buf;
        }
    }
    out += '"';
    return out;
}

std::size_t chunk_boundary_at(std::string_view text, std::size_t pos, BoundaryStrategy strategy) {
    if (pos == 0) return 0;
    std::string_view head = text.substr(0, pos);
    switch (strategy) {
        case BoundaryStrategy::Whitespace: return whitespace_rule(head);
        case BoundaryStrategy::Sentence: return sentence_rule(head);
        case BoundaryStrategy::Paragraph: return paragraph_rule(head);
    }
    return pos;
}

ChunkBoundaryResult find_chunk_boundary(std::string_view text, std::uint64_t max_pos, std::string_view strategy) {
    ChunkBoundaryResult r;
    auto parsed = parse_boundary_strategy(strategy);
    if (!parsed) {
        r.status = ChunkBoundaryResult::Status::UnknownStrategy;
        r.error = "unknown boundary strategy " + quote_escaped(strategy) +
                  "; expected one of \"whitespace\", \"sentence\", \"paragraph\"";
        return r;
    }
    // A max_pos at or past the end clamps to the end, which is always a character boundary.
    if (max_pos < text.size() && is_continuation_byte(text[max_pos])) {
        r.status = ChunkBoundaryResult::Status::InsideCharacter;
        r.error = "max_pos " + std::to_string(max_pos) +
                  " falls inside a multi-byte UTF-8 character; choose a byte offset on a character boundary";
        return r;
    }
    // The minimum is taken in 64 bits before narrowing, so a huge max_pos cannot wrap to a small
    // offset where size_t is narrower.
    auto pos = static_cast<std::size_t>(std::min<std::uint64_t>(max_pos, text.size()));
    r.offset = chunk_boundary_at(text, pos, *parsed);
    return r;
}

}  // namespace kvl
