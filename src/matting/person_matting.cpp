/*
 * Turns each frame into a tightly packed alpha mask through one segmenter, obtained in the
 * constructor and reused by every matte call.
 */
#include "matting/person_matting.h"

#include "base/vision_helper_error.h"
#include "matting/packed_rows.h"

namespace quillet {

PersonMatting::PersonMatting(SegmentationService& service)
    : segmenter_(service.personSegmenter()) {}

Mask PersonMatting::matte(const Frame& frame) {
  std::optional<PixelRows<std::uint8_t>> rows;
  if (frame) rows = segmenter_->segment(*frame);
  // A null frame skips segmentation and ends here too.
  if (!rows) throw VisionHelperError("Vision returned no person matte.");
  Mask mask;
  mask.bytes = packedRows(*rows);
  mask.width = rows->width;
  mask.height = rows->height;
  return mask;
}

}  // namespace quillet
