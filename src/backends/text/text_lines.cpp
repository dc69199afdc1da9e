#include "backends/text/text_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "backends/models/inference.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

constexpr const char* DETECTOR_MODEL = "ppocr_det_960.onnx";
constexpr const char* DETECTOR_OUTPUT = "sigmoid_0.tmp_0";
constexpr int DETECTOR_SIDE = 960;
// ImageNet statistics, applied to the channels in the detector's own BGR order.
constexpr double DETECTOR_MEAN[3] = {0.485, 0.456, 0.406};
constexpr double DETECTOR_STD[3] = {0.229, 0.224, 0.225};

// Pictures shrunk by more than this get the second look for thin light strokes; its neighbourhood
// is THIN_STROKE_SPREAD pixels of the shrunk picture wide, at most MAX_SPREAD of the picture.
constexpr double THIN_STROKES_BELOW = 0.75;
constexpr double THIN_STROKE_SPREAD = 1.5;
constexpr int MAX_SPREAD = 15;
// A line of the second look sharing more than this of its bounds with a line of the first is the
// same line.
constexpr double OVERLAP = 0.2;

constexpr float BINARY_THRESHOLD = 0.3f;
constexpr double BOX_THRESHOLD = 0.6;
constexpr double UNCLIP_RATIO = 1.5;
// Rectangles with a shorter side than this (map pixels) are specks, before and after unclipping.
constexpr float MIN_SIDE = 3;
// More contours than this in one map is noise (a texture), not lines of text.
constexpr std::size_t MAX_CANDIDATES = 1000;

// The detector's probability map of the picture: the map (960 x 960) and the part of it that
// covers the picture.
cv::Mat probabilityMap(const cv::Mat& bgr, double scale, cv::Size& covered) {
  covered = cv::Size(std::clamp(static_cast<int>(std::lround(bgr.cols * scale)), 1, DETECTOR_SIDE),
                     std::clamp(static_cast<int>(std::lround(bgr.rows * scale)), 1, DETECTOR_SIDE));
  cv::Mat square(DETECTOR_SIDE, DETECTOR_SIDE, CV_32FC3, cv::Scalar::all(0));
  cv::Mat scaled;
  cv::resize(bgr, scaled, covered, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  scaled.convertTo(square(cv::Rect(cv::Point(), covered)), CV_32FC3, 1.0 / 255);
  // Normalise the whole square: the padding gets the value of black, as in training.
  square -= cv::Scalar(DETECTOR_MEAN[0], DETECTOR_MEAN[1], DETECTOR_MEAN[2]);
  cv::divide(square, cv::Scalar(DETECTOR_STD[0], DETECTOR_STD[1], DETECTOR_STD[2]), square);
  const cv::Mat blob = inputBlob(square, false, 1.0, 0.0);
  const cv::Mat output = loadModel(DETECTOR_MODEL)->run(blob, DETECTOR_OUTPUT);
  if (output.total() != static_cast<std::size_t>(DETECTOR_SIDE) * DETECTOR_SIDE) {
    throw VisionHelperError("The text detector gave a map of an unexpected size.");
  }
  return cv::Mat(DETECTOR_SIDE, DETECTOR_SIDE, CV_32F, const_cast<float*>(output.ptr<float>()))
      .clone();
}

// Mean probability inside the contour itself: a slightly curved line leaves empty corners in its
// rectangle, which would drag a rectangle's mean under the threshold.
double contourScore(const cv::Mat& map, const std::vector<cv::Point>& contour) {
  const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, map.cols, map.rows);
  if (bounds.empty()) return 0;
  cv::Mat mask(bounds.size(), CV_8U, cv::Scalar(0));
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(1), cv::LINE_8, 0,
               -bounds.tl());
  return cv::mean(map(bounds), mask)[0];
}

// The lines of the map, in picture pixels.
std::vector<TextLine> findLines(const cv::Mat& map, cv::Size covered, cv::Size picture) {
  const cv::Mat binary = map(cv::Rect(cv::Point(), covered)) > BINARY_THRESHOLD;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  if (contours.size() > MAX_CANDIDATES) contours.resize(MAX_CANDIDATES);

  const double sx = static_cast<double>(picture.width) / covered.width;
  const double sy = static_cast<double>(picture.height) / covered.height;
  std::vector<TextLine> lines;
  for (const std::vector<cv::Point>& contour : contours) {
    const cv::RotatedRect core = cv::minAreaRect(contour);
    if (std::min(core.size.width, core.size.height) < MIN_SIDE) continue;
    if (contourScore(map, contour) < BOX_THRESHOLD) continue;
    // Grow the core by its area * ratio / perimeter on every side.
    const double w = core.size.width, h = core.size.height;
    const double grow = w * h * UNCLIP_RATIO / (2 * (w + h));
    const cv::RotatedRect box(
        core.center, cv::Size2f(static_cast<float>(w + 2 * grow), static_cast<float>(h + 2 * grow)),
        core.angle);
    if (std::min(box.size.width, box.size.height) < MIN_SIDE + 2) continue;

    cv::Point2f corners[4];
    box.points(corners);
    cv::Point2d p[4];
    for (int i = 0; i < 4; ++i) p[i] = cv::Point2d(corners[i].x * sx, corners[i].y * sy);
    // Sides p0-p1 and p1-p2; the longer one runs along the text.
    cv::Point2d a = p[1] - p[0], b = p[2] - p[1];
    if (cv::norm(a) < cv::norm(b)) std::swap(a, b);
    TextLine line;
    line.length = cv::norm(a);
    line.height = cv::norm(b);
    if (line.length <= 0 || line.height <= 0) continue;
    line.along = a / line.length;
    if (line.along.x < 0 || (line.along.x == 0 && line.along.y > 0)) line.along = -line.along;
    line.centre = (p[0] + p[2]) * 0.5;
    double left = p[0].x, right = p[0].x, top = p[0].y, bottom = p[0].y;
    for (const cv::Point2d& q : p) {
      left = std::min(left, q.x);
      right = std::max(right, q.x);
      top = std::min(top, q.y);
      bottom = std::max(bottom, q.y);
    }
    left = std::clamp(left, 0.0, static_cast<double>(picture.width));
    right = std::clamp(right, 0.0, static_cast<double>(picture.width));
    top = std::clamp(top, 0.0, static_cast<double>(picture.height));
    bottom = std::clamp(bottom, 0.0, static_cast<double>(picture.height));
    if (right <= left || bottom <= top) continue;
    line.bounds = cv::Rect2d(left, top, right - left, bottom - top);
    lines.push_back(line);
  }
  return lines;
}

// Whether two lines share more than OVERLAP of the smaller one's bounds.
bool overlapping(const TextLine& a, const TextLine& b) {
  const double shared = (a.bounds & b.bounds).area();
  return shared > OVERLAP * std::min(a.bounds.area(), b.bounds.area());
}

}  // namespace

std::vector<TextLine> detectTextLines(const cv::Mat& bgr) {
  const double scale = static_cast<double>(DETECTOR_SIDE) / std::max(bgr.cols, bgr.rows);
  cv::Size covered;
  std::vector<TextLine> lines = findLines(probabilityMap(bgr, scale, covered), covered, bgr.size());
  // Shrinking a large picture to the detector's side averages thin light strokes (thin white type
  // over sky or a wall, a pixel or two wide) into their ground. A second look at the picture with
  // every pixel the brightest of a neighbourhood about as wide as what shrinking averages into
  // one keeps them; the lines it finds where the first look found none are added. (Where both
  // found a line the first one's stands: the brightest pixels thin dark type.)
  if (scale < THIN_STROKES_BELOW) {
    const int side =
        std::clamp(static_cast<int>(std::lround(THIN_STROKE_SPREAD / scale)), 2, MAX_SPREAD);
    cv::Mat brightest;
    cv::dilate(bgr, brightest, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side)));
    const std::size_t first = lines.size();
    for (TextLine& line :
         findLines(probabilityMap(brightest, scale, covered), covered, bgr.size())) {
      const bool known = std::any_of(lines.begin(), lines.begin() + static_cast<long>(first),
                                     [&](const TextLine& l) { return overlapping(l, line); });
      if (!known) lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace quillet::platform
