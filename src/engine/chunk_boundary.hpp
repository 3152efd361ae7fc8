// Natural split points in UTF-8 text, for callers that cut prompts into chunks: the offset at or
// before a byte position where a chunk should end, preferring a blank line, then the end of a
// sentence, then a space. Stateless; safe from any thread.
//
// Strategies (names are case-sensitive):
//   "whitespace"  split before the last ASCII space (0x20) that is not at offset 0; else at pos
//   "sentence"    split just after the last terminator . ! ? 。 ！ ？; else as "whitespace"
//   "paragraph"   split before the last "\n\n" (else "\r\n\r\n") that is not at offset 0;
//                 else the sentence split if it lies before pos; else as "whitespace"
// where pos = min(max_pos, text length) and every search looks only at text[0, pos).
//
// Refusals, for the Python binding: each ChunkBoundaryResult that is not ok() is raised as
// ValueError whose text is message(), exactly:
//   UnknownStrategy  unknown boundary strategy "{strategy}"; expected one of "whitespace",
//                    "sentence", "paragraph"      (the strategy quoted, with escapes)
//   InsideCharacter  max_pos {max_pos} falls inside a multi-byte UTF-8 character; choose a byte
//                    offset on a character boundary
// A max_pos inside a character is refused rather than moved, because the caller slices its text
// at the offsets it gets back and no offset that splits a character can be given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvl {

enum class BoundaryStrategy : std::uint8_t { Whitespace, Sentence, Paragraph };

// The strategy named `name`, or none for any other string.
std::optional<BoundaryStrategy> parse_boundary_strategy(std::string_view name);

struct ChunkBoundaryResult {
    enum class Status : std::uint8_t { Ok, UnknownStrategy, InsideCharacter };

    Status status = Status::Ok;
    std::uint64_t offset = 0;  // the split point when ok(): at most min(max_pos, text length)
    std::string error;         // the ValueError text when not ok()

    bool ok() const { return status == Status::Ok; }
    const std::string& message() const { return error; }
};

// The split point of `text` (UTF-8) at or before byte `max_pos` under the named strategy. The
// strategy is checked before anything else.
ChunkBoundaryResult find_chunk_boundary(std::string_view text, std::uint64_t max_pos, std::string_view strategy);

// The algorithm itself, for callers with a parsed strategy: `pos` must be at most text.size()
// and on a character boundary (find_chunk_boundary above checks both).
std::size_t chunk_boundary_at(std::string_view text, std::size_t pos, BoundaryStrategy strategy);

// `s` in double quotes with backslash escapes for quotes, backslashes and control characters
// (\t \r \n \0 by name, the rest as \u{hex}), as the unknown-strategy message shows it.
std::string quote_escaped(std::string_view s);

}  // namespace kvl
