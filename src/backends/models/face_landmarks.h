// FaceLandmarker: the face part of the vision service (LandmarkVision's detectFaces), kept apart
// so the real LandmarkVision can use it beside its hand, pose and saliency detectors. Internal to
// the back ends.
//
// Two networks do the work. The 128x128 short-range face detector runs over a pyramid of
// overlapping square tiles (the smallest five times a face of 2.5% of the frame's width, each
// next level twice as large, plus one pass over the whole frame) in batches, so faces down to
// 2.5% of the frame's width are found as in a group photo. Its candidates (score from 0.4)
// are merged by weighted non-maximum suppression. From frame to frame of a view, a tile is run
// again only where the picture changed since that place was last searched (as people_finder.h's
// changedAreas tells, against a picture that takes the new one only where it changed, so a slow
// change adds up); the other tiles' candidates are kept, as running them would find the same.
// The tiles are shared among a copy of the detector for each thread of the process. Each
// candidate then gets a square crop of 1.5 times its box, turned so the eye line is level,
// through the attention face mesh
// (attention_mesh.h): its landmark pass over every candidate of the frame at once gives the
// 468-point mesh and a face score (at least 0.9 confirms the face, which removes the detector's
// false hits); its region pass over the confirmed faces refines the lips, eyes and eyebrows and
// adds the irises. The points, mapped back to the frame, give the face's rectangle and regions.
// The attention mesh's face score is not as sharp as the 468-point mesh's (it gives high scores
// to ears and clothing): the candidates it is not sure of are checked by that mesh too, on the
// detector's crop and on one refitted to the attention mesh's points.
//
// Each observation:
// - boundingBox: the axis-aligned extent of the refined mesh and the pupils, normalised to the
//   frame with the origin at the upper left. The mesh follows the face outline from forehead to
//   chin and ear to ear, so the rectangle is tight and every region point lies inside it; the
//   detector's box is a square around eyes, nose and mouth that changes size with the tile it
//   came from.
// - confidence: the detector's score, 0 to 1.
// - landmarks: "leftEye", "rightEye", "leftEyebrow", "rightEyebrow", "nose", "outerLips",
//   "innerLips", "faceContour", "leftPupil" and "rightPupil", normalised to boundingBox with the
//   origin at the upper left. "left" and "right" are the person's own (the person's left eye
//   shows on the right of an unmirrored picture).
//   Eyes: closed contours from the outer corner along the upper lid to the inner corner and back
//   along the lower lid. Eyebrows: from the outer end along the upper edge to the inner end and
//   back along the lower edge. Lips: closed contours from the corner on the person's right along
//   the upper lip to the other corner and back along the lower lip. Nose: down the bridge to the
//   tip, round the wing on the person's right, under the nose and round the other wing back
//   towards the tip. Face contour: the jaw line from the ear on the person's right over the chin
//   to the other ear (open). Pupils: one point each, the centre of the iris.
// Faces are listed by decreasing confidence.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "backends/models/anchor_detections.h"
#include "platform/landmark_vision.h"
#include "platform/pixel_buffer.h"

namespace quillet::platform {

class AttentionMesh;
class Model;

class FaceLandmarker {
 public:
  // Loads both networks; throws VisionHelperError when a model is missing or cannot be loaded.
  FaceLandmarker();
  ~FaceLandmarker();
  FaceLandmarker(const FaceLandmarker&) = delete;
  FaceLandmarker& operator=(const FaceLandmarker&) = delete;

  // The faces of a frame of any layout (decoder YUV frames, BGRA frames, pictures). An empty list
  // when there is none. Throws VisionHelperError when the frame cannot be read or a network fails.
  std::vector<FaceObservation> detectFaces(const PixelBuffer& frame);

 private:
  // The detector's candidates of every tile of the frame: those of the last frames, searched
  // again only in the tiles that show a place where the picture changed since it was last searched
  // there (the rest would find what they found). Compared on grey pictures of at most 540 rows.
  std::vector<AnchorDetection> searchChanges(const cv::Mat& rgb);

  std::vector<std::shared_ptr<Model>> detectors_;  // one for each thread the tiles run on
  std::vector<std::vector<AnchorDetection>> tileFinds_;
  cv::Size searchedSize_;
  cv::Mat searchedGrey_;  // the picture each place was last searched in
  std::unique_ptr<AttentionMesh> mesh_;
};

}  // namespace quillet::platform
