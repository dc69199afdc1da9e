// Foreground instances: the label map of a frame's foreground objects, and the two rules that
// subject matting builds on: picking the instance under a tapped point (label) and finding, in a
// new frame, the instance that best continues an earlier subject mask (follow).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace quillet {

// One 8-bit label per pixel, rows from the top, no gap between rows; 0 is background, 1 to 255
// an instance. labels holds exactly width * height values.
struct Instances {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> labels;
};

// The instances of one image, or nullopt when nothing stands out. Failures of the service pass
// on. Video frames use the fast detail.
std::optional<Instances> foregroundInstances(SegmentationService& service, const PixelBuffer& image,
                                             InstanceDetail detail = InstanceDetail::fast);

// The instance under the point (fractions of width and height from the top-left corner), or 0.
// A point on background or outside the map takes the instance with the most pixels in the square
// of radius r = max(1, floor(0.04 * max(width, height))) around it; equal counts go to the lower
// label. Points that are not finite count as outside the map.
std::uint8_t label(double x, double y, const Instances& instances);

// A subject mask: 255 for the subject, 0 elsewhere; any nonzero byte counts as subject.
struct Followed {
  std::vector<std::uint8_t> mask;
  bool found = false;
};

// The instance with the highest intersection over union with the previous subject mask (equal
// scores go to the lower label, a score of 0 never wins), as a mask of the map's size. When
// nothing overlaps: found is false and the mask is all zeros, as long as the previous mask.
// Entries of previous beyond the map's size are ignored; missing ones count as 0.
Followed follow(const std::vector<std::uint8_t>& previous, const Instances& instances);

}  // namespace quillet
