/*
 * Turns the observations of a LandmarkVision into JSON arrays, holding no state between frames
 * beyond the service reference and the kind. The constructor checks the kind once, and detect then
 * branches on it: faces go through face, while hands and bodies share joints. salient is a
 * separate query that does not look at the kind. Coordinates are rounded only as they are written
 * out, after any arithmetic on them.
 */
#include "landmarks/landmark_detector.h"

#include <array>
#include <cstddef>
#include <utility>

#include "base/box.h"
#include "base/vision_helper_error.h"

namespace quillet {
namespace {

constexpr int MAXIMUM_HAND_COUNT = 4;

// The facial regions that are output, in the order they are read; any other region the service
// supplies is ignored.
constexpr std::array<const char*, 10> FACE_REGIONS = {
    "leftEye",   "rightEye",  "leftEyebrow", "rightEyebrow", "nose",
    "outerLips", "innerLips", "faceContour", "leftPupil",    "rightPupil"};

Json boxJson(const NormalizedRect& rect) {
  auto values = box(rect);
  return Json::array({values[0], values[1], values[2], values[3]});
}

const char* chiralityName(Chirality chirality) {
  switch (chirality) {
    case Chirality::left:
      return "left";
    case Chirality::right:
      return "right";
    case Chirality::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// When no point passes the threshold the result is still {"joints": {}}, so a detected hand or
// body keeps its entry. The negated comparison also drops a NaN confidence.
Json joints(const std::map<std::string, RecognizedPoint>& points) {
  Json kept = Json::object();
  for (const auto& [name, point] : points) {
    // Compared in single precision: a confidence equal to the float nearest 0.1 is left out.
    if (!(point.confidence > 0.1f)) continue;
    kept[name] = Json::array({round4(point.location.x), round4(point.location.y),
                              round4(static_cast<double>(point.confidence))});
  }
  return Json{{"joints", std::move(kept)}};
}

// Only a reference to the service is kept, so it must outlive the detector.
LandmarkDetector::LandmarkDetector(LandmarkVision& vision, std::string kind)
    : vision_(vision), kind_(std::move(kind)) {
  if (kind_ != "faces" && kind_ != "hands" && kind_ != "pose") {
    throw VisionHelperError("Unknown landmark kind " + kind_ + ".");
  }
}

Json LandmarkDetector::detect(const PixelBuffer& frame) {
  Json detections = Json::array();
  if (kind_ == "faces") {
    for (const auto& observation : vision_.detectFaces(frame)) {
      detections.push_back(face(observation));
    }
  } else if (kind_ == "hands") {
    auto hands = vision_.detectHands(frame, MAXIMUM_HAND_COUNT);
    // The service is asked for at most four hands; never pass on more than were asked for.
    if (hands.size() > static_cast<std::size_t>(MAXIMUM_HAND_COUNT)) {
      hands.resize(MAXIMUM_HAND_COUNT);
    }
    for (const auto& hand : hands) {
      Json object = joints(hand.joints);
      object["chirality"] = chiralityName(hand.chirality);
      detections.push_back(std::move(object));
    }
  } else {
    // Only "pose" gets here, since the constructor refuses other kinds; a new kind needs its own
    // branch above.
    for (const auto& body : vision_.detectBodies(frame)) {
      detections.push_back(joints(body.joints));
    }
  }
  return detections;
}

// Without landmarks the "landmarks" member is absent; with landmarks but none of the listed
// regions it is an empty object.
Json LandmarkDetector::face(const FaceObservation& observation) const {
  const NormalizedRect& rect = observation.boundingBox;
  Json object{{"box", boxJson(rect)},
              {"confidence", round4(static_cast<double>(observation.confidence))}};
  if (!observation.landmarks) return object;
  Json regions = Json::object();
  for (const char* name : FACE_REGIONS) {
    auto found = observation.landmarks->find(name);
    if (found == observation.landmarks->end()) continue;
    Json points = Json::array();
    for (const NormalizedPoint& point : found->second) {
      // Region points are relative to the unrounded face rectangle; map them to the frame.
      double x = rect.x + point.x * rect.width;
      // With rect.y 0.2 and rect.height 0.5, a point.y of 0.4 gives 0.2 + 0.4 * 0.5 = 0.4 of the
      // frame.
      double y = rect.y + point.y * rect.height;
      points.push_back(Json::array({round4(x), round4(y)}));
    }
    regions[name] = std::move(points);
  }
  object["landmarks"] = std::move(regions);
  return object;
}

Json LandmarkDetector::salient(const PixelBuffer& frame) {
  Json boxes = Json::array();
  auto observations = vision_.attentionSaliency(frame);
  // The emptiness test must come first, because front() on an empty vector is undefined.
  if (observations.empty() || !observations.front().salientObjects) return boxes;
  for (const NormalizedRect& rect : *observations.front().salientObjects) {
    boxes.push_back(boxJson(rect));
  }
  return boxes;
}

}  // namespace quillet
