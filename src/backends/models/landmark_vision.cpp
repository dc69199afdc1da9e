// The real LandmarkVision: each detector is made on first use, so a job of one kind loads only
// the networks it needs (the networks themselves stay cached for the process).
#include "platform/landmark_vision.h"

#include <opencv2/core.hpp>

#include "backends/models/body_pose.h"
#include "backends/models/face_landmarks.h"
#include "backends/models/hand_pose.h"
#include "backends/models/saliency.h"
#include "base/vision_helper_error.h"

namespace quillet {

namespace {

template <typename Detector>
Detector& made(std::unique_ptr<Detector>& detector) {
  if (!detector) detector = std::make_unique<Detector>();
  return *detector;
}

// Runs one detection, turning an OpenCV failure anywhere below into the system's own error, so
// the library's text never reaches a reply.
template <typename F>
auto guarded(const char* failure, F&& work) {
  try {
    return work();
  } catch (const cv::Exception&) {
    throw VisionHelperError(failure);
  }
}

class RealLandmarkVision final : public LandmarkVision {
 public:
  std::vector<FaceObservation> detectFaces(const PixelBuffer& frame) override {
    return guarded("Face detection failed.", [&] { return made(faces_).detectFaces(frame); });
  }
  std::vector<HandObservation> detectHands(const PixelBuffer& frame,
                                           int maximumHandCount) override {
    return guarded("Hand detection failed.",
                   [&] { return made(hands_).detectHands(frame, maximumHandCount); });
  }
  std::vector<BodyObservation> detectBodies(const PixelBuffer& frame) override {
    return guarded("Body pose detection failed.",
                   [&] { return made(bodies_).detectBodies(frame); });
  }
  std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame) override {
    return guarded("Saliency failed.", [&] { return made(saliency_).attentionSaliency(frame); });
  }

 private:
  std::unique_ptr<platform::FaceLandmarker> faces_;
  std::unique_ptr<platform::HandPoseDetector> hands_;
  std::unique_ptr<platform::BodyPoseDetector> bodies_;
  std::unique_ptr<platform::SaliencyDetector> saliency_;
};

}  // namespace

std::unique_ptr<LandmarkVision> makeLandmarkVision() {
  return std::make_unique<RealLandmarkVision>();
}

}  // namespace quillet
