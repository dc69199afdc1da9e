#include "backends/models/hand_pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "backends/models/anchor_detections.h"
#include "backends/models/inference.h"

namespace quillet::platform {
namespace {

constexpr const char* PALM_MODEL = "palm_detection_full.onnx";
constexpr const char* LANDMARK_MODEL = "hand_landmark_full.onnx";
constexpr int PALM_INPUT = 192;
constexpr int HAND_INPUT = 224;
constexpr int PALM_KEYPOINTS = 7;
constexpr int WRIST_KEYPOINT = 0;
constexpr int MIDDLE_FINGER_KEYPOINT = 2;
// Palms are taken from a low score: a hand gripping something scores well under the usual 0.5,
// and the landmark network's presence score sorts real hands from the rest.
constexpr float MINIMUM_PALM_SCORE = 0.25f;
// Each palm tried costs a landmark pass: after this many beyond the hands asked for, stop.
constexpr int SPARE_PALMS = 2;
constexpr float PALM_OVERLAP = 0.3f;
// The palm box grown to hold the fingers, and moved towards them by this share of its height.
constexpr float HAND_SCALE = 2.6f;
constexpr float HAND_SHIFT = 0.5f;
constexpr float MINIMUM_PRESENCE = 0.5f;
constexpr float DUPLICATE_OVERLAP = 0.5f;
// The landmark network's handedness score is the chance that the hand is the person's own right
// hand, for a picture as a camera takes it (not mirrored). Measured on photos of single hands
// whose side is known: above 0.96 for right hands, below 0.07 for left ones, and the other way
// round on their mirror images.
constexpr float UNDECIDED_HANDEDNESS = 0.2f;  // |score - 0.5| below this: unknown
// Frames are read at this long side at most: enough for the palm detector's 192 pixels and for
// the 224-pixel crop of a hand that fills a tenth of a 1080p frame.
constexpr int WORKING_LONG_SIDE = 1280;

constexpr std::array<const char*, 21> JOINT_NAMES = {
    "wrist",    "thumbCMC", "thumbMP",   "thumbIP",   "thumbTip",  "indexMCP",  "indexPIP",
    "indexDIP", "indexTip", "middleMCP", "middlePIP", "middleDIP", "middleTip", "ringMCP",
    "ringPIP",  "ringDIP",  "ringTip",   "littleMCP", "littlePIP", "littleDIP", "littleTip"};

}  // namespace

Chirality ownChirality(float rightHandScore) {
  if (!(std::abs(rightHandScore - 0.5f) >= UNDECIDED_HANDEDNESS)) return Chirality::unknown;
  return rightHandScore > 0.5f ? Chirality::right : Chirality::left;
}

HandPoseDetector::HandPoseDetector()
    : palms_(loadModel(PALM_MODEL)), landmarks_(loadModel(LANDMARK_MODEL)) {}

HandPoseDetector::~HandPoseDetector() = default;

std::vector<HandObservation> HandPoseDetector::detectHands(const PixelBuffer& frame,
                                                           int maximumHandCount) {
  const cv::Mat picture = workingPicture(frame, WORKING_LONG_SIDE);
  if (maximumHandCount <= 0) return {};

  static const std::vector<cv::Point2f> anchors = anchorCentres(PALM_INPUT, {{8, 2}, {16, 6}});
  const Letterbox box = letterbox(picture, PALM_INPUT);
  const auto found = palms_->run(inputBlob(box.image, true, 1.0 / 255.0, 0.0),
                                 std::vector<std::string>{"regressors", "classificators"});
  const auto palms =
      weightedNonMaxSuppression(decodeDetections(found[0], found[1], anchors, PALM_INPUT,
                                                 PALM_KEYPOINTS, MINIMUM_PALM_SCORE, box),
                                PALM_OVERLAP);

  const float width = static_cast<float>(picture.cols), height = static_cast<float>(picture.rows);
  std::vector<HandObservation> hands;
  std::vector<cv::Rect2f> extents;
  int tried = 0;
  for (const AnchorDetection& palm : palms) {
    if (static_cast<int>(hands.size()) >= maximumHandCount) break;
    if (tried++ >= maximumHandCount + SPARE_PALMS) break;
    RotatedSquare region;
    region.rotation =
        uprightRotation(palm.keypoints[WRIST_KEYPOINT], palm.keypoints[MIDDLE_FINGER_KEYPOINT]);
    const float s = std::sin(region.rotation), c = std::cos(region.rotation);
    const float shift = HAND_SHIFT * palm.box.height;
    region.centre = cv::Point2f(palm.box.x + palm.box.width / 2 + shift * s,
                                palm.box.y + palm.box.height / 2 - shift * c);
    region.side = std::max(palm.box.width, palm.box.height) * HAND_SCALE;

    const cv::Mat crop = cropRotated(picture, region, HAND_INPUT);
    const auto read =
        landmarks_->run(inputBlob(crop, true, 1.0 / 255.0, 0.0),
                        std::vector<std::string>{"landmarks", "hand_flag", "handedness"});
    // Checked before reading: 21 rows of (x, y, z), one presence and one handedness score.
    batchStride(read[0], 1, 3, JOINT_NAMES.size(), LANDMARK_MODEL);
    batchStride(read[1], 1, 1, 1, LANDMARK_MODEL);
    batchStride(read[2], 1, 1, 1, LANDMARK_MODEL);
    const float presence = read[1].ptr<float>()[0];
    if (!(presence >= MINIMUM_PRESENCE)) continue;

    const float* points = read[0].ptr<float>();
    std::vector<cv::Point2f> located;
    for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
      located.push_back(fromCrop(region, HAND_INPUT, {points[3 * j], points[3 * j + 1]}));
    }
    const cv::Rect2f extent = extentOf(located);
    if (overlapsAny(extents, extent, DUPLICATE_OVERLAP)) continue;
    extents.push_back(extent);

    HandObservation hand;
    for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
      const cv::Point2f& p = located[j];
      const bool inside = p.x >= 0 && p.x <= width && p.y >= 0 && p.y <= height;
      hand.joints[JOINT_NAMES[j]] =
          RecognizedPoint{{p.x / width, p.y / height}, inside ? presence : 0.0f};
    }
    hand.chirality = ownChirality(read[2].ptr<float>()[0]);
    hands.push_back(std::move(hand));
  }
  return hands;
}

}  // namespace quillet::platform
