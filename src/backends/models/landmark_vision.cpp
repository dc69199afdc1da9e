// The real LandmarkVision: each detector is made on first use, so a job of one kind loads only
// the networks it needs (the networks themselves stay cached for the process).
#include "platform/landmark_vision.h"

#include "backends/models/body_pose.h"
#include "backends/models/face_landmarks.h"
#include "backends/models/hand_pose.h"
#include "backends/models/saliency.h"

namespace quillet {

namespace {

template <typename Detector>
Detector& made(std::unique_ptr<Detector>& detector) {
  if (!detector) detector = std::make_unique<Detector>();
  return *detector;
}

class RealLandmarkVision final : public LandmarkVision {
 public:
  std::vector<FaceObservation> detectFaces(const PixelBuffer& frame) override {
    return made(faces_).detectFaces(frame);
  }
  std::vector<HandObservation> detectHands(const PixelBuffer& frame,
                                           int maximumHandCount) override {
    return made(hands_).detectHands(frame, maximumHandCount);
  }
  std::vector<BodyObservation> detectBodies(const PixelBuffer& frame) override {
    return made(bodies_).detectBodies(frame);
  }
  std::vector<SaliencyObservation> attentionSaliency(const PixelBuffer& frame) override {
    return made(saliency_).attentionSaliency(frame);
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
