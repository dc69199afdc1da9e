// SaliencyDetector: the attention-saliency part of the vision service (LandmarkVision's
// attentionSaliency), kept apart so the real LandmarkVision can use it beside its face, hand and
// pose networks. The regions that draw the eye come from OpenCV contrib's spectral-residual
// saliency map, thresholded and split into connected components; each component's bounding
// rectangle is one salient object. Internal to the back ends.
#pragma once

#include <memory>
#include <vector>

#include "platform/landmark_vision.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

class SaliencyDetector {
 public:
  SaliencyDetector();
  ~SaliencyDetector();
  SaliencyDetector(const SaliencyDetector&) = delete;
  SaliencyDetector& operator=(const SaliencyDetector&) = delete;

  // One observation whose salient objects are the regions of the frame, largest (in pixels)
  // first, normalised to the frame with the origin at the upper-left corner; an empty list when
  // nothing stands out (a flat frame). Throws VisionHelperError when the frame cannot be read or
  // the saliency computation fails.
  std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame);

 private:
  struct Model;
  std::unique_ptr<Model> model_;
};

}  // namespace quillet::platform
