// Positions as the vision services report them: normalised to the image, 0 to 1, with the origin
// at the lower-left corner. Shared by the service interfaces and by `box`, which turns them into
// output coordinates.
#pragma once

namespace quillet {

struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;  // origin lower-left, width/height non-negative
};

struct NormalizedPoint {
  double x = 0, y = 0;
};

}  // namespace quillet
