// Output coordinates of the landmarks and text results: four-decimal rounding and `box`, which
// turns a service rectangle into [x, y, width, height]. Shared by the landmark detector and text
// recognition.
#pragma once

#include <array>

#include "base/geometry.h"

namespace quillet {

// Rounds to four decimals in 64-bit floating point: value × 10000, nearest integer with halves
// away from zero (2.5 → 3, −2.5 → −3), ÷ 10000. Non-finite values pass through unchanged.
double round4(double value);

// [minX, minY, width, height] of the rectangle in its standard form (a negative width or height
// is turned positive first), each four-decimal rounded. Nothing is clamped to the frame.
std::array<double, 4> box(const NormalizedRect& rect);

}  // namespace quillet
