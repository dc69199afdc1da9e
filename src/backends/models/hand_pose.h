// HandPoseDetector: the hand part of the vision service (LandmarkVision's detectHands), kept
// apart so the real LandmarkVision can use it beside its face, pose and saliency detectors.
// Internal to the back ends.
//
// Two converted networks do the work. The 192x192 palm detector sees the whole frame
// letterboxed; its candidates (score from 0.5) are merged by weighted non-maximum suppression.
// Each palm gives a square region turned so the line from the wrist to the base of the middle
// finger points up, 2.6 times the palm box and moved half a box towards the fingers, so the
// whole hand fits. The 224x224 hand landmark network reads that region: 21 joints, a hand
// presence score and a handedness score.
//
// Each observation:
// - joints: all 21, keyed "wrist"; "thumbCMC", "thumbMP", "thumbIP", "thumbTip"; then for each
//   of "index", "middle", "ring", "little" the finger name followed by "MCP", "PIP", "DIP" and
//   "Tip" ("indexMCP" ... "littleTip"). Locations are normalised to the frame with the origin at
//   the upper left; a joint that lies outside the frame keeps the network's estimate.
// - joint confidence: the network gives one presence score per hand, not per joint, so every
//   joint inside the frame carries the hand's presence score; a joint outside the frame is a
//   guess about something the picture does not show and carries 0.
// - chirality: the person's own hand. The network's handedness score is the chance that the hand
//   is the person's own right hand, in a picture as a camera takes it (checked on photos of left
//   and right hands and on their mirror images). A score between 0.3 and 0.7 is too close to
//   call: "unknown".
// Palms are taken from a score of 0.25 (a hand gripping something scores low); a hand whose
// presence score is under 0.5 is dropped, and so is a hand whose joints' extent overlaps an
// already kept hand's by more than half (two palms found on one hand). Hands are listed by
// decreasing palm score, at most maximumHandCount of them; at most two palms beyond that count
// are tried, since each costs a landmark pass.
#pragma once

#include <memory>
#include <vector>

#include "platform/landmark_vision.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

class Model;

// The person's own hand from the network's handedness score (the chance of the person's right
// hand): above 0.7 right, below 0.3 left, otherwise (and for NaN) unknown.
Chirality ownChirality(float rightHandScore);

class HandPoseDetector {
 public:
  // Loads both networks; throws VisionHelperError when a model is missing or cannot be loaded.
  HandPoseDetector();
  ~HandPoseDetector();
  HandPoseDetector(const HandPoseDetector&) = delete;
  HandPoseDetector& operator=(const HandPoseDetector&) = delete;

  // The hands of a frame of any layout (decoder YUV frames, BGRA frames, pictures); an empty list
  // when there is none or maximumHandCount is not positive. Throws VisionHelperError when the
  // frame cannot be read or a network fails.
  std::vector<HandObservation> detectHands(const PixelBuffer& frame, int maximumHandCount);

 private:
  std::shared_ptr<Model> palms_;
  std::shared_ptr<Model> landmarks_;
};

}  // namespace quillet::platform
