#include "backends/models/body_pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "backends/models/anchor_detections.h"
#include "backends/models/inference.h"
#include "backends/models/people_finder.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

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
constexpr float MINIMUM_PRESENCE = 0.5f;
constexpr float DUPLICATE_OVERLAP = 0.5f;
// A person found by the tiles who lies this much within another person's extent is part of them.
// The tiles look for people from a tenth of the frame's height: joints spanning less than this
// part of it are a hand or a head read as a whole person.
constexpr float PART_OF_ANOTHER = 0.5f;
constexpr float SMALLEST_TILED = 0.05f;
// The tiles' detector puts a circle round each body it finds; one larger than the tile is no person
// the tile holds (on rocks of a cliff it drew one a third again as large as its tile, that the
// landmark network then read as a person), and a person that large is the whole-frame view's.
constexpr float LARGEST_TILED = 1.0f;
// A person HOG or the tiles find is not read again where a sure detection, or another finder's
// person, already put a region of about the same place and size.
constexpr float SAME_REGION = 0.3f;
// Regions of one person read in two frames differ in side by at most this factor.
constexpr float SAME_SIZE = 1.5f;
// Frames are read at this long side at most: plenty for a 256-pixel crop of a person.
constexpr int WORKING_LONG_SIDE = 1280;
// The detector's tiles searched again in one frame at most. Each costs some 6 ms; on the street
// clip, where walkers change most tiles, every tile is searched again within 14 frames.
constexpr std::size_t TILES_PER_FRAME = 2;

constexpr std::array<const char*, 33> JOINT_NAMES = {
    "nose",       "leftEyeInner",  "leftEye",       "leftEyeOuter", "rightEyeInner",
    "rightEye",   "rightEyeOuter", "leftEar",       "rightEar",     "mouthLeft",
    "mouthRight", "leftShoulder",  "rightShoulder", "leftElbow",    "rightElbow",
    "leftWrist",  "rightWrist",    "leftPinky",     "rightPinky",   "leftIndex",
    "rightIndex", "leftThumb",     "rightThumb",    "leftHip",      "rightHip",
    "leftKnee",   "rightKnee",     "leftAnkle",     "rightAnkle",   "leftHeel",
    "rightHeel",  "leftFootIndex", "rightFootIndex"};
static_assert(JOINT_NAMES.size() == BODY_JOINTS);

// The axis-aligned square a region covers before it is turned.
cv::Rect2f squareBox(const RotatedSquare& region) {
  return cv::Rect2f(region.centre.x - region.side / 2, region.centre.y - region.side / 2,
                    region.side, region.side);
}

}  // namespace

BodyPoseDetector::BodyPoseDetector() : detector_(loadModel(POSE_DETECTOR_MODEL)) {}

BodyPoseDetector::~BodyPoseDetector() = default;

std::vector<BodyObservation> BodyPoseDetector::detectBodies(const PixelBuffer& frame) {
  const cv::Mat picture = workingPicture(frame, WORKING_LONG_SIDE);

  const auto people = weightedNonMaxSuppression(
      poseDetections(*detector_, picture, MINIMUM_DETECTION_SCORE), DETECTION_OVERLAP);

  // The people to read: every sure detection and the strongest few weak ones, by decreasing
  // score. Their crops go through the landmark network in one batch.
  std::vector<RotatedSquare> regions;
  std::vector<bool> weakness;
  // The regions that keep the other finders' people at about the same place from being read: a
  // weak detection is only a guess (on the street clip one lay over a group of three walkers and
  // read nobody), so where it lies HOG's and the tiles' people are read all the same.
  std::vector<RotatedSquare> covering;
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
    if (!weak) covering.push_back(region);
  }
  // Standing people too small for the detector's whole-frame view, where it found nobody. HOG
  // searches only where the picture changed since the last frame; the people of the last frame
  // where nothing changed are read where they were.
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  const std::vector<cv::Rect> changed = changedAreas(lastGrey_, grey);
  const std::vector<cv::Rect2f> standing = standingPeople(grey, changed);
  lastGrey_ = grey;
  const auto covered = [&](const RotatedSquare& candidate) {
    return std::any_of(covering.begin(), covering.end(), [&](const RotatedSquare& region) {
      return overlapRatio(squareBox(region), squareBox(candidate)) > SAME_REGION;
    });
  };
  const std::size_t standingFrom = regions.size();
  for (const cv::Rect2f& person : standing) {
    if (covered(bodyRegion(person))) continue;
    regions.push_back(bodyRegion(person));
    weakness.push_back(true);
  }
  covering.insert(covering.end(), regions.begin() + static_cast<std::ptrdiff_t>(standingFrom),
                  regions.end());
  // People in any pose (sitting, arms spread) too small for the detector's whole-frame view and
  // not upright for HOG: the detector over tiles. A tile is searched again once the picture has
  // changed within it since it was last searched, at most a few tiles a frame, those waiting
  // longest first; a cut or the first frame has every tile searched at once.
  const std::vector<cv::Rect> tiles = poseTiles(picture.size());
  const bool wholeChange =
      changed.size() == 1 && changed.front() == cv::Rect(0, 0, grey.cols, grey.rows);
  if (wholeChange || tileWaiting_.size() != tiles.size()) {
    tileWaiting_.assign(tiles.size(), frame_);
  } else {
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      if (tileWaiting_[t] < 0 &&
          std::any_of(changed.begin(), changed.end(),
                      [&](const cv::Rect& area) { return (area & tiles[t]).area() > 0; })) {
        tileWaiting_[t] = frame_;
      }
    }
  }
  std::vector<std::size_t> waiting;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (tileWaiting_[t] >= 0) waiting.push_back(t);
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [&](std::size_t a, std::size_t b) { return tileWaiting_[a] < tileWaiting_[b]; });
  if (!wholeChange && waiting.size() > TILES_PER_FRAME) waiting.resize(TILES_PER_FRAME);
  std::vector<cv::Rect> searched;
  for (const std::size_t t : waiting) {
    searched.push_back(tiles[t]);
    tileWaiting_[t] = -1;
  }
  ++frame_;
  // The tiles' people are regions[tiledFrom, tiledTo).
  const std::size_t tiledFrom = regions.size();
  const float tileSide = tiles.empty() ? 0.0f : static_cast<float>(tiles.front().height);
  for (const cv::Rect2f& person : posedPeople(picture, searched)) {
    if (person.height > LARGEST_TILED * tileSide || covered(bodyRegion(person))) continue;
    regions.push_back(bodyRegion(person));
    weakness.push_back(true);
  }
  const std::size_t tiledTo = regions.size();
  covering.insert(covering.end(), regions.begin() + static_cast<std::ptrdiff_t>(tiledFrom),
                  regions.end());
  // Found by the tiles: such a person must also stand or sit upright, as the tiles' detector
  // takes things for people that the landmark network then reads as one lying down.
  const auto tiled = [&](std::size_t i) { return i >= tiledFrom && i < tiledTo; };
  // A person of the last frame where nothing changed is found again where a region of about
  // their size read now holds their middle; else the region that showed them is read again.
  // Where something changed, HOG searched again: a region read again there would show what
  // stands beside the place a person left (a bollard, a bag) as a person.
  for (const RotatedSquare& last : lastPeople_) {
    const float side = last.side / BODY_SCALE;
    const cv::Rect2f person(last.centre.x - side / 2, last.centre.y - side / 2, side, side);
    if (std::any_of(changed.begin(), changed.end(),
                    [&](const cv::Rect& area) { return (cv::Rect2f(area) & person).area() > 0; })) {
      continue;
    }
    if (std::any_of(covering.begin(), covering.end(), [&](const RotatedSquare& region) {
          return std::abs(last.centre.x - region.centre.x) <= region.side / (2 * BODY_SCALE) &&
                 std::abs(last.centre.y - region.centre.y) <= region.side / (2 * BODY_SCALE) &&
                 std::max(region.side, last.side) <= SAME_SIZE * std::min(region.side, last.side);
        })) {
      continue;
    }
    regions.push_back(last);
    weakness.push_back(true);
  }
  lastPeople_.clear();
  if (regions.empty()) return {};
  const std::vector<BodyReading> readings = reader_.read(picture, regions);

  const float width = static_cast<float>(picture.cols), height = static_cast<float>(picture.rows);
  std::vector<BodyObservation> bodies;
  std::vector<cv::Rect2f> extents;
  // The tiles' people come last: a tile a third of the frame high sees the head and arms of a
  // person near the camera as a small person of their own, who is that person's part.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (!tiled(i)) order.push_back(i);
  }
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (tiled(i)) order.push_back(i);
  }
  for (const std::size_t i : order) {
    const BodyReading& reading = readings[i];
    if (!(reading.presence >= MINIMUM_PRESENCE)) continue;
    if (weakness[i] && reading.meanJointPresence() < MINIMUM_JOINT_PRESENCE_OF_WEAK) continue;
    const cv::Rect2f extent = reading.extent();
    if (tiled(i) && (!showsPerson(reading) || extent.height < SMALLEST_TILED * height ||
                     std::any_of(extents.begin(), extents.end(), [&](const cv::Rect2f& kept) {
                       return (kept & extent).area() > PART_OF_ANOTHER * extent.area();
                     }))) {
      continue;
    }
    if (overlapsAny(extents, extent, DUPLICATE_OVERLAP)) continue;
    extents.push_back(extent);
    lastPeople_.push_back(regions[i]);

    BodyObservation body;
    for (std::size_t j = 0; j < JOINT_NAMES.size(); ++j) {
      const cv::Point2f& p = reading.joints[j];
      body.joints[JOINT_NAMES[j]] =
          RecognizedPoint{{p.x / width, p.y / height}, reading.visibility[j]};
    }
    bodies.push_back(std::move(body));
  }
  return bodies;
}

}  // namespace quillet::platform
