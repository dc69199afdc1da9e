// Finding people however small they stand in a frame, shared by the person matte and the body
// pose. Internal to the back ends.
//
// The networks that see the whole frame (the selfie segmentation at 256 x 144, the 224 x 224
// pose detector) lose people who are a tenth of the frame's height: they are a few pixels tall
// to them. Two steps find those people instead:
// - Candidates, the union of two detectors' (each finds people the other misses):
//   - OpenCV's HOG pedestrian detector (64 x 128 windows, Dalal and Triggs' linear SVM) over an
//     image pyramid of the grey picture scaled to a fixed working height. It finds upright people
//     from a little over a tenth of the frame's height up, facing the camera, seen from the side
//     or from behind.
//   - The pose detector over tiles of a third of the frame's height (posedPeople): people
//     sitting, bending, with arms spread, seen from behind when the head shows. On the street
//     clip it found 13 of 23 marked people at a fifth of the processor time per tile that HOG
//     takes for the whole frame, and missed everyone seen from behind; HOG found all of those a
//     tenth of the frame's height or taller. On composites of people a tenth of a 1080p frame's
//     height HOG found none sitting, with arms spread or seen from behind; the tiles found each.
// - Confirmation: the pose landmark network reads a square region around each candidate; its
//   pose presence score separates people (0.7 to 1 on the marked people) from what HOG mistakes
//   for one (a parked van, a patch of gravel, a tripod: 0). The joints it reads give the person's
//   extent.
#pragma once

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "backends/models/anchor_detections.h"

namespace quillet::platform {

class Model;

// Upright people in a picture (8-bit, grey or BGR): each a box around the whole person, in the
// picture's pixels, from HOG alone (unconfirmed), surest first. A box is about the person's own
// extent: HOG's window holds a margin around its person, which is taken off.
std::vector<cv::Rect2f> standingPeople(const cv::Mat& picture);

// The same search over some areas of the picture only (in its pixels): at each pyramid level HOG's
// window is slid over each area widened by a margin that holds the window round a person standing
// in it (a quarter of the smallest window's height, or 0.3 of the area's height when that is
// more), and over at least one window there. The windows searched score as in a search of the
// whole picture, and one searched for two overlapping areas counts once. No areas: nobody.
std::vector<cv::Rect2f> standingPeople(const cv::Mat& picture, const std::vector<cv::Rect>& areas);

// Where `now` differs from `before`, an earlier picture of the same view (both 8-bit grey): the
// rectangles, in the pictures' pixels, round each place that changed, for standingPeople to search
// again; an unchanged picture has none. The pictures are compared at CHANGE_HEIGHT rows, a place
// changed where the mean grey of a pixel there moved by more than a few levels (more than
// compression noise). Different sizes, or most of the picture changed (a cut, the camera turning,
// a change of light): one rectangle, the whole picture.
// `height` and `level` make the comparison finer: the rows compared, and the grey levels a pixel
// moves by to count as changed.
constexpr int CHANGE_HEIGHT = 216;
constexpr int CHANGE_LEVEL = 12;
std::vector<cv::Rect> changedAreas(const cv::Mat& before, const cv::Mat& now,
                                   int height = CHANGE_HEIGHT, int level = CHANGE_LEVEL);

// A grey picture as changedAreas compares it: shrunk to `height` rows (by area), or itself when it
// has no more. A picture kept to compare with later can be kept at this size.
cv::Mat changeView(const cv::Mat& grey, int height = CHANGE_HEIGHT);

// People in any pose (sitting, arms spread, bending, seen from behind when the head shows): the
// pose detector (pose_detection.onnx, 224 x 224) over overlapping square tiles of the picture
// (8-bit BGR), each a third of its height, so that a person of a tenth of the frame's height is
// about 70 of the detector's pixels tall. Each is a square box centred on the person's hips, as
// high as the circle the detector puts round the whole body, surest first; unconfirmed (the
// detector takes a few trees and rocks for people too).
//
// The tiles are numbered row by row; `first` and `count` choose the tiles run (count 0: all of
// them, first taken modulo their number, wrapping round), so that a video can spread the tiles
// over several frames.
std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, std::size_t first = 0,
                                    std::size_t count = 0);

// The tiles posedPeople runs the detector over on a picture of that size, row by row.
std::vector<cv::Rect> poseTiles(const cv::Size& picture);

// The same over the given tiles only (in the picture's pixels; parts outside it are left out).
std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, const std::vector<cv::Rect>& tiles);

// The same people in one area of the picture (picture pixels, clipped to it), from one run of the
// pose detector over the whole area, letterboxed: people a good part of the area's height (near
// people standing together in one blob of the whole-frame matte).
std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, const cv::Rect& area);

// The pose detector (pose_detection.onnx, 224 x 224) over one whole picture (8-bit BGR),
// letterboxed to its input: every detection scoring at least `minimumScore`, its box and
// keypoints in the picture's pixels, before suppression. `detector` is that network's model.
std::vector<AnchorDetection> poseDetections(Model& detector, const cv::Mat& picture,
                                            float minimumScore);
constexpr const char* POSE_DETECTOR_MODEL = "pose_detection.onnx";
// The keypoints of a pose detection that place the body: the middle of the hips, and a point on
// the circle round the whole body centred there.
constexpr int HIP_CENTRE_KEYPOINT = 0;
constexpr int BODY_CIRCLE_KEYPOINT = 1;

// The pose landmark network reads a square region whose side is BODY_SCALE times the person's
// height (its crops hold the whole body with a margin).
constexpr float BODY_SCALE = 1.25f;

// The square region the pose landmark network reads for a person of that box: centred on it,
// its side BODY_SCALE times the box's height, upright.
RotatedSquare bodyRegion(const cv::Rect2f& person);

constexpr std::size_t BODY_JOINTS = 33;

// What the pose landmark network reads in one region.
struct BodyReading {
  RotatedSquare region;
  float presence = 0;                              // pose presence score, 0 to 1
  std::array<cv::Point2f, BODY_JOINTS> joints;     // picture pixels
  std::array<float, BODY_JOINTS> visibility{};     // each joint's visibility, 0 to 1
  std::array<float, BODY_JOINTS> jointPresence{};  // how likely each joint is in the picture
  // The smallest rectangle holding every joint.
  cv::Rect2f extent() const;
  // The mean of the joints' presence.
  float meanJointPresence() const;
  // The person segmentation of the region (256 x 256 probabilities, 0 to 1, over the region's
  // square), when the reader was asked for it; else empty.
  cv::Mat segmentation;
};

// The pose landmark network (pose_landmark_full.onnx, 256 x 256).
class BodyReader {
 public:
  // Loads the network; throws VisionHelperError when it is missing or cannot be loaded. With
  // `segmentation`, each reading holds the person segmentation of its region too.
  explicit BodyReader(bool segmentation = false);
  // Reads every region of `picture` (8-bit BGR) in one batch, in the order given.
  std::vector<BodyReading> read(const cv::Mat& picture, const std::vector<RotatedSquare>& regions);

 private:
  std::shared_ptr<Model> network_;
  bool segmentation_ = false;
};

// Whether a reading shows a person: pose presence at least 0.5, and the shoulders above the hips
// (the torso within 60 degrees of upright). On the street clip's people the presence is 0.7 to 1,
// partly hidden people included; on what HOG mistakes for a person (a parked van, a patch of
// gravel, a tripod) it is 0. A four-legged animal seen from the side reads as a person lying
// along its back.
bool showsPerson(const BodyReading& reading);

}  // namespace quillet::platform
