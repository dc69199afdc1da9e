#include "backends/models/people_finder.h"

#include <algorithm>
#include <cmath>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>

#include "backends/models/inference.h"

namespace quillet::platform {
namespace {

constexpr const char* LANDMARK_MODEL = "pose_landmark_full.onnx";
constexpr int LANDMARK_INPUT = 256;
// Each landmark row: x, y, z, visibility logit, presence logit. The network adds rows of its own
// after the joints, so each crop's share of a batch is measured on the output.
constexpr std::size_t LANDMARK_VALUES = 5;

// HOG's window is 128 pixels high with about 96 of them person: pictures are scaled so that a
// person of a tenth of the picture's height fills the smallest window. Upscaling more than twice
// adds nothing the picture does not hold.
constexpr double WORKING_HEIGHT = 864;
constexpr double MOST_UPSCALING = 2;
// Pyramid levels 1.1 apart; a larger step (1.15, 1.2) lost a third of the people seen from
// behind on the street clip. Grouping keeps a window only where at least two overlapping hits
// agree; the default (three) lost people between two levels.
constexpr double PYRAMID_STEP = 1.1;
constexpr int GROUPING = 1;
// The person within HOG's window, measured on the marked people of the street clip: about 0.7
// of its height and 0.6 of its width, centred.
constexpr float PERSON_HEIGHT_IN_WINDOW = 0.7f;
constexpr float PERSON_WIDTH_IN_WINDOW = 0.6f;

constexpr float MINIMUM_PRESENCE = 0.5f;

const cv::HOGDescriptor& pedestrianDetector() {
  static const cv::HOGDescriptor detector = [] {
    cv::HOGDescriptor hog;
    hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    return hog;
  }();
  return detector;
}

}  // namespace

std::vector<cv::Rect2f> standingPeople(const cv::Mat& picture) {
  if (picture.empty()) return {};
  const double scale = std::min(MOST_UPSCALING, WORKING_HEIGHT / picture.rows);
  const cv::Size size(std::max(1, static_cast<int>(std::lround(picture.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(picture.rows * scale))));
  const cv::HOGDescriptor& hog = pedestrianDetector();
  if (size.width < hog.winSize.width || size.height < hog.winSize.height) return {};
  cv::Mat grey;
  if (picture.channels() == 1) {
    grey = picture;
  } else {
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  }
  cv::resize(grey, grey, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  std::vector<cv::Rect> windows;
  std::vector<double> weights;
  hog.detectMultiScale(grey, windows, weights, 0, cv::Size(8, 8), cv::Size(8, 8), PYRAMID_STEP,
                       GROUPING);
  // Surest first, so that of two readings of one person the surer is kept.
  std::vector<std::size_t> order(windows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return (a < weights.size() ? weights[a] : 0) > (b < weights.size() ? weights[b] : 0);
  });
  std::vector<cv::Rect2f> people;
  const float back = static_cast<float>(1.0 / scale);
  for (std::size_t i : order) {
    const cv::Rect& window = windows[i];
    const float width = window.width * PERSON_WIDTH_IN_WINDOW * back;
    const float height = window.height * PERSON_HEIGHT_IN_WINDOW * back;
    const float centreX = (window.x + window.width / 2.0f) * back;
    const float centreY = (window.y + window.height / 2.0f) * back;
    people.emplace_back(centreX - width / 2, centreY - height / 2, width, height);
  }
  return people;
}

RotatedSquare bodyRegion(const cv::Rect2f& person) {
  RotatedSquare region;
  region.centre = cv::Point2f(person.x + person.width / 2, person.y + person.height / 2);
  region.side = person.height * BODY_SCALE;
  region.rotation = 0;
  return region;
}

cv::Rect2f BodyReading::extent() const {
  return extentOf(std::vector<cv::Point2f>(joints.begin(), joints.end()));
}

float BodyReading::meanJointPresence() const {
  float sum = 0;
  for (float p : jointPresence) sum += p;
  return sum / static_cast<float>(BODY_JOINTS);
}

BodyReader::BodyReader(bool segmentation)
    : network_(loadModel(segmentation ? POSE_WITH_SEGMENTATION : LANDMARK_MODEL)),
      segmentation_(segmentation) {}

std::vector<BodyReading> BodyReader::read(const cv::Mat& picture,
                                          const std::vector<RotatedSquare>& regions) {
  if (regions.empty()) return {};
  std::vector<cv::Mat> crops;
  for (const RotatedSquare& region : regions) {
    crops.push_back(cropRotated(picture, region, LANDMARK_INPUT));
  }
  std::vector<std::string> outputs{"landmarks", "pose_flag"};
  if (segmentation_) outputs.push_back("segmentation");
  const auto read = network_->run(
      cv::dnn::blobFromImages(crops, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false, CV_32F),
      outputs);
  const std::size_t maskStride =
      segmentation_
          ? batchStride(read[2], regions.size(), LANDMARK_INPUT, LANDMARK_INPUT, LANDMARK_MODEL)
          : 0;
  const std::size_t stride =
      batchStride(read[0], regions.size(), LANDMARK_VALUES, BODY_JOINTS, LANDMARK_MODEL);
  const std::size_t flagStride = batchStride(read[1], regions.size(), 1, 1, LANDMARK_MODEL);
  std::vector<BodyReading> readings;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    BodyReading reading;
    reading.region = regions[i];
    reading.presence = read[1].ptr<float>()[i * flagStride];
    const float* rows = read[0].ptr<float>() + i * stride;
    for (std::size_t j = 0; j < BODY_JOINTS; ++j) {
      const float* row = rows + j * LANDMARK_VALUES;
      reading.joints[j] = fromCrop(regions[i], LANDMARK_INPUT, {row[0], row[1]});
      reading.visibility[j] = sigmoid(row[3]);
      reading.jointPresence[j] = sigmoid(row[4]);
    }
    if (segmentation_) {
      const cv::Mat logits(LANDMARK_INPUT, LANDMARK_INPUT, CV_32F,
                           const_cast<float*>(read[2].ptr<float>()) + i * maskStride);
      cv::Mat negative;
      cv::exp(-logits, negative);
      reading.segmentation = 1.0 / (1.0 + negative);
    }
    readings.push_back(reading);
  }
  return readings;
}

bool showsPerson(const BodyReading& reading) { return reading.presence >= MINIMUM_PRESENCE; }

}  // namespace quillet::platform
