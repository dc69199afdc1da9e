// Scaling an 8-bit plane (an alpha matte) to another size. The matte job keeps every plane of a
// matte at one size, while the segmentation gives mattes at the size of each frame, and a stream
// may change its frame size midway. An interface so the logic needs no image library; the
// program's is OpenCV's (backends/pixels/plane_scaling.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

class PlaneScaler {
 public:
  virtual ~PlaneScaler() = default;
  // plane holds width * height bytes, rows from the top; the result holds toWidth * toHeight
  // bytes of the same picture, averaged over the area each new pixel covers when shrinking and
  // interpolated linearly when enlarging. All four sizes are at least 1. Throws
  // VisionHelperError when the sizes do not fit the plane or the image library.
  virtual std::vector<std::uint8_t> scale(std::span<const std::uint8_t> plane, std::int64_t width,
                                          std::int64_t height, std::int64_t toWidth,
                                          std::int64_t toHeight) const = 0;
};

}  // namespace quillet
