// SubjectMatting: mattes the one foreground object tapped on a reference frame, and keeps to it
// in later frames by following the instance that overlaps it best. The subject is followed from
// the last frame in which it was found, so after frames in which it was lost, any instance that
// overlaps that last found mask brings it back.
#pragma once

#include <cstdint>
#include <vector>

#include "matting/mask.h"
#include "platform/segmentation.h"

namespace quillet {

class SubjectMatting : public Matting {
 public:
  // x and y: the tapped point as fractions of the frame's width and height from its top-left
  // corner. Throws "No subject stands out in that frame." or "No subject at that point.";
  // failures of the service pass on.
  SubjectMatting(SegmentationService& service, const Frame& reference, double x, double y);

  // 255 where the subject is, 0 elsewhere, at the label map's size. A frame without instances,
  // or whose map has another size than the reference's, gets an all-zero matte of the reference
  // size and leaves the followed mask as it was.
  Mask matte(const Frame& frame) override;

 private:
  SegmentationService& service_;
  std::vector<std::uint8_t> previous_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
};

}  // namespace quillet
