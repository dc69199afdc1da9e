#include "backends/pixels/frame_thumbnail.h"

#include <opencv2/imgproc.hpp>

#include "backends/pixels/frame_pixels.h"
#include "base/vision_helper_error.h"

namespace quillet {

PixelRows<std::uint8_t> frameThumbnail(const PixelBuffer& frame, std::int64_t width,
                                       std::int64_t height) {
  constexpr std::int64_t kLargest = 16384;
  if (width < 1 || height < 1 || width > kLargest || height > kLargest) {
    throw VisionHelperError("The thumbnail size is out of range.");
  }
  const cv::Mat rgb = toRgb(frame, cv::Size(static_cast<int>(width), static_cast<int>(height)));
  cv::Mat rgba;
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  PixelRows<std::uint8_t> rows{width, height, width * 4, {}};
  rows.data.resize(static_cast<std::size_t>(height * width * 4));
  for (int y = 0; y < rgba.rows; ++y) {
    const std::uint8_t* from = rgba.ptr<std::uint8_t>(y);
    std::copy(from, from + width * 4, rows.data.begin() + y * width * 4);
  }
  return rows;
}

}  // namespace quillet
