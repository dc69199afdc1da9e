// The program's scaling of matte planes (OpenCV): area averages when shrinking, linear
// interpolation when enlarging, and sizes it cannot scale refused with its own sentence.
#include "backends/pixels/plane_scaling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/vision_helper_error.h"

namespace quillet {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PlaneScaling, AveragesWhenShrinkingAndInterpolatesWhenEnlarging) {
  const OpenCvPlaneScaler scaler;
  // Each new pixel of a 4 x 2 plane halved is the mean of its 2 x 2 block.
  EXPECT_EQ(scaler.scale(Bytes{0, 100, 200, 60, 20, 40, 60, 80}, 4, 2, 2, 1), (Bytes{40, 100}));
  // Pixel centres of 2 pixels doubled lie a quarter and three quarters between the old ones;
  // the outer ones take the edge.
  EXPECT_EQ(scaler.scale(Bytes{0, 200}, 2, 1, 4, 1), (Bytes{0, 50, 150, 200}));
  EXPECT_EQ(scaler.scale(Bytes{7, 7, 7, 7, 7, 7}, 3, 2, 8, 8), Bytes(64, 7));
  EXPECT_EQ(scaler.scale(Bytes{9}, 1, 1, 1, 1), Bytes{9});
}

TEST(PlaneScaling, RefusesSizesItCannotScale) {
  const OpenCvPlaneScaler scaler;
  struct Case {
    const char* what;
    Bytes plane;
    std::int64_t width, height, toWidth, toHeight;
  };
  const Case cases[] = {
      {"no width", {}, 0, 2, 2, 2},
      {"no target height", Bytes(4, 1), 2, 2, 2, 0},
      {"a plane shorter than its size", Bytes(3, 1), 2, 2, 1, 1},
      {"a plane longer than its size", Bytes(5, 1), 2, 2, 1, 1},
      {"a target beyond the library's sizes", Bytes(4, 1), 2, 2, std::int64_t{1} << 32, 1},
      {"a target of more pixels than an int counts", Bytes(4, 1), 2, 2, 1 << 16, 1 << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      scaler.scale(c.plane, c.width, c.height, c.toWidth, c.toHeight);
      ADD_FAILURE() << "scaled";
    } catch (const VisionHelperError& error) {
      EXPECT_EQ(std::string(error.what()), "A matte cannot be scaled to that size.");
    }
  }
}

}  // namespace
}  // namespace quillet
