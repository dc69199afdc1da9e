// Telling people from animals. Internal to the back ends.
//
// The person networks take animals for people: the whole-frame selfie segmentation mattes a dog
// as it does a person, the pose detector finds it, and the pose landmark network scores a dog
// standing 0.99 as a person (the face keypoints of people seen from behind are as visible as a
// face). A detector of many kinds of object knows better: an SSDLite detector on MobileNetV2
// trained on COCO's 90 classes (ssdlite_mobilenet_v2_coco.onnx, 300 x 300). It reads squares of
// CHECKED_SCALES times the long side of the joints the pose landmark network read, centred on
// them, the frame's outside grey; a person's score is the larger of the two. On the composites'
// people of each pose and size (from behind, sitting, arms spread, a tenth of the frame's height,
// crowds) and the street clip's walkers (one half hidden by a sign) that was 0.6 to 0.99; on a dog
// or a kangaroo pasted on five landscapes at three places each, 0.01 to 0.19, and 0.07 on a
// concrete bollard the street clip's reading took for a person. A single square loses people: at
// 1.75 times the joints the walker behind the sign scored 0.27, at 2 times a walker cut by the
// frame's edge 0.29 (0.08 at 1.75 times with the outside repeating the frame's edge, not grey).
//
// A statue is not told apart: its score moves with the landscape and its place on it from 0.02
// to 0.91 (a knight on his column, at two fifths of the frame's height), and in tighter squares
// it is a person (0.85 in a square of the joints' side).
//
// A person cut by the frame's edge is not checked: the detector sees too little of them (that
// walker scored 0.37, just above the least score), and a person lost costs more than an animal
// kept.
#pragma once

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace quillet::platform {

class Model;

constexpr const char* OBJECT_DETECTOR_MODEL = "ssdlite_mobilenet_v2_coco.onnx";
constexpr int OBJECT_DETECTOR_INPUT = 300;
constexpr std::array<float, 2> CHECKED_SCALES = {1.75f, 2.0f};
// The least person score of a person: between the people's 0.6 and the animals' 0.19 above.
constexpr float LEAST_PERSON_SCORE = 0.3f;
// A part of the picture's width and height.
constexpr float EDGE_MARGIN = 0.01f;
// The least person score of an anchor found over the whole picture.
constexpr float LEAST_FOUND = 0.3f;

// The detector's classes: background, then COCO's 90 (person first).
constexpr std::size_t DETECTOR_CLASSES = 91;
constexpr std::size_t DETECTOR_PERSON = 1;

// One of the detector's anchors, in the order of its scores: its centre as parts of the input's
// width and height, and its height as a part of the input's (the scale its anchors were made
// with; the boxes it regresses from them are not in the converted network).
struct DetectorAnchor {
  cv::Point2f centre;
  float scale = 0;
};
const std::vector<DetectorAnchor>& detectorAnchors();

// The detector's scores over the whole of `bgr` squeezed to its input, as it was trained on whole
// photos: one row of DETECTOR_CLASSES for each of detectorAnchors(), rows packed. Throws
// VisionHelperError on an output of another shape.
cv::Mat wholePictureScores(Model& detector, const cv::Mat& bgr);

class PeopleCheck {
 public:
  // Loads the network; throws VisionHelperError when it is missing or cannot be loaded.
  PeopleCheck();
  // The person score (0 to 1) of each person of `picture` (8-bit BGR), given as the extent of
  // their joints in its pixels, in the order given: the larger of the squares' scores, or the
  // first that is at least LEAST_PERSON_SCORE (the other square is not read then). The
  // detector's strongest person anywhere in a square counts, so that a person shown with an
  // animal stays one.
  std::vector<float> personScores(const cv::Mat& picture, const std::vector<cv::Rect2f>& people);
  // Whether each of those people is one: cut by the picture's edge (their extent reaches within
  // EDGE_MARGIN of it), or their person score is at least LEAST_PERSON_SCORE. Only the others'
  // squares are read.
  std::vector<bool> arePeople(const cv::Mat& picture, const std::vector<cv::Rect2f>& people);
  // Where the detector, over the whole picture squeezed to its input, finds a person of more than
  // `least` of the picture's height (its anchors of that size and larger at LEAST_FOUND or more):
  // boxes of the anchors' centre and height, as wide as they are tall, in picture pixels, the
  // strongest first. The anchors' sizes are the detector's, so the boxes only say where to read.
  std::vector<cv::Rect2f> tallPeople(const cv::Mat& picture, float least);

 private:
  std::shared_ptr<Model> network_;
};

}  // namespace quillet::platform
