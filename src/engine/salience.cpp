/*
 * Derives a salience from the values after a key's header, or hands back the given one when there
 * is nothing to measure.
 */
#include "engine/salience.hpp"

#include <cmath>

#include "retrieval/key_view.hpp"

namespace kvl {

float resolve_salience(SalienceMode mode, std::span<const float> key, float salience) {
    if (mode == SalienceMode::Given || key.size() <= ENCODING_HEADER_SIZE) return salience;
    std::span<const float> t = key.subspan(ENCODING_HEADER_SIZE);
    float s = 0.0f;
    if (mode == SalienceMode::L2) {
        float sum = 0.0f;
        for (float v : t) sum += v * v;
        // Divides by the count, not its root: values 3 and 4 give 5 / 2 = 2.5, which scales to 125
        // and is capped at 100.
        s = std::sqrt(sum) / static_cast<float>(t.size());
    } else {
        for (float v : t) {
            float a = std::fabs(v);
            if (a > s) s = a;  // NaN compares false and is skipped
        }
    }
    float scaled = s * SALIENCE_SCALE;
    return scaled > SALIENCE_CAP ? SALIENCE_CAP : scaled;
}

}  // namespace kvl
