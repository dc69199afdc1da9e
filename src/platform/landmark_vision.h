// The vision service's detectors of faces, hands, body poses and salient regions. Results keep
// the conventions of base/geometry.h: rectangles and points normalised to the image, 0 to 1, with
// the origin at the upper-left corner and y downwards; face region points normalised to the face
// rectangle the same way; "left" and
// "right" are the person's own. An interface so the landmarks logic can be tested with canned
// observations; the real one runs converted neural networks (makeLandmarkVision).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/geometry.h"
#include "platform/pixel_buffer.h"

namespace quillet {

struct FaceObservation {
  NormalizedRect boundingBox;
  float confidence = 0;
  // Region name ("leftEye", "nose", ...) to its points, normalised to boundingBox. Only the
  // regions the service supplies are present; absent when the face carries no landmarks.
  std::optional<std::map<std::string, std::vector<NormalizedPoint>>> landmarks;
};

struct RecognizedPoint {
  NormalizedPoint location;
  float confidence = 0;
};

enum class Chirality { left, right, unknown };

struct HandObservation {
  std::map<std::string, RecognizedPoint> joints;
  Chirality chirality = Chirality::unknown;
};

struct BodyObservation {
  std::map<std::string, RecognizedPoint> joints;
};

struct SaliencyObservation {
  std::optional<std::vector<NormalizedRect>> salientObjects;
};

class LandmarkVision {
 public:
  virtual ~LandmarkVision() = default;
  virtual std::vector<FaceObservation> detectFaces(const PixelBuffer& frame) = 0;
  virtual std::vector<HandObservation> detectHands(const PixelBuffer& frame,
                                                   int maximumHandCount) = 0;
  virtual std::vector<BodyObservation> detectBodies(const PixelBuffer& frame) = 0;
  virtual std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame) = 0;
};

std::unique_ptr<LandmarkVision> makeLandmarkVision();

}  // namespace quillet
