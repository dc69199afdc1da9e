// Matte planes scaled with OpenCV: area averaging to shrink, bilinear to enlarge.
#pragma once

#include "platform/plane_scaling.h"

namespace quillet {

class OpenCvPlaneScaler final : public PlaneScaler {
 public:
  // Throws "A matte cannot be scaled to that size." for sizes below 1, beyond OpenCV's int
  // sizes, or a plane that does not hold width * height bytes, and "A matte could not be
  // scaled." when OpenCV fails.
  std::vector<std::uint8_t> scale(std::span<const std::uint8_t> plane, std::int64_t width,
                                  std::int64_t height, std::int64_t toWidth,
                                  std::int64_t toHeight) const override;
};

}  // namespace quillet
