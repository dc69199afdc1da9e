#include "base/box.h"

#include <cmath>

namespace quillet {

double round4(double value) {
  // std::round takes halves away from zero, unlike the current rounding mode.
  return std::round(value * 10000.0) / 10000.0;
}

std::array<double, 4> box(const NormalizedRect& rect) {
  double minX = rect.x, minY = rect.y, width = rect.width, height = rect.height;
  if (width < 0) {
    minX += width;
    width = -width;
  }
  if (height < 0) {
    minY += height;
    height = -height;
  }
  return {round4(minX), round4(minY), round4(width), round4(height)};
}

}  // namespace quillet
