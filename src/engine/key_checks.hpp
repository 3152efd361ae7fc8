// Checks of the keys and queries a caller hands in, for the binding to refuse before anything is
// touched. Each says why the argument cannot be taken, or nothing; the texts name values by
// index and leave naming the argument to the caller. Pure; no allocation beyond the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvl {

// A key the engine stores (a pack's retrieval key, a view key, a cell's key). Every value must be
// finite: keys are kept in 4-bit groups of 32 floats, where an infinity reads back as a group of
// NaN and a NaN as 0. And the key must read back from storage as the same kind of key with the
// same dim: its 64-float header shares two such groups with whatever its other slots hold, so a
// large value there (a token count at index 32, say) rounds the dim, or the sentinel, to another
// number. Such a key would parse as another key, or none, once read back (after a reopen; and
// import_pack refuses it in an engine of the original dim), so its pack could not be found or
// moved.
std::optional<std::string> stored_key_problem(std::span<const float> key);

// A query key (not stored): every value finite. A NaN or an infinity would make every score NaN
// or infinite, and the ranking meaningless.
std::optional<std::string> query_problem(std::span<const float> query);

// A token matrix of `rows` x `cols` floats, row-major. Every value finite; with `stored` (the
// engine builds a key from it and stores it) also at least one row and one column, the engine's
// "empty or malformed token matrix" text otherwise, and a dim the key's header can hold.
std::optional<std::string> token_matrix_problem(std::span<const float> tokens, std::uint64_t rows,
                                                std::uint64_t cols, bool stored);

}  // namespace kvl
