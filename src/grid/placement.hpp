// The square that level_set's window and optf's flow box both cover, placed
// once for both: centred on the circle, with half side radius + 15 pixels.
#pragma once

#include <cmath>

namespace qelto {

constexpr float placement_margin = 15.0f;

// The square's first row and column and its span (last minus first), before
// truncation. Single precision throughout, as it has always been placed.
struct SquarePlacement {
    float top;
    float left;
    float span;
};

inline SquarePlacement place_square(float radius, int center_row, int center_col) {
    return {(static_cast<float>(center_row) - radius) - placement_margin,
            (static_cast<float>(center_col) - radius) - placement_margin,
            (radius + placement_margin) + (radius + placement_margin)};
}

// The whole part of a single-precision value as an int, if it has one that
// fits; NaN and infinities have none.
inline bool truncate_fits(float value, int& out) {
    const double whole = std::trunc(static_cast<double>(value));
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return false;
    out = static_cast<int>(whole);
    return true;
}

}  // namespace qelto
