/*
 * Reads picture files into BGR frames and writes rows of bytes as PNG, with OpenCV doing the
 * decoding, resizing and encoding.
 */
#include "platform/picture_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/frame_pixels.h"

namespace quillet::platform {

Frame readPictureFile(const std::string& path, std::int64_t width, std::int64_t height) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return nullptr;
  // Both sizes must be positive, else the picture keeps its own; proportions are not preserved.
  if (width > 0 && height > 0) {
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0,
               cv::INTER_AREA);
    bgr = resized;
  }
  return std::make_shared<MatBuffer>(std::move(bgr), MatLayout::bgr);
}

bool writePng(const std::string& path, const PixelRows<std::uint8_t>& rows) {
  if (rows.width <= 0 || rows.height <= 0) return false;
  // Stride 400 over width 100 gives 4, RGBA; stride 128 gives 1, grey.
  const int channels = static_cast<int>(rows.bytesPerRow / rows.width) >= 4 ? 4 : 1;
  cv::Mat view(static_cast<int>(rows.height), static_cast<int>(rows.width), CV_8UC(channels),
               const_cast<std::uint8_t*>(rows.data.data()),
               static_cast<std::size_t>(rows.bytesPerRow));
  cv::Mat out = view;
  // imwrite takes four-channel pixels in BGRA order.
  if (channels == 4) cv::cvtColor(view, out, cv::COLOR_RGBA2BGRA);
  try {
    return cv::imwrite(path, out);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace quillet::platform
