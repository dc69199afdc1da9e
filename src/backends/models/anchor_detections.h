// The steps the palm and pose networks share: a frame letterboxed into a square detector input,
// the detector's raw anchor outputs decoded into scored boxes with keypoints, weighted
// non-maximum suppression, and a rotated square region of the frame cut out for a landmark
// network, with its points mapped back to the frame. Internal to the back ends.
//
// Detector outputs follow the single-shot anchor layout of these networks: per anchor, the box
// centre offset, width and height, then keypoint offsets, all in input pixels relative to the
// anchor centre; one score logit per anchor. Anchors have a fixed size of 1, so only their
// centres matter: layer by layer, row by row, column by column, `perCell` anchors per cell.
#pragma once

#include <algorithm>
#include <opencv2/core.hpp>
#include <vector>

#include "platform/pixel_buffer.h"

namespace quillet::platform {

// The frame as an 8-bit BGR picture, shrunk (keeping its shape) so its long side is at most
// `longSide`. Throws VisionHelperError "Unsupported pixel buffer." for an empty or unreadable
// frame.
cv::Mat workingPicture(const PixelBuffer& frame, int longSide);

struct AnchorLayer {
  int stride;
  int perCell;
};

// Anchor centres normalised to a square input of `inputSize` pixels.
std::vector<cv::Point2f> anchorCentres(int inputSize, const std::vector<AnchorLayer>& layers);

// One detection, in the coordinates of the frame in pixels (after the letterbox is undone).
struct AnchorDetection {
  cv::Rect2f box;
  std::vector<cv::Point2f> keypoints;
  float score = 0;
};

// A frame letterboxed into a square detector input: the frame scaled to fit, centred, black
// borders. `image` is BGR at inputSize x inputSize.
struct Letterbox {
  cv::Mat image;
  float scale = 1;           // input pixels per frame pixel
  cv::Point2f offset{0, 0};  // position of the frame's top-left corner in the input
};

// `frame` is an 8-bit BGR picture.
Letterbox letterbox(const cv::Mat& frame, int inputSize);

// Decodes `regressors` [1, anchors, 4 + 2 * keypointCount] and `scores` [1, anchors, 1] (logits)
// of a detector run on `box`; keeps anchors scoring at least `minimumScore` (after the sigmoid).
// The results are in frame pixels.
std::vector<AnchorDetection> decodeDetections(const cv::Mat& regressors, const cv::Mat& scores,
                                              const std::vector<cv::Point2f>& anchors,
                                              int inputSize, int keypointCount, float minimumScore,
                                              const Letterbox& box);

// Weighted non-maximum suppression: detections are taken by decreasing score; each one absorbs
// the rest that overlap it by more than `overlap` (intersection over union), and its box and
// keypoints become the score-weighted mean of the group; its score stays the highest one.
std::vector<AnchorDetection> weightedNonMaxSuppression(std::vector<AnchorDetection> detections,
                                                       float overlap);

// The smallest rectangle holding every point (empty for no points).
template <typename T>
cv::Rect_<T> extentOf(const std::vector<cv::Point_<T>>& points) {
  if (points.empty()) return {};
  cv::Point_<T> low = points.front(), high = points.front();
  for (const cv::Point_<T>& p : points) {
    low = cv::Point_<T>(std::min(low.x, p.x), std::min(low.y, p.y));
    high = cv::Point_<T>(std::max(high.x, p.x), std::max(high.y, p.y));
  }
  return cv::Rect_<T>(low, high);
}

// Intersection over union of two rectangles; 0 when either is empty.
float overlapRatio(const cv::Rect2f& a, const cv::Rect2f& b);

// Whether `extent` overlaps any of `kept` by more than `overlap` (intersection over union): a
// second reading of something already found.
bool overlapsAny(const std::vector<cv::Rect2f>& kept, const cv::Rect2f& extent, float overlap);

// The logistic function of a network's score logit, clipped first as the networks' own decoders
// do, so a wild logit cannot overflow.
float sigmoid(float logit);

// A square region of the frame turned by `rotation` radians (clockwise on screen, since y runs
// down): its upward direction points from `centre` towards the angle the region was aligned on.
struct RotatedSquare {
  cv::Point2f centre;  // frame pixels
  float side = 0;      // frame pixels
  float rotation = 0;  // radians
};

// The rotation that turns the direction from `start` to `end` (frame pixels) to point up.
float uprightRotation(cv::Point2f start, cv::Point2f end);

// The region as a BGR picture of size x size; parts outside the frame repeat its edge.
cv::Mat cropRotated(const cv::Mat& frame, const RotatedSquare& region, int size);

// A point of the crop (crop pixels, crop of `size`) in frame pixels.
cv::Point2f fromCrop(const RotatedSquare& region, int size, cv::Point2f point);

}  // namespace quillet::platform
