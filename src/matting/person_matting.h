// PersonMatting: mattes all people in each frame of a pass with the vision service's person
// segmentation. One segmenter serves the whole pass, so the service may smooth across frames.
#pragma once

#include <memory>

#include "matting/mask.h"
#include "platform/segmentation.h"

namespace quillet {

class PersonMatting : public Matting {
 public:
  explicit PersonMatting(SegmentationService& service);

  // The matte at the size the segmentation returns (not scaled to the frame), its values
  // unchanged. Throws "Vision returned no person matte." when the service has no observation;
  // failures of the service pass on. A failure leaves the matting usable for the next frame.
  Mask matte(const Frame& frame) override;

 private:
  std::unique_ptr<PersonSegmenter> segmenter_;
};

}  // namespace quillet
