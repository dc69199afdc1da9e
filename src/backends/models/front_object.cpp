#include "backends/models/front_object.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backends/models/inference.h"
#include "backends/models/instance_labels.h"
#include "backends/models/people_check.h"
#include "backends/pixels/frame_pixels.h"

namespace quillet::platform {
namespace {

constexpr const char* NETWORK = "isnet-1024.onnx";
constexpr int NETWORK_SIDE = 1024;
constexpr const char* SEARCH_NETWORK = "isnet-384.onnx";
constexpr int SEARCH_SIDE = 384;
// Instances under this share of the map are not searched: a small object is seldom two.
constexpr double kLeastShare = 0.02;
// An object in front is this share of the region at least and at most.
constexpr double kLeastPart = 0.2;
constexpr double kMostPart = 0.9;
// A colour patch under this share of the region is not looked at.
constexpr double kLeastPatch = 0.04;
// A crop reaches this part of its colour patch's width and height beyond it on each side.
constexpr double kMargin = 0.15;
// The crop of a piece seen again reaches this part of its width and height beyond it.
constexpr double kTight = 0.1;
// A class the detector finds in the region at kKnown or more, and in the part alone under
// kGone, is another object.
constexpr float kKnown = 0.5f;
constexpr float kGone = 0.25f;
// Pieces of the rest under this share of the map are noise.
constexpr double kSpeck = 0.001;
// The colours a region's pixels are split into.
constexpr int kColours = 2;
// The colour samples k-means works on, at most.
constexpr int kSamples = 20000;

// The largest 8-connected component of a mask, or an empty mask.
cv::Mat largestComponent(const cv::Mat& mask) {
  cv::Mat components, stats, centroids;
  const int found = cv::connectedComponentsWithStats(mask, components, stats, centroids, 8, CV_32S);
  int best = 0;
  for (int c = 1; c < found; ++c) {
    if (best == 0 || stats.at<int>(c, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) {
      best = c;
    }
  }
  if (best == 0) return cv::Mat::zeros(mask.size(), CV_8U);
  return components == best;
}

// The region's pixels split in two by their Lab colours: the largest patch of each colour. The
// clusters start from the region's darker and lighter halves, so the split does not depend on a
// random start.
std::vector<cv::Mat> colourPatches(const cv::Mat& lab, const cv::Mat& region) {
  std::vector<cv::Point> points;
  cv::findNonZero(region, points);
  if (points.size() < 2) return {};
  const std::size_t step = std::max<std::size_t>(1, points.size() / kSamples);
  cv::Mat samples;
  for (std::size_t i = 0; i < points.size(); i += step) {
    const cv::Vec3b c = lab.at<cv::Vec3b>(points[i]);
    samples.push_back(cv::Mat(cv::Matx13f(c[0], c[1], c[2])));
  }
  if (samples.rows < kColours) return {};
  // the samples in order of lightness, cut into kColours equal runs
  cv::Mat order;
  cv::sortIdx(samples.col(0).t(), order, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
  cv::Mat clusters(samples.rows, 1, CV_32S);
  for (int i = 0; i < samples.rows; ++i) {
    clusters.at<int>(order.at<int>(i)) = i * kColours / samples.rows;
  }
  cv::Mat centres;
  cv::kmeans(samples, kColours, clusters, cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0), 1,
             cv::KMEANS_USE_INITIAL_LABELS, centres);
  std::vector<cv::Mat> masks(kColours);
  for (cv::Mat& mask : masks) mask = cv::Mat::zeros(region.size(), CV_8U);
  for (const cv::Point& p : points) {
    const cv::Vec3b c = lab.at<cv::Vec3b>(p);
    double nearest = std::numeric_limits<double>::max();
    int which = 0;
    for (int k = 0; k < centres.rows; ++k) {
      const double d = std::pow(c[0] - centres.at<float>(k, 0), 2) +
                       std::pow(c[1] - centres.at<float>(k, 1), 2) +
                       std::pow(c[2] - centres.at<float>(k, 2), 2);
      if (d < nearest) nearest = d, which = k;
    }
    masks[static_cast<std::size_t>(which)].at<std::uint8_t>(p) = 255;
  }
  const cv::Mat dot = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  std::vector<cv::Mat> patches;
  for (cv::Mat& mask : masks) {
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, dot);
    patches.push_back(largestComponent(mask));
  }
  return patches;
}

// A box of map pixels widened by `margin` of its sides each way, within the map, and the pixels
// of the picture it covers.
std::pair<cv::Rect, cv::Rect> cropOf(const cv::Rect& box, double margin, cv::Size map,
                                     cv::Size picture) {
  const int dx = static_cast<int>(std::lround(margin * box.width));
  const int dy = static_cast<int>(std::lround(margin * box.height));
  const cv::Rect window =
      cv::Rect(box.x - dx, box.y - dy, box.width + 2 * dx, box.height + 2 * dy) &
      cv::Rect(0, 0, map.width, map.height);
  const double toPictureX = static_cast<double>(picture.width) / map.width;
  const double toPictureY = static_cast<double>(picture.height) / map.height;
  const cv::Rect inPicture = cv::Rect(static_cast<int>(std::floor(window.x * toPictureX)),
                                      static_cast<int>(std::floor(window.y * toPictureY)),
                                      static_cast<int>(std::ceil(window.width * toPictureX)),
                                      static_cast<int>(std::ceil(window.height * toPictureY))) &
                             cv::Rect(0, 0, picture.width, picture.height);
  return {window, inPicture};
}

// What the network sees in a crop of the picture: the map pixels of `box` widened by `margin` of
// its sides each way (within the map), and the foreground probability there at map size.
struct Seen {
  cv::Rect window;
  cv::Mat probability;
};

Seen seenIn(Model& network, const std::string& name, int side, const cv::Mat& picture, cv::Size map,
            const cv::Rect& box, double margin) {
  const auto [window, inPicture] = cropOf(box, margin, map, picture.size());
  if (window.empty() || inPicture.empty()) return {};
  const cv::Mat blob =
      inputBlob(shrunk(picture(inPicture), cv::Size(side, side)), true, 1.0 / 256.0, 128.0);
  const cv::Mat result = network.run(blob, "output");
  Seen seen{window, {}};
  cv::resize(outputPlane(result, name), seen.probability, window.size(), 0, 0, cv::INTER_LINEAR);
  return seen;
}

// The pieces of a crop's foreground that no inner edge of the crop cuts, each as a mask of the
// region at map size (its largest connected part within the region), when a proper part of it.
std::vector<cv::Mat> wholePieces(const Seen& seen, const cv::Mat& region, double regionArea) {
  std::vector<cv::Mat> pieces;
  if (seen.probability.empty()) return pieces;
  const cv::Rect& window = seen.window;
  cv::Mat components, stats, centroids;
  const int found = cv::connectedComponentsWithStats(seen.probability >= 0.5f, components, stats,
                                                     centroids, 8, CV_32S);
  for (int c = 1; c < found; ++c) {
    if (stats.at<int>(c, cv::CC_STAT_AREA) < kLeastPart * regionArea) continue;
    const int left = stats.at<int>(c, cv::CC_STAT_LEFT);
    const int top = stats.at<int>(c, cv::CC_STAT_TOP);
    const int right = left + stats.at<int>(c, cv::CC_STAT_WIDTH);
    const int bottom = top + stats.at<int>(c, cv::CC_STAT_HEIGHT);
    if ((left == 0 && window.x > 0) || (top == 0 && window.y > 0) ||
        (right == window.width && window.x + window.width < region.cols) ||
        (bottom == window.height && window.y + window.height < region.rows)) {
      continue;  // cut by the crop: not whole in it
    }
    cv::Mat part = cv::Mat::zeros(region.size(), CV_8U);
    part(window).setTo(255, (components == c) & region(window));
    part = largestComponent(part);
    const double area = cv::countNonZero(part);
    if (area < kLeastPart * regionArea || area > kMostPart * regionArea) continue;
    pieces.push_back(part);
  }
  return pieces;
}

// A class's strongest score in a picture and the centre of the anchor that gave it.
struct Known {
  float score = 0;
  cv::Point2f centre;
};

// The detector's strongest find of each of its classes (0 the background) over a picture
// squeezed to its input, as it was trained on whole photos.
std::vector<Known> knownObjects(Model& detector, const cv::Mat& bgr) {
  const std::vector<DetectorAnchor>& anchors = detectorAnchors();
  const cv::Mat found = wholePictureScores(detector, bgr);
  const float* row = found.ptr<float>();
  std::vector<Known> best(DETECTOR_CLASSES);
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    for (std::size_t c = 1; c < DETECTOR_CLASSES; ++c) {
      const float score = row[a * DETECTOR_CLASSES + c];
      if (score > best[c].score) best[c] = {score, anchors[a].centre};
    }
  }
  return best;
}

// The picture's pixels of a part (a mask at map size) within its box widened by `margin`, the
// rest grey (the detector's zero).
cv::Mat partAlone(const cv::Mat& picture, const cv::Mat& part, double margin) {
  const auto [window, inPicture] =
      cropOf(cv::boundingRect(part), margin, part.size(), picture.size());
  cv::Mat mask;
  cv::resize(part(window), mask, inPicture.size(), 0, 0, cv::INTER_NEAREST);
  cv::Mat alone(inPicture.size(), CV_8UC3, cv::Scalar(127, 127, 127));
  picture(inPicture).copyTo(alone, mask);
  return alone;
}

}  // namespace

bool splitFrontObject(const cv::Mat& picture, cv::Mat& labels, int& count) {
  if (count == 0) return false;
  const cv::Mat region = labels == 1;
  const double regionArea = cv::countNonZero(region);
  const double mapArea = static_cast<double>(labels.rows) * labels.cols;
  if (regionArea < kLeastShare * mapArea) return false;

  // The known objects of the picture whose find lies in the region's box: without one, there is
  // nothing to tell the region's parts apart by.
  auto detector = loadModel(OBJECT_DETECTOR_MODEL);
  const std::vector<Known> inPicture = knownObjects(*detector, picture);
  const cv::Rect regionBox = cv::boundingRect(region);
  std::vector<std::size_t> known;
  for (std::size_t c = 1; c < inPicture.size(); ++c) {
    const cv::Point2f at(inPicture[c].centre.x * static_cast<float>(region.cols),
                         inPicture[c].centre.y * static_cast<float>(region.rows));
    if (inPicture[c].score >= kKnown && regionBox.contains(at)) known.push_back(c);
  }
  if (known.empty()) return false;

  cv::Mat small, lab;
  cv::resize(picture, small, labels.size(), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);
  auto search = loadModel(SEARCH_NETWORK);
  std::vector<cv::Mat> seenWhole;
  for (const cv::Mat& patch : colourPatches(lab, region)) {
    if (cv::countNonZero(patch) < kLeastPatch * regionArea) continue;
    const Seen seen = seenIn(*search, SEARCH_NETWORK, SEARCH_SIDE, picture, labels.size(),
                             cv::boundingRect(patch), kMargin);
    for (cv::Mat& piece : wholePieces(seen, region, regionArea)) seenWhole.push_back(piece);
  }
  std::stable_sort(seenWhole.begin(), seenWhole.end(), [](const cv::Mat& a, const cv::Mat& b) {
    return cv::countNonZero(a) > cv::countNonZero(b);
  });
  // Each piece, largest first, seen again in a crop of its own through the full network: an
  // object in front is whole there too, and its outline follows the picture's better. The first
  // that is not a known object of the region, seen alone, is the object in front.
  auto network = loadModel(NETWORK);
  cv::Mat front;
  for (const cv::Mat& piece : seenWhole) {
    const Seen seen = seenIn(*network, NETWORK, NETWORK_SIDE, picture, labels.size(),
                             cv::boundingRect(piece), kTight);
    std::vector<cv::Mat> parts = wholePieces(seen, region, regionArea);
    if (parts.empty()) continue;
    // the part that holds most of the piece
    const cv::Mat* best = &parts.front();
    for (const cv::Mat& part : parts) {
      if (cv::countNonZero(part & piece) > cv::countNonZero(*best & piece)) best = &part;
    }
    const std::vector<Known> alone = knownObjects(*detector, partAlone(picture, *best, kTight));
    if (std::any_of(known.begin(), known.end(),
                    [&](std::size_t c) { return alone[c].score < kGone; })) {
      front = *best;
      break;
    }
  }
  if (front.empty()) return false;

  // Ids: 1 the object in front, 2 to count the other instances, then the pieces of the rest.
  cv::Mat pieces, stats, centroids;
  const int found =
      cv::connectedComponentsWithStats(region & ~front, pieces, stats, centroids, 8, CV_32S);
  std::vector<int> area(static_cast<std::size_t>(count + found), 0);
  cv::Mat ids(labels.size(), CV_32S);
  for (int y = 0; y < labels.rows; ++y) {
    const std::uint8_t* label = labels.ptr<std::uint8_t>(y);
    const std::uint8_t* inFront = front.ptr<std::uint8_t>(y);
    const int* piece = pieces.ptr<int>(y);
    int* id = ids.ptr<int>(y);
    for (int x = 0; x < labels.cols; ++x) {
      id[x] = inFront[x] ? 1 : label[x] != 1 ? label[x] : piece[x] > 0 ? count + piece[x] : 0;
      ++area[static_cast<std::size_t>(id[x])];
    }
  }
  // Numbered by area as every instance is (equal areas: lower id first, so the object in front
  // before the rest); specks and anything past 255 are dropped (the object in front is never a
  // speck: it is a proper part of the region).
  count = numberByArea(ids, area, kSpeck * mapArea, labels);
  return true;
}

}  // namespace quillet::platform
