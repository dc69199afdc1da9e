#include "backends/models/people_finder.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <set>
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
// A person stands, walks, sits or bends with their shoulders above their hips: the line from the
// hips' middle to the shoulders' middle leans at most MOST_TORSO_TILT from the vertical. Measured
// on people pasted at a tenth to two fifths of a 1080p frame's height (standing, seen from
// behind, arms spread, sitting, in a crowd, cut by the frame's edge): at most 12 degrees; on a
// polar bear walking, that the network reads as a person with pose presence 0.94 to 1, 150 to
// 166 degrees (its "torso" runs along its back).
constexpr float MOST_TORSO_TILT = static_cast<float>(CV_PI / 3);
constexpr std::size_t LEFT_SHOULDER = 11, RIGHT_SHOULDER = 12, LEFT_HIP = 23, RIGHT_HIP = 24;

constexpr int DETECTOR_INPUT = 224;
constexpr int DETECTOR_KEYPOINTS = 4;
// Tiles a third of the picture's height, each overlapping the next by a quarter of its side (a
// person of a tenth of the height lies whole in at least one). Measured on composites of people
// a tenth of a 1080p frame's height: tiles of a third and of a quarter both found people
// sitting, with arms spread or seen from behind at 0.95 to 0.98 (of a crowd of five, each found
// three, not the same three); a quarter costs twice the tiles. The score of one person moves
// from 0.4 to 0.9 as the tiles move by a few pixels, so a few are found only at a later sweep.
// Under MINIMUM_TILE_SCORE (tried 0.3) no more people were found, and more trees and rocks.
constexpr double TILE_PART = 1.0 / 3;
constexpr double TILE_STEP = 0.75;
constexpr float MINIMUM_TILE_SCORE = 0.5f;
constexpr float TILE_OVERLAP = 0.3f;

// The starts of tiles of `side` that cover `length` with steps of at most `step`, evenly spread.
std::vector<int> tileStarts(int length, int side, int step) {
  if (length <= side) return {0};
  const int count = (length - side + step - 1) / step + 1;
  std::vector<int> starts;
  for (int i = 0; i < count; ++i) {
    starts.push_back(
        static_cast<int>(std::lround(static_cast<double>(i) * (length - side) / (count - 1))));
  }
  return starts;
}

// Searching areas of a picture: each area is widened by a quarter of HOG's window height, or by
// AREA_MARGIN of its own height when that is more (a person who moved changed the picture over
// their body; the window that finds them holds a margin round it).
constexpr double AREA_MARGIN = 0.3;
// HOG's windows lie on a grid of this step at every pyramid level, starting this far outside the
// level's picture (its padding).
constexpr int WINDOW_STEP = 8;
// Windows of a person found at nearby places and levels are grouped as OpenCV's own search
// groups them.
constexpr double GROUPING_EPS = 0.2;

// A pixel of the pictures compared at CHANGE_HEIGHT rows changed when its grey moved by more than
// CHANGE_LEVEL; where more than MOST_CHANGED of them did, the whole picture is searched. Between
// samples a fifth of a second apart of the street clip, its compression noise on still ground
// stays under the level and the walkers change 3 to 4 % of the picture.
constexpr double MOST_CHANGED = 0.5;

// The areas widened by their margins, in the working picture's pixels.
std::vector<cv::Rect2d> searchAreas(const std::vector<cv::Rect>& areas, double scale,
                                    const cv::Size& window) {
  std::vector<cv::Rect2d> searches;
  for (const cv::Rect& area : areas) {
    if (area.empty()) continue;
    const double height = area.height * scale;
    const double margin = std::max(window.height / 4.0, AREA_MARGIN * height);
    searches.emplace_back(area.x * scale - margin, area.y * scale - margin,
                          area.width * scale + 2 * margin, height + 2 * margin);
  }
  return searches;
}

// The part of a pyramid level to search for an area (in the level's pixels): at least one window,
// its corner on the windows' grid, within the level.
cv::Rect levelPart(const cv::Rect2d& area, double levelScale, const cv::Size& level,
                   const cv::Size& window) {
  double left = area.x / levelScale, top = area.y / levelScale;
  double right = (area.x + area.width) / levelScale, bottom = (area.y + area.height) / levelScale;
  if (right - left < window.width) {
    const double middle = (left + right) / 2;
    left = middle - window.width / 2.0;
    right = middle + window.width / 2.0;
  }
  if (bottom - top < window.height) {
    const double middle = (top + bottom) / 2;
    top = middle - window.height / 2.0;
    bottom = middle + window.height / 2.0;
  }
  if (right <= 0 || bottom <= 0 || left >= level.width || top >= level.height) return {};
  const auto onGrid = [](double at) {
    return static_cast<int>(std::floor(at / WINDOW_STEP)) * WINDOW_STEP;
  };
  const int x0 = std::clamp(onGrid(left), 0, onGrid(level.width - window.width));
  const int y0 = std::clamp(onGrid(top), 0, onGrid(level.height - window.height));
  const int x1 = std::clamp(static_cast<int>(std::ceil(right)), x0 + window.width, level.width);
  const int y1 = std::clamp(static_cast<int>(std::ceil(bottom)), y0 + window.height, level.height);
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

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
  return standingPeople(picture, {cv::Rect(0, 0, picture.cols, picture.rows)});
}

std::vector<cv::Rect2f> standingPeople(const cv::Mat& picture, const std::vector<cv::Rect>& areas) {
  if (picture.empty() || areas.empty()) return {};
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
  // The pyramid of OpenCV's own multi-scale search, levels PYRAMID_STEP apart down to one window,
  // each searched over the parts that the areas cover. Each part starts on the windows' grid
  // and the padding is read from the level round it, so a window searched in a part is the
  // window of the same place in a search of the whole level, with the same score.
  std::vector<double> levels;
  for (double s = 1; static_cast<int>(levels.size()) < hog.nlevels; s *= PYRAMID_STEP) {
    levels.push_back(s);
    if (cvRound(size.width / s) < hog.winSize.width ||
        cvRound(size.height / s) < hog.winSize.height)
      break;
  }
  const std::vector<cv::Rect2d> searches = searchAreas(areas, scale, hog.winSize);
  std::vector<std::vector<cv::Rect>> levelWindows(levels.size());
  std::vector<std::vector<double>> levelWeights(levels.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(levels.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const double s = levels[static_cast<std::size_t>(k)];
      const cv::Size levelSize(cvRound(size.width / s), cvRound(size.height / s));
      if (levelSize.width < hog.winSize.width || levelSize.height < hog.winSize.height) continue;
      cv::Mat level = grey;
      if (levelSize != size) cv::resize(grey, level, levelSize, 0, 0, cv::INTER_LINEAR_EXACT);
      std::vector<cv::Rect> parts;
      for (const cv::Rect2d& search : searches) {
        const cv::Rect part = levelPart(search, s, levelSize, hog.winSize);
        if (!part.empty()) parts.push_back(part);
      }
      // Two overlapping parts are searched as one where that searches no more pixels (their
      // overlap's gradients and histograms are computed once); a window searched in two parts
      // still counts once.
      for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < parts.size() && !joined; ++i) {
          for (std::size_t j = i + 1; j < parts.size(); ++j) {
            const cv::Rect both = parts[i] | parts[j];
            if ((parts[i] & parts[j]).empty() || both.area() > parts[i].area() + parts[j].area()) {
              continue;
            }
            parts[i] = both;
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
            joined = true;
            break;
          }
        }
      }
      std::set<std::pair<int, int>> seen;
      for (const cv::Rect& part : parts) {
        std::vector<cv::Point> hits;
        std::vector<double> weights;
        hog.detect(level(part), hits, weights, 0, cv::Size(WINDOW_STEP, WINDOW_STEP),
                   cv::Size(WINDOW_STEP, WINDOW_STEP));
        for (std::size_t i = 0; i < hits.size(); ++i) {
          const cv::Point at = hits[i] + part.tl();
          if (!seen.insert({at.x, at.y}).second) continue;
          levelWindows[static_cast<std::size_t>(k)].emplace_back(
              cvRound(at.x * s), cvRound(at.y * s), cvRound(hog.winSize.width * s),
              cvRound(hog.winSize.height * s));
          levelWeights[static_cast<std::size_t>(k)].push_back(i < weights.size() ? weights[i] : 0);
        }
      }
    }
  });
  std::vector<cv::Rect> windows;
  std::vector<double> weights;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    windows.insert(windows.end(), levelWindows[k].begin(), levelWindows[k].end());
    weights.insert(weights.end(), levelWeights[k].begin(), levelWeights[k].end());
  }
  hog.groupRectangles(windows, weights, GROUPING, GROUPING_EPS);
  // Within the picture, as OpenCV's own search gives them (a window reaches past the picture's
  // edge round a person standing near it).
  for (cv::Rect& window : windows) window &= cv::Rect(0, 0, size.width, size.height);
  // Surest first, so that of two readings of one person the surer is kept.
  std::vector<std::size_t> order(windows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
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

cv::Mat changeView(const cv::Mat& grey, int height) {
  if (grey.rows <= height) return grey;
  const double scale = static_cast<double>(height) / grey.rows;
  cv::Mat view;
  cv::resize(grey, view,
             cv::Size(std::max(1, static_cast<int>(std::lround(grey.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(grey.rows * scale)))),
             0, 0, cv::INTER_AREA);
  return view;
}

std::vector<cv::Rect> changedAreas(const cv::Mat& before, const cv::Mat& now, int height,
                                   int level) {
  const cv::Rect whole(0, 0, now.cols, now.rows);
  if (now.empty()) return {};
  if (before.size() != now.size() || before.type() != now.type()) return {whole};
  const double scale = std::min(1.0, static_cast<double>(height) / now.rows);
  cv::Mat difference;
  cv::absdiff(changeView(before, height), changeView(now, height), difference);
  cv::Mat changed = difference > level;
  if (cv::countNonZero(changed) > MOST_CHANGED * static_cast<double>(changed.total())) {
    return {whole};
  }
  // A walker's legs, arms and head change apart from one another: joined, they are one place.
  cv::dilate(changed, changed, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  std::vector<std::vector<cv::Point>> outlines;
  cv::findContours(changed, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> areas;
  const double back = 1.0 / scale;
  for (const auto& outline : outlines) {
    const cv::Rect place = cv::boundingRect(outline);
    const cv::Point topLeft(static_cast<int>(std::floor(place.x * back)),
                            static_cast<int>(std::floor(place.y * back)));
    const cv::Point bottomRight(static_cast<int>(std::ceil(place.br().x * back)),
                                static_cast<int>(std::ceil(place.br().y * back)));
    areas.push_back(cv::Rect(topLeft, bottomRight) & whole);
  }
  return areas;
}

std::vector<AnchorDetection> poseDetections(Model& detector, const cv::Mat& picture,
                                            float minimumScore) {
  static const std::vector<cv::Point2f> anchors =
      anchorCentres(DETECTOR_INPUT, {{8, 2}, {16, 2}, {32, 6}});
  const Letterbox box = letterbox(picture, DETECTOR_INPUT);
  const auto outputs = detector.run(inputBlob(box.image, true, 1.0 / 127.5, 127.5),
                                    std::vector<std::string>{"regressors", "classificators"});
  return decodeDetections(outputs[0], outputs[1], anchors, DETECTOR_INPUT, DETECTOR_KEYPOINTS,
                          minimumScore, box);
}

namespace {

// Each detection's person: a square centred on the hips, as high as the circle round the body.
std::vector<cv::Rect2f> bodyBoxes(const std::vector<AnchorDetection>& detections) {
  std::vector<cv::Rect2f> people;
  for (const AnchorDetection& person : detections) {
    const cv::Point2f hips = person.keypoints[HIP_CENTRE_KEYPOINT];
    const cv::Point2f reach = person.keypoints[BODY_CIRCLE_KEYPOINT] - hips;
    const float radius = std::hypot(reach.x, reach.y);
    if (!(radius >= 1.0f)) continue;
    people.emplace_back(hips.x - radius, hips.y - radius, 2 * radius, 2 * radius);
  }
  return people;
}

}  // namespace

std::vector<cv::Rect> poseTiles(const cv::Size& picture) {
  if (picture.empty()) return {};
  const int side = std::max(1, static_cast<int>(std::lround(picture.height * TILE_PART)));
  const int step = std::max(1, static_cast<int>(std::lround(side * TILE_STEP)));
  std::vector<cv::Rect> tiles;
  for (int top : tileStarts(picture.height, side, step)) {
    for (int left : tileStarts(picture.width, side, step)) {
      tiles.push_back(cv::Rect(left, top, side, side) &
                      cv::Rect(0, 0, picture.width, picture.height));
    }
  }
  return tiles;
}

std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, const std::vector<cv::Rect>& tiles) {
  if (picture.empty()) return {};
  static const std::shared_ptr<Model> detector = loadModel(POSE_DETECTOR_MODEL);
  std::vector<AnchorDetection> found;
  for (const cv::Rect& tile : tiles) {
    const cv::Rect inside = tile & cv::Rect(0, 0, picture.cols, picture.rows);
    if (inside.empty()) continue;
    const cv::Point2f shift(static_cast<float>(inside.x), static_cast<float>(inside.y));
    for (AnchorDetection& detection :
         poseDetections(*detector, picture(inside), MINIMUM_TILE_SCORE)) {
      detection.box += shift;
      for (cv::Point2f& point : detection.keypoints) point += shift;
      found.push_back(std::move(detection));
    }
  }
  // One person seen in two overlapping tiles is one detection.
  return bodyBoxes(weightedNonMaxSuppression(std::move(found), TILE_OVERLAP));
}

std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, std::size_t first, std::size_t count) {
  const std::vector<cv::Rect> tiles = poseTiles(picture.size());
  if (tiles.empty()) return {};
  if (count == 0 || count > tiles.size()) count = tiles.size();
  std::vector<cv::Rect> chosen;
  for (std::size_t k = 0; k < count; ++k) chosen.push_back(tiles[(first + k) % tiles.size()]);
  return posedPeople(picture, chosen);
}

std::vector<cv::Rect2f> posedPeople(const cv::Mat& picture, const cv::Rect& area) {
  return posedPeople(picture, std::vector<cv::Rect>{area});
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
  const auto read = network_->run(inputBlobs(crops, true, 1.0 / 255.0, 0.0), outputs);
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

bool showsPerson(const BodyReading& reading) {
  if (!(reading.presence >= MINIMUM_PRESENCE)) return false;
  const cv::Point2f shoulders =
      (reading.joints[LEFT_SHOULDER] + reading.joints[RIGHT_SHOULDER]) * 0.5f;
  const cv::Point2f hips = (reading.joints[LEFT_HIP] + reading.joints[RIGHT_HIP]) * 0.5f;
  const cv::Point2f torso = shoulders - hips;
  // Up is towards smaller y.
  return -torso.y >= std::cos(MOST_TORSO_TILT) * std::hypot(torso.x, torso.y);
}

}  // namespace quillet::platform
