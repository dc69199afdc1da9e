#include "backends/models/people_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "backends/models/inference.h"

namespace quillet::platform {
namespace {

constexpr std::size_t CLASSES = DETECTOR_CLASSES;
constexpr std::size_t PERSON = DETECTOR_PERSON;
constexpr std::size_t ANCHORS = 1917;

// The square of `side` picture pixels centred on `centre`, at the detector's input size; what lies
// outside the picture is grey (the detector's zero).
cv::Mat squareCrop(const cv::Mat& picture, cv::Point2f centre, float side) {
  const double scale = OBJECT_DETECTOR_INPUT / static_cast<double>(side);
  // warpAffine addresses pixel centres: crop index u sits at u + 0.5, picture position x at x - 0.5
  const double half = OBJECT_DETECTOR_INPUT / 2.0;
  const cv::Matx23d toCrop(scale, 0, half - 0.5 - (centre.x - 0.5) * scale, 0, scale,
                           half - 0.5 - (centre.y - 0.5) * scale);
  cv::Mat crop;
  cv::warpAffine(picture, crop, cv::Mat(toCrop),
                 cv::Size(OBJECT_DETECTOR_INPUT, OBJECT_DETECTOR_INPUT), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(127.5, 127.5, 127.5));
  return crop;
}

}  // namespace

const std::vector<DetectorAnchor>& detectorAnchors() {
  // Layer by layer: feature maps of these many cells a side, these many anchors a cell, of these
  // heights (0.2 to 0.95 from the second layer on), cell by cell in rows.
  struct Layer {
    int cells;
    int perCell;
    float scale;
  };
  static const std::vector<DetectorAnchor> anchors = [] {
    constexpr std::array<Layer, 6> layers = {
        {{19, 3, 0.1f}, {10, 6, 0.35f}, {5, 6, 0.5f}, {3, 6, 0.65f}, {2, 6, 0.8f}, {1, 6, 0.95f}}};
    std::vector<DetectorAnchor> all;
    for (const Layer& layer : layers) {
      const auto side = static_cast<float>(layer.cells);
      for (int y = 0; y < layer.cells; ++y) {
        for (int x = 0; x < layer.cells; ++x) {
          for (int k = 0; k < layer.perCell; ++k) {
            all.push_back(
                {{(static_cast<float>(x) + 0.5f) / side, (static_cast<float>(y) + 0.5f) / side},
                 layer.scale});
          }
        }
      }
    }
    return all;
  }();
  return anchors;
}

cv::Mat wholePictureScores(Model& detector, const cv::Mat& bgr) {
  cv::Mat input;
  cv::resize(bgr, input, cv::Size(OBJECT_DETECTOR_INPUT, OBJECT_DETECTOR_INPUT), 0, 0,
             cv::INTER_AREA);
  // RGB scaled to [-1, 1], as the detector was trained
  cv::Mat found = detector.run(inputBlob(input, true, 2.0 / 255.0, 127.5), "scores");
  batchStride(found, 1, CLASSES, ANCHORS, OBJECT_DETECTOR_MODEL);  // throws on another shape
  return found;
}

PeopleCheck::PeopleCheck() : network_(loadModel(OBJECT_DETECTOR_MODEL)) {}

std::vector<float> PeopleCheck::personScores(const cv::Mat& picture,
                                             const std::vector<cv::Rect2f>& people) {
  std::vector<float> scores;
  for (const cv::Rect2f& person : people) {
    const cv::Point2f centre(person.x + person.width / 2, person.y + person.height / 2);
    float best = 0;
    for (float scale : CHECKED_SCALES) {
      const cv::Mat crop =
          squareCrop(picture, centre, scale * std::max(person.width, person.height));
      // RGB scaled to [-1, 1], as the detector was trained; one picture a run (its reshapes hold
      // a batch of one)
      const cv::Mat found = network_->run(inputBlob(crop, true, 2.0 / 255.0, 127.5), "scores");
      batchStride(found, 1, CLASSES, ANCHORS, OBJECT_DETECTOR_MODEL);  // throws on another shape
      const float* row = found.ptr<float>();
      for (std::size_t a = 0; a < ANCHORS; ++a) best = std::max(best, row[a * CLASSES + PERSON]);
      if (best >= LEAST_PERSON_SCORE) break;  // a person: the other square cannot change that
    }
    scores.push_back(best);
  }
  return scores;
}

std::vector<bool> PeopleCheck::arePeople(const cv::Mat& picture,
                                         const std::vector<cv::Rect2f>& people) {
  const float marginX = EDGE_MARGIN * static_cast<float>(picture.cols);
  const float marginY = EDGE_MARGIN * static_cast<float>(picture.rows);
  std::vector<bool> are(people.size(), true);
  std::vector<cv::Rect2f> checked;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < people.size(); ++i) {
    const cv::Rect2f& p = people[i];
    if (p.x <= marginX || p.y <= marginY ||
        p.x + p.width >= static_cast<float>(picture.cols) - marginX ||
        p.y + p.height >= static_cast<float>(picture.rows) - marginY) {
      continue;  // cut by the edge
    }
    checked.push_back(p);
    which.push_back(i);
  }
  const std::vector<float> scores = personScores(picture, checked);
  for (std::size_t k = 0; k < which.size(); ++k) are[which[k]] = scores[k] >= LEAST_PERSON_SCORE;
  return are;
}

std::vector<cv::Rect2f> PeopleCheck::tallPeople(const cv::Mat& picture, float least) {
  if (picture.empty()) return {};
  const cv::Mat found = wholePictureScores(*network_, picture);
  const float* row = found.ptr<float>();
  const std::vector<DetectorAnchor>& anchors = detectorAnchors();
  const auto width = static_cast<float>(picture.cols), height = static_cast<float>(picture.rows);
  std::vector<std::pair<float, cv::Rect2f>> people;
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const float score = row[a * CLASSES + PERSON];
    if (anchors[a].scale < least || score < LEAST_FOUND) continue;
    const float side = anchors[a].scale * height;
    const cv::Point2f centre(anchors[a].centre.x * width, anchors[a].centre.y * height);
    people.push_back({score, {centre.x - side / 2, centre.y - side / 2, side, side}});
  }
  std::stable_sort(people.begin(), people.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<cv::Rect2f> boxes;
  for (const auto& [score, box] : people) boxes.push_back(box);
  return boxes;
}

}  // namespace quillet::platform
