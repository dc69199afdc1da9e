#include "backends/pixels/plane_scaling.h"

#include <climits>
#include <opencv2/imgproc.hpp>

#include "base/vision_helper_error.h"

namespace quillet {

std::vector<std::uint8_t> OpenCvPlaneScaler::scale(std::span<const std::uint8_t> plane,
                                                   std::int64_t width, std::int64_t height,
                                                   std::int64_t toWidth,
                                                   std::int64_t toHeight) const {
  const auto fits = [](std::int64_t w, std::int64_t h) {
    return w > 0 && h > 0 && w <= INT_MAX && h <= INT_MAX / w;
  };
  if (!fits(width, height) || !fits(toWidth, toHeight) ||
      static_cast<std::int64_t>(plane.size()) != width * height) {
    throw VisionHelperError("A matte cannot be scaled to that size.");
  }
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(toWidth * toHeight));
  try {
    const cv::Mat from(static_cast<int>(height), static_cast<int>(width), CV_8UC1,
                       const_cast<std::uint8_t*>(plane.data()));
    cv::Mat to(static_cast<int>(toHeight), static_cast<int>(toWidth), CV_8UC1, scaled.data());
    const bool shrinking = toWidth <= width && toHeight <= height;
    cv::resize(from, to, to.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  } catch (const cv::Exception&) {
    throw VisionHelperError("A matte could not be scaled.");
  }
  return scaled;
}

}  // namespace quillet
