#include "backends/models/body_pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "backends/models/anchor_detections.h"
#include "backends/models/inference.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* DETECTOR_MODEL = "pose_detection.onnx";
constexpr const char* LANDMARK_MODEL = "pose_landmark_full.onnx";
constexpr int DETECTOR_INPUT = 224;
constexpr int LANDMARK_INPUT = 256;
constexpr int DETECTOR_KEYPOINTS = 4;
constexpr int HIP_CENTRE_KEYPOINT = 0;
constexpr int BODY_CIRCLE_KEYPOINT = 1;
// The detector keys on the face: a person seen from the side or from behind may score well
// under its usual 0.5. Such weak detections are read too, but kept only when the landmark
// network finds a whole body there: on average its joints must be judged present.
constexpr float MINIMUM_DETECTION_SCORE = 0.1f;
constexpr float SURE_DETECTION_SCORE = 0.5f;
constexpr float MINIMUM_JOINT_PRESENCE_OF_WEAK = 0.75f;
// Each detection read costs a landmark pass; a crowd of small people far away yields many weak
// detections that come to nothing, so only the strongest few of them are read.
constexpr int WEAK_DETECTIONS_READ = 2;
constexpr float DETECTION_OVERLAP = 0.3f;
constexpr float BODY_SCALE = 1.25f;
constexpr float MINIMUM_PRESENCE = 0.5f;
constexpr float DUPLICATE_OVERLAP = 0.5f;
// Each landmark row: x, y, z, visibility logit, presence logit (how likely the joint lies in
// the picture at all, seen or hidden). A crop's rows start with the 33 joints; the network adds
// rows of its own after them (points that help it follow a body from frame to frame), so each
// crop's share of the batched output is measured on the output, not assumed.
constexpr std::size_t LANDMARK_VALUES = 5;
// Frames are read at this long side at most: plenty for a 256-pixel crop of a person.
constexpr int WORKING_LONG_SIDE = 1280;

constexpr std::array<const char*, 33> JOINT_NAMES = {
    "nose",       "leftEyeInner",  "leftEye",       "leftEyeOuter", "rightEyeInner",
    "rightEye",   "rightEyeOuter", "leftEar",       "rightEar",     "mouthLeft",
    "mouthRight", "leftShoulder",  "rightShoulder", "leftElbow",    "rightElbow",
    "leftWrist",  "rightWrist",    "leftPinky",     "rightPinky",   "leftIndex",
    "rightIndex", "leftThumb",     "rightThumb",    "leftHip",      "rightHip",
    "leftKnee",   "rightKnee",     "leftAnkle",     "rightAnkle",   "leftHeel",
    "rightHeel",  "leftFootIndex", "rightFootIndex"};

}  // namespace

BodyPoseDetector::BodyPoseDetector()
    : detector_(loadModel(DETECTOR_MODEL)), landmarks_(loadModel(LANDMARK_MODEL)) {}

BodyPoseDetector::~BodyPoseDetector() = default;

std::vector<BodyObservation> BodyPoseDetector::detectBodies(const PixelBuffer& frame) {
  const cv::Mat picture = workingPicture(frame, WORKING_LONG_SIDE);

  static const std::vector<cv::Point2f> anchors =
      anchorCentres(DETECTOR_INPUT, {{8, 2}, {16, 2}, {32, 6}});
  const Letterbox box = letterbox(picture, DETECTOR_INPUT);
  const auto found = detector_->run(inputBlob(box.image, true, 1.0 / 127.5, 127.5),
                                    std::vector<std::string>{"regressors", "classificators"});
  const auto people =
      weightedNonMaxSuppression(decodeDetections(found[0], found[1], anchors, DETECTOR_INPUT,
                                                 DETECTOR_KEYPOINTS, MINIMUM_DETECTION_SCORE, box),
                                DETECTION_OVERLAP);

  // The people to read: every sure detection and the strongest few weak ones, by decreasing
  // score. Their crops go through the landmark network in one batch.
  std::vector<RotatedSquare> regions;
  std::vector<bool> weakness;
  int weakRead = 0;
  for (const AnchorDetection& person : people) {
    const bool weak = person.score < SURE_DETECTION_SCORE;
    if (weak && weakRead++ >= WEAK_DETECTIONS_READ) break;
    const cv::Point2f hips = person.keypoints[HIP_CENTRE_KEYPOINT];
    const cv::Point2f circle = person.keypoints[BODY_CIRCLE_KEYPOINT];
    const cv::Point2f radius = circle - hips;
    RotatedSquare region;
    region.centre = hips;
    region.side = 2.0f * std::hypot(radius.x, radius.y) * BODY_SCALE;
    region.rotation = uprightRotation(hips, circle);
    if (!(region.side >= 1.0f)) continue;
    regions.push_back(region);
    weakness.push_back(weak);
  }
  if (regions.empty()) return {};
  std::vector<cv::Mat> crops;
  for (const RotatedSquare& region : regions) {
    crops.push_back(cropRotated(picture, region, LANDMARK_INPUT));
  }
  const auto read = landmarks_->run(
      cv::dnn::blobFromImages(crops, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false, CV_32F),
      std::vector<std::string>{"landmarks", "pose_flag"});
  const std::size_t stride =
      batchStride(read[0], regions.size(), LANDMARK_VALUES, JOINT_NAMES.size(), LANDMARK_MODEL);
  const std::size_t flagStride = batchStride(read[1], regions.size(), 1, 1, LANDMARK_MODEL);

  const float width = static_cast<float>(picture.cols), height = static_cast<float>(picture.rows);
  std::vector<BodyObservation> bodies;
  std::vector<cv::Rect2f> extents;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const RotatedSquare& region = regions[i];
    const float presence = read[1].ptr<float>()[i * flagStride];
    if (!(presence >= MINIMUM_PRESENCE)) continue;

    const float* rows = read[0].ptr<float>() + i * stride;
    if (weakness[i]) {
      float presentSum = 0;
      for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
        presentSum += sigmoid(rows[j * LANDMARK_VALUES + 4]);
      }
      if (presentSum < MINIMUM_JOINT_PRESENCE_OF_WEAK * JOINT_NAMES.size()) continue;
    }
    std::vector<cv::Point2f> located;
    for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
      const float* row = rows + j * LANDMARK_VALUES;
      located.push_back(fromCrop(region, LANDMARK_INPUT, {row[0], row[1]}));
    }
    const cv::Rect2f extent = extentOf(located);
    if (overlapsAny(extents, extent, DUPLICATE_OVERLAP)) continue;
    extents.push_back(extent);

    BodyObservation body;
    for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
      const cv::Point2f& p = located[j];
      body.joints[JOINT_NAMES[j]] =
          RecognizedPoint{{p.x / width, p.y / height}, sigmoid(rows[j * LANDMARK_VALUES + 3])};
    }
    bodies.push_back(std::move(body));
  }
  return bodies;
}

}  // namespace quillet::platform
