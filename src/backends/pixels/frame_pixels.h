// Internal to the back ends: reading the pixels of any Frame with OpenCV. Vision back ends get
// their model input from frames of every kind (a decoder's YUV frame, a turned BGRA frame, a
// picture) through toBgr, which converts and resizes in one pass.
#pragma once

#include <opencv2/core.hpp>

#include "platform/pixel_buffer.h"

namespace quillet {

// Channel order of an 8-bit cv::Mat held by a MatBuffer.
enum class MatLayout { gray, bgr, rgb, bgra, rgba };

// A picture or frame held as an 8-bit cv::Mat (pictures, turned frames, test fixtures).
class MatBuffer : public PixelBuffer {
 public:
  MatBuffer(cv::Mat mat, MatLayout layout) : mat_(std::move(mat)), layout_(layout) {}
  std::int64_t width() const override { return mat_.cols; }
  std::int64_t height() const override { return mat_.rows; }
  const cv::Mat& mat() const { return mat_; }
  cv::Mat& mat() { return mat_; }
  MatLayout layout() const { return layout_; }

 private:
  cv::Mat mat_;
  MatLayout layout_;
};

// A new image of rows x cols whose memory runs one row beyond its last row: libswscale's SIMD
// writers may store a few bytes past the end of a row whose width is not a multiple of 16.
cv::Mat swsTarget(int rows, int cols, int type);

// The frame as a new 8-bit 3-channel BGR image of `size` (its own size when empty), converted
// and scaled in one pass (bilinear filtering, area filtering when shrinking an image). YUV
// frames are converted with their own colour range and matrix. Throws VisionHelperError
// "Unsupported pixel buffer." for a buffer of another kind.
cv::Mat toBgr(const PixelBuffer& frame, cv::Size size = {});

// On the thread that decodes a frame, before the frame is handed out: converts a decoder's frame
// to BGR at the size its user has lately asked toBgr for (av_frame_buffer.h), so that toBgr at
// that size then takes the picture instead of converting it on the user's thread. The same
// conversion, to the byte. Does nothing for another buffer or while the user's sizes differ.
void convertAhead(const PixelBuffer& frame);

// The same in RGB order, for models that take RGB input.
cv::Mat toRgb(const PixelBuffer& frame, cv::Size size = {});

// `image` shrunk to `size`: halved while it is at least twice as large (a bilinear halving
// averages 2 x 2 pixels, so this is a cheap box filter without aliasing), then one bilinear step
// to the exact size. As smooth as area averaging in one step, which is several times slower at
// factors that are not whole numbers.
cv::Mat shrunk(const cv::Mat& image, cv::Size size);

}  // namespace quillet
