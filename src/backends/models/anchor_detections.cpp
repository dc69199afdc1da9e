/*
 * Carries a frame through the geometry around an anchor-based detector and the landmark network
 * after it. The picture is letterboxed into the detector's square input, the raw outputs are
 * decoded and mapped back through that same letterbox, and overlapping detections are merged. A
 * rotated square can then be cut out for the landmark network, and its points are mapped back
 * through the same region and size. The functions share no state, so callers must pass on the same
 * anchors, Letterbox and RotatedSquare from step to step.
 */
#include "backends/models/anchor_detections.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

// Score logits are clipped before the sigmoid, as the networks' own decoders do.
constexpr float LOGIT_CLIP = 100.0f;

}  // namespace

float sigmoid(float logit) {
  return 1.0f / (1.0f + std::exp(-std::clamp(logit, -LOGIT_CLIP, LOGIT_CLIP)));
}

cv::Mat workingPicture(const PixelBuffer& frame, int longSide) {
  if (frame.width() <= 0 || frame.height() <= 0) {
    throw VisionHelperError("Unsupported pixel buffer.");
  }
  // Capped at 1, so a small frame is never enlarged. The sides are held to at least 1 because a
  // thin frame can round to nothing: 5000 x 1 with longSide 1000 gives a height of 0.2.
  const double scale =
      std::min(1.0, longSide / static_cast<double>(std::max(frame.width(), frame.height())));
  return toBgr(frame, cv::Size(std::max(1, static_cast<int>(std::lround(frame.width() * scale))),
                               std::max(1, static_cast<int>(std::lround(frame.height() * scale)))));
}

std::vector<cv::Point2f> anchorCentres(int inputSize, const std::vector<AnchorLayer>& layers) {
  std::vector<cv::Point2f> anchors;
  for (const AnchorLayer& layer : layers) {
    // Rounded up, so a stride that does not divide the input still covers its edge: 100 pixels at
    // stride 8 give 13 cells. The order of the loops must match the order of the network's
    // outputs, as decodeDetections pairs them by index alone.
    const int cells = (inputSize + layer.stride - 1) / layer.stride;
    for (int y = 0; y < cells; ++y) {
      for (int x = 0; x < cells; ++x) {
        const cv::Point2f centre((x + 0.5f) / cells, (y + 0.5f) / cells);
        for (int i = 0; i < layer.perCell; ++i) anchors.push_back(centre);
      }
    }
  }
  return anchors;
}

Letterbox letterbox(const cv::Mat& frame, int inputSize) {
  Letterbox box;
  // The longer side fills the input: 1920 x 1080 into 192 gives scale 0.1, a 192 x 108 picture and
  // offset (0, 42).
  box.scale = static_cast<float>(inputSize) / static_cast<float>(std::max(frame.cols, frame.rows));
  const int width = std::clamp(static_cast<int>(std::lround(frame.cols * box.scale)), 1, inputSize);
  const int height =
      std::clamp(static_cast<int>(std::lround(frame.rows * box.scale)), 1, inputSize);
  const int left = (inputSize - width) / 2, top = (inputSize - height) / 2;
  box.offset = cv::Point2f(static_cast<float>(left), static_cast<float>(top));
  box.image = cv::Mat(inputSize, inputSize, CV_8UC3, cv::Scalar::all(0));
  // The destination view already has the right size and type, so resize writes into box.image
  // instead of allocating a new picture.
  cv::resize(frame, box.image(cv::Rect(left, top, width, height)), cv::Size(width, height), 0, 0,
             box.scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return box;
}

std::vector<AnchorDetection> decodeDetections(const cv::Mat& regressors, const cv::Mat& scores,
                                              const std::vector<cv::Point2f>& anchors,
                                              int inputSize, int keypointCount, float minimumScore,
                                              const Letterbox& box) {
  const std::size_t values = 4 + 2 * static_cast<std::size_t>(keypointCount);
  // The outputs are read below through bare float pointers, so their element counts must match the
  // anchors and their memory must have no gaps.
  if (regressors.total() != anchors.size() * values || scores.total() != anchors.size() ||
      !regressors.isContinuous() || !scores.isContinuous()) {
    throw VisionHelperError("The detector's outputs do not have the expected size.");
  }
  const float* r = regressors.ptr<float>();
  const float* s = scores.ptr<float>();
  const float size = static_cast<float>(inputSize);
  // Input pixels relative to the anchor, to frame pixels.
  auto toFrame = [&](float x, float y) {
    // Undoes the letterbox: with scale 0.1, offset 42 and input 192, a y of 0.5 is input pixel 96
    // and frame pixel (96 - 42) / 0.1 = 540.
    return cv::Point2f((x * size - box.offset.x) / box.scale,
                       (y * size - box.offset.y) / box.scale);
  };
  std::vector<AnchorDetection> detections;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const float score = sigmoid(s[i]);
    if (score < minimumScore) continue;
    const float* v = r + i * values;
    const float cx = v[0] / size + anchors[i].x, cy = v[1] / size + anchors[i].y;
    const float w = v[2] / size, h = v[3] / size;
    AnchorDetection detection;
    const cv::Point2f topLeft = toFrame(cx - w / 2, cy - h / 2);
    const cv::Point2f bottomRight = toFrame(cx + w / 2, cy + h / 2);
    detection.box = cv::Rect2f(topLeft, bottomRight);
    for (int k = 0; k < keypointCount; ++k) {
      detection.keypoints.push_back(
          toFrame(v[4 + 2 * k] / size + anchors[i].x, v[5 + 2 * k] / size + anchors[i].y));
    }
    detection.score = score;
    detections.push_back(std::move(detection));
  }
  return detections;
}

float overlapRatio(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float intersection = (a & b).area();
  const float united = a.area() + b.area() - intersection;
  // Two empty rectangles have no union, and the test avoids dividing zero by zero.
  return united > 0 ? intersection / united : 0.0f;
}

bool overlapsAny(const std::vector<cv::Rect2f>& kept, const cv::Rect2f& extent, float overlap) {
  return std::any_of(kept.begin(), kept.end(),
                     [&](const cv::Rect2f& k) { return overlapRatio(k, extent) > overlap; });
}

std::vector<AnchorDetection> weightedNonMaxSuppression(std::vector<AnchorDetection> detections,
                                                       float overlap) {
  // Stable, so detections of equal score keep their anchor order and the result is repeatable.
  std::stable_sort(
      detections.begin(), detections.end(),
      [](const AnchorDetection& a, const AnchorDetection& b) { return a.score > b.score; });
  std::vector<AnchorDetection> kept;
  std::vector<bool> taken(detections.size(), false);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (taken[i]) continue;
    const AnchorDetection& best = detections[i];
    AnchorDetection merged = best;
    float total = 0;
    cv::Point2f topLeft(0, 0), bottomRight(0, 0);
    std::vector<cv::Point2f> keypoints(best.keypoints.size(), cv::Point2f(0, 0));
    // Starts at i so that the best detection weighs in on its own mean. Overlap is measured
    // against its original box, not the growing average, so a group cannot drift along a chain of
    // neighbours. Members need at least as many keypoints as the best one.
    for (std::size_t j = i; j < detections.size(); ++j) {
      if (taken[j] || overlapRatio(best.box, detections[j].box) <= overlap) continue;
      taken[j] = true;
      const AnchorDetection& member = detections[j];
      total += member.score;
      topLeft += member.score * member.box.tl();
      bottomRight += member.score * member.box.br();
      for (std::size_t k = 0; k < keypoints.size(); ++k) {
        keypoints[k] += member.score * member.keypoints[k];
      }
    }
    taken[i] = true;
    // Scores of 0.9 and 0.6 with left edges at 10 and 20 give (9 + 12) / 1.5 = 14. An empty box
    // does not overlap even itself, so the total can stay 0, and the detection is then kept as it
    // was.
    if (total > 0) {
      merged.box = cv::Rect2f(topLeft / total, bottomRight / total);
      for (cv::Point2f& keypoint : keypoints) keypoint /= total;
      merged.keypoints = std::move(keypoints);
    }
    kept.push_back(std::move(merged));
  }
  return kept;
}

float uprightRotation(cv::Point2f start, cv::Point2f end) {
  // The y difference is negated because frame y runs down. An end straight above the start gives
  // 0, and one straight to the right gives a quarter turn clockwise. The remainder brings the
  // angle into -pi to pi.
  const double angle =
      std::numbers::pi / 2 - std::atan2(-(end.y - start.y), static_cast<double>(end.x - start.x));
  return static_cast<float>(std::remainder(angle, 2 * std::numbers::pi));
}

namespace {

// Crop pixels (continuous: pixel i spans [i, i + 1)) to frame pixels, as an affine map.
cv::Matx23d cropToFrame(const RotatedSquare& region, int size) {
  // Scales, turns, then shifts so that the crop's middle (size / 2, size / 2) lands on
  // region.centre.
  const double c = std::cos(region.rotation), s = std::sin(region.rotation);
  const double a = region.side / size, half = region.side / 2.0;
  return {a * c, -a * s, region.centre.x - c * half + s * half,
          a * s, a * c,  region.centre.y - s * half - c * half};
}

}  // namespace

cv::Mat cropRotated(const cv::Mat& frame, const RotatedSquare& region, int size) {
  cv::Matx23d m = cropToFrame(region, size);
  // warpAffine addresses pixel centres: crop index u sits at u + 0.5, and a frame position x at
  // index x - 0.5.
  cv::Matx23d indices = m;
  // With side 200, size 100 and no rotation the step is 2 and the shift grows by 0.5, so crop
  // index 0 samples midway between two frame pixels.
  indices(0, 2) += 0.5 * (m(0, 0) + m(0, 1)) - 0.5;
  indices(1, 2) += 0.5 * (m(1, 0) + m(1, 1)) - 0.5;
  cv::Mat crop;
  // The matrix already leads from crop to frame; without WARP_INVERSE_MAP, OpenCV would invert it
  // first.
  cv::warpAffine(frame, crop, cv::Mat(indices), cv::Size(size, size),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return crop;
}

cv::Point2f fromCrop(const RotatedSquare& region, int size, cv::Point2f point) {
  // Uses the continuous map without cropRotated's half-pixel shift, so the middle of the first
  // crop pixel is (0.5, 0.5), not (0, 0).
  const cv::Matx23d m = cropToFrame(region, size);
  return cv::Point2f(static_cast<float>(m(0, 0) * point.x + m(0, 1) * point.y + m(0, 2)),
                     static_cast<float>(m(1, 0) * point.x + m(1, 1) * point.y + m(1, 2)));
}

}  // namespace quillet::platform
