// Scaling an 8-bit plane (an alpha matte) to another size. The matte job keeps every plane of a
// matte at one size, while the segmentation gives mattes at the size of each frame, and a stream
// may change its frame size midway. Behind this seam so the logic needs no image library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

// plane holds width * height bytes, rows from the top; the result holds toWidth * toHeight bytes
// of the same picture, averaged over the area each new pixel covers when shrinking and
// interpolated linearly when enlarging. All four sizes are at least 1. Throws VisionHelperError
// when the sizes do not fit the plane or the image library.
std::vector<std::uint8_t> scalePlane(std::span<const std::uint8_t> plane, std::int64_t width,
                                     std::int64_t height, std::int64_t toWidth,
                                     std::int64_t toHeight);

}  // namespace quillet
