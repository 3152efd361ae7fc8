// Salience modes of a pack write: how the effective salience that sets a pack's importance at
// write time is found. The caller gives a salience and a mode; the engine resolves the two
// against the pack's encoded retrieval key, so that a token-matrix write builds its key once.
#pragma once

#include <span>

namespace kvl {

enum class SalienceMode {
    Given,  // keep the caller's salience ("none", "explicit" or no mode)
    L2,     // the L2 norm of the key's token values over their count, scaled
    Max,    // the largest magnitude among the key's token values, scaled
};

// A derived salience is the measure times SALIENCE_SCALE, capped at SALIENCE_CAP.
inline constexpr float SALIENCE_SCALE = 50.0f;
inline constexpr float SALIENCE_CAP = 100.0f;

// The effective salience for `key`, an encoded key whose token part (after its header) is
// measured. Keys no longer than the header keep the given salience. NaN token values are
// skipped by Max and pass through L2 (a NaN salience counts as 0 at write time).
float resolve_salience(SalienceMode mode, std::span<const float> key, float salience);

}  // namespace kvl
