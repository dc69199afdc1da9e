// LandmarkDetector: one upright frame to the detections of one kind — faces with their facial
// regions, hands with their joints and chirality, or body poses with their joints — plus the
// salient regions of a frame. Relies on LandmarkVision for the observations; every coordinate it
// outputs is normalised to the frame with the origin at the upper-left corner, four-decimal
// rounded (base/box.h).
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "platform/landmark_vision.h"

namespace quillet {

// {"joints": {name: [x, y, confidence]}} of the points whose 32-bit confidence is strictly
// above 0.1f.
Json joints(const std::map<std::string, RecognizedPoint>& points);

class LandmarkDetector {
 public:
  // kind: "faces", "hands" or "pose", matched exactly; any other kind throws VisionHelperError
  // "Unknown landmark kind <kind>.".
  LandmarkDetector(LandmarkVision& vision, std::string kind);

  const std::string& kind() const { return kind_; }

  // The detection objects of the frame, one per observation in the service's order. Failures
  // of the service propagate unchanged.
  Json detect(const PixelBuffer& frame);

  // The boxes of the first saliency observation's salient objects, in the service's order;
  // empty when there is none. Independent of the kind.
  Json salient(const PixelBuffer& frame);

 private:
  Json face(const FaceObservation& observation) const;

  LandmarkVision& vision_;
  std::string kind_;
};

}  // namespace quillet
