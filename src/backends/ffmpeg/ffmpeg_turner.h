// FfmpegTurner: turns decoded frames upright into pooled BGRA buffers: converted to BGRA at their
// own size, then turned. (Turning the 8-bit YUV planes first and converting afterwards moves
// fewer bytes, but OpenCV turns 32-bit pixels about twice as fast as 8-bit ones, so it measured
// slower.) A frame whose size differs from the track's is fitted to the pool's size.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "backends/ffmpeg/ffmpeg_support.h"
#include "backends/pixels/av_frame_buffer.h"
#include "platform/video.h"

namespace quillet::ffmpeg {

class FfmpegTurner : public FrameTurner {
 public:
  // Into width x height buffers (the upright size); throws "Out of memory turning a frame
  // upright." for a size no pool can hold.
  FfmpegTurner(Orientation orientation, std::int64_t width, std::int64_t height);

  // Throws "Unsupported pixel buffer." for a frame that is not a decoder's.
  Frame upright(const Frame& decoded) override;

 private:
  int rotateCode() const;
  bool sideways() const;
  void convert(const std::uint8_t* const planes[4], const int strides[4], int w, int h,
               AVPixelFormat format, const AVFrame& like, cv::Mat& out, bool flip);
  void turnConverted(const AVFrame& frame, cv::Mat& out);

  Orientation orientation_;
  std::shared_ptr<BgraPool> pool_;
  SwsPtr sws_;
  int space_ = -1;
  bool fullRange_ = false;
  cv::Mat converted_;
  cv::Mat rotated_;
};

}  // namespace quillet::ffmpeg
