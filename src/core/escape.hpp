// Escaping of outside bytes for error texts. File contents, archive member names and paths are
// whatever bytes the disk holds; an error text that quotes them must still be readable text
// (and decode as UTF-8 on the Python side), so every byte that is not part of a printable
// character is written as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace kvl {

// Printable ASCII and well-formed UTF-8 sequences of printable characters are kept; control
// characters, DEL and every byte of a malformed, overlong or surrogate sequence become \xNN.
// A backslash is kept as it is, so escaping an escaped text again changes nothing.
std::string escape_bytes(std::string_view bytes);

// Only what is not well-formed UTF-8 becomes \xNN; control characters stay. Every error text
// passes through this, so that what() is always valid UTF-8 whatever a caller put into it.
std::string escape_invalid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at bytes[0] (1..4), or 0 when it is not one
// (truncated, overlong, a surrogate, above U+10FFFF, or a stray continuation byte).
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace kvl
