// BodyPoseDetector: the body-pose part of the vision service (LandmarkVision's detectBodies), kept
// apart so the real LandmarkVision can use it beside its face, hand and saliency detectors.
// Internal to the back ends.
//
// Two converted networks do the work. The 224x224 pose detector sees the whole frame
// letterboxed; its candidates are merged by weighted non-maximum suppression,
// and every person left is read. A detection gives the hip centre and a point on the circle
// round the whole body: the region read is the square centred on the hips, 1.25 times that
// circle's diameter, turned so the line from the hips to the circle point points up. The
// 256x256 pose landmark network reads that region: 33 joints with a visibility score each, and a
// pose presence score.
//
// Each observation:
// - joints: all 33, keyed "nose", "leftEyeInner", "leftEye", "leftEyeOuter", "rightEyeInner",
//   "rightEye", "rightEyeOuter", "leftEar", "rightEar", "mouthLeft", "mouthRight",
//   "leftShoulder", "rightShoulder", "leftElbow", "rightElbow", "leftWrist", "rightWrist",
//   "leftPinky", "rightPinky", "leftIndex", "rightIndex", "leftThumb", "rightThumb", "leftHip",
//   "rightHip", "leftKnee", "rightKnee", "leftAnkle", "rightAnkle", "leftHeel", "rightHeel",
//   "leftFootIndex", "rightFootIndex". Left and right are the person's own (a person facing the
//   camera has the left shoulder on the right of the picture); "Pinky", "Index" and "Thumb" are
//   the knuckles of those fingers, "FootIndex" the tip of the foot. Locations are normalised to
//   the frame with the origin at the upper left; a joint outside the frame keeps the network's
//   estimate.
// - joint confidence: the sigmoid of the joint's visibility logit (low for hidden joints and
//   for joints outside the frame).
// The detector keys on faces, so a person seen from the side or from behind may score well
// under its usual 0.5. Detections from 0.1 are therefore read, but one under 0.5 is kept only
// when the landmark network judges, on average over the 33 joints, that the joints are present
// (at least 0.75); only the two strongest such weak detections are read per frame.
// The detector's whole-frame view loses people of a tenth of the frame's height, and it misses
// people seen from behind at any size: the standing people that HOG finds (people_finder.h) are
// read too, each in an upright square region around its box, where no sure detection put a
// region of about the same place and size (a weak detection is only a guess: on the street clip
// one lay over three walkers by the road sign and read nobody, and the walkers it kept from being
// read were lost); they are held to the same test as weak detections. People with a pose presence
// score under 0.5 are dropped, and so is a person whose joints' extent overlaps an already kept
// person's by more than half (two readings of one person). People are listed by decreasing
// detector score, then the standing people found by HOG, surest first.
//
// People of a tenth of the frame's height who are not upright (sitting, arms spread) are found by
// the pose detector over tiles of a third of the frame's height (people_finder.h's posedPeople),
// read in an upright square region each where no sure detection's or standing person's region of
// about the same place and size is read already (but not when the circle the detector puts round
// the body is wider than the tile: what it drew there is no person the tile holds, and a person
// that large is the whole-frame view's), held to the same test as weak detections, and
// kept only when they read as upright (showsPerson), their joints span at least a twentieth of the
// frame's height, and at most half of their extent lies within a person kept already (a tile sees
// the head and arms of a person near the camera as a small person); they are listed last. The
// first frame, or a frame after a cut, has every tile searched; after that a tile is searched
// again once the picture changed within it, at most two tiles a frame, those waiting longest
// first.
//
// Over the frames of a video, HOG (most of the cost) searches only where the frame changed since
// the one before (people_finder.h's changedAreas; a cut or a change of light changes all of it):
// where nothing changed it would find what it found before. So a person kept in the frame before
// where nothing changed, whom no region of about their size read now covers (a weak detection's
// aside), is read again in the region that showed them, held to the same test as weak
// detections, and listed last.
#pragma once

#include <memory>
#include <vector>

#include "backends/models/people_finder.h"
#include "platform/landmark_vision.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

class Model;

class BodyPoseDetector {
 public:
  // Loads both networks; throws VisionHelperError when a model is missing or cannot be loaded.
  BodyPoseDetector();
  ~BodyPoseDetector();
  BodyPoseDetector(const BodyPoseDetector&) = delete;
  BodyPoseDetector& operator=(const BodyPoseDetector&) = delete;

  // The body poses of a frame of any layout (decoder YUV frames, BGRA frames, pictures); an
  // empty list when there is nobody. Throws VisionHelperError when the frame cannot be read or a
  // network fails.
  std::vector<BodyObservation> detectBodies(const PixelBuffer& frame);

 private:
  std::shared_ptr<Model> detector_;
  BodyReader reader_;
  // The last frame's grey working picture, and the regions read in it that showed a person.
  cv::Mat lastGrey_;
  std::vector<RotatedSquare> lastPeople_;
  // Frames read, and for each of the detector's tiles the frame since which the picture has
  // changed within it unsearched (-1: searched since it last changed).
  long frame_ = 0;
  std::vector<long> tileWaiting_;
};

}  // namespace quillet::platform
