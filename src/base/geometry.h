// Positions as the vision services report them and the results give them: normalised to the
// image, 0 to 1, with the origin at the upper-left corner and y downwards. Shared by the service
// interfaces and by `box`, which turns a rectangle into output coordinates.
#pragma once

namespace quillet {

struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;  // (x, y) the upper-left corner
};

struct NormalizedPoint {
  double x = 0, y = 0;
};

}  // namespace quillet
