/*
 * Builds one affine matrix per crop and uses it in a single direction, from the crop to the map.
 * The matrix made from the mesh points tells the sampler where each crop pixel reads, and the same
 * matrix carries points found in the crop back, so nothing here inverts it. The mesh points must
 * therefore be in the pixels of the map that is sampled. The functions keep no state between
 * calls.
 */
#include "backends/models/mesh_operators.h"

#include <algorithm>
#include <cmath>

#include "base/vision_helper_error.h"

namespace quillet::platform {
namespace {

// A positive angle turns the x axis towards the y axis: (1, 0) turned by pi/2 gives (0, 1).
cv::Point2d turned(cv::Point2d p, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return {c * p.x - s * p.y, s * p.x + c * p.y};
}

const cv::Point2f& pointAt(const std::vector<cv::Point2f>& points, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= points.size()) {
    throw VisionHelperError("The face mesh description names a point the mesh does not have.");
  }
  return points[static_cast<std::size_t>(index)];
}

}  // namespace

cv::Matx44f landmarksToTransformMatrix(const std::vector<cv::Point2f>& points,
                                       const CropMatrixOptions& options) {
  // From (0, 0) to (10, 10) the line lies at 45 degrees, so a target of 0 gives a rotation of -45.
  // Coinciding points give atan2(0, 0) = 0, and the rotation is the target itself.
  const cv::Point2d eyeLine = cv::Point2d(pointAt(points, options.rightPoint)) -
                              cv::Point2d(pointAt(points, options.leftPoint));
  // The turn that brings the line to the target angle.
  const double rotation = options.targetRotation - std::atan2(eyeLine.y, eyeLine.x);
  cv::Point2d low(INFINITY, INFINITY), high(-INFINITY, -INFINITY);
  for (int index : options.subset) {
    const cv::Point2d p = turned(cv::Point2d(pointAt(points, index)), rotation);
    low = {std::min(low.x, p.x), std::min(low.y, p.y)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y)};
  }
  // Without points the infinities would make the centre NaN. Zeros give a matrix that sends every
  // crop pixel to the origin, which the sampler's half pixel shift puts outside the map, so the
  // crop is all 0.
  if (options.subset.empty()) low = high = cv::Point2d(0, 0);
  const cv::Point2d centre = turned((low + high) * 0.5, -rotation);
  // M = translate(centre) * rotate(-rotation) * scale * translate(-output size / 2)
  const double sx = options.scaleX * (high.x - low.x) / options.outputWidth;
  // Map pixels per crop pixel: an extent of 40 at scale 1.5 over 20 output pixels gives 3.
  const double sy = options.scaleY * (high.y - low.y) / options.outputHeight;
  const double c = std::cos(-rotation), s = std::sin(-rotation);
  const double a = c * sx, b = -s * sy, d = s * sx, e = c * sy;
  const double halfWidth = options.outputWidth / 2.0, halfHeight = options.outputHeight / 2.0;
  // The last column makes the crop's middle land on the centre: unturned, with centre.x 50, a = 3
  // and halfWidth 10 it is 20, so crop x from 0 to 20 covers 20 to 80.
  return cv::Matx44f(static_cast<float>(a), static_cast<float>(b), 0,
                     static_cast<float>(centre.x - a * halfWidth - b * halfHeight),
                     static_cast<float>(d), static_cast<float>(e), 0,
                     static_cast<float>(centre.y - d * halfWidth - e * halfHeight),  //
                     0, 0, 1, 0,                                                     //
                     0, 0, 0, 1);
}

void transformTensorBilinear(const float* input, int channels, int height, int width,
                             const cv::Matx44f& matrix, int outputHeight, int outputWidth,
                             float* output) {
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  const std::size_t outputPlane = static_cast<std::size_t>(outputHeight) * outputWidth;
  for (int i = 0; i < outputHeight; ++i) {
    for (int j = 0; j < outputWidth; ++j) {
      const double u = j + 0.5, v = i + 0.5;
      const double x = matrix(0, 0) * u + matrix(0, 1) * v + matrix(0, 3) - 0.5;
      const double y = matrix(1, 0) * u + matrix(1, 1) * v + matrix(1, 3) - 0.5;
      float* out = output + static_cast<std::size_t>(i) * outputWidth + j;
      // Written as a negation so that NaN also lands here, before the conversion to int.
      if (!(x >= 0 && x <= width - 1 && y >= 0 && y <= height - 1)) {
        for (int k = 0; k < channels; ++k) out[k * outputPlane] = 0;
        continue;
      }
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
      // A sample on the last row or column has no far neighbour; it weighs nothing there.
      const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
      const std::size_t p00 = static_cast<std::size_t>(y0) * width + x0;
      const std::size_t p01 = static_cast<std::size_t>(y0) * width + x1;
      const std::size_t p10 = static_cast<std::size_t>(y1) * width + x0;
      const std::size_t p11 = static_cast<std::size_t>(y1) * width + x1;
      // The weights sum to 1: fx 0.25 and fy 0.5 give 0.375, 0.125, 0.375 and 0.125.
      const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy,
                  w11 = fx * fy;
      for (int k = 0; k < channels; ++k) {
        const float* map = input + k * plane;
        out[k * outputPlane] = w00 * map[p00] + w01 * map[p01] + w10 * map[p10] + w11 * map[p11];
      }
    }
  }
}

std::vector<cv::Point2f> transformLandmarks(const float* xy, std::size_t count,
                                            const cv::Matx44f& matrix) {
  std::vector<cv::Point2f> points;
  points.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const float x = xy[2 * k], y = xy[2 * k + 1];
    // Points are continuous positions, not pixel indices, so the sampler's half pixel shifts do
    // not apply.
    points.emplace_back(matrix(0, 0) * x + matrix(0, 1) * y + matrix(0, 3),
                        matrix(1, 0) * x + matrix(1, 1) * y + matrix(1, 3));
  }
  return points;
}

}  // namespace quillet::platform
