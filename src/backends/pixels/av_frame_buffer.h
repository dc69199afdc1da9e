// Internal to the back ends: the concrete pixel buffers of video frames. A decoded frame is the
// decoder's own AVFrame, held by reference (no copy), in whatever planar YUV layout the decoder
// gives, with its colour range and matrix. A turned frame is an 8-bit BGRA MatBuffer taken from a
// pool of equal buffers that are reused once their last holder lets go. The colour range and
// matrix of a decoded frame are read here once for every conversion of it (withoutJ,
// swsColorspace).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "backends/pixels/frame_pixels.h"
#include "platform/pixel_buffer.h"

namespace quillet {

struct AvFrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;

// The size the frames of one decoder are converted to BGR at, as their user asks for them, shared
// by that decoder's frames: once two conversions in a row have asked for one size, the decoding
// thread converts each frame it decodes to that size before handing it out (convertAhead), and
// the user's conversion takes that picture instead of converting on its own thread. A user that
// asks for other sizes in turn gets no conversion ahead. Nor, once MOST_UNTAKEN pictures
// converted ahead were not taken, does a user that converts only some of the frames (a
// landmarks pass samples a few a second of all those decoded): each would be a conversion lost.
class ConversionAhead {
 public:
  // A conversion at `size`; `took` when it took a picture converted ahead.
  void asked(cv::Size size, bool took);
  // The size to convert to ahead, or an empty size while the user's asks do not repeat or once
  // it has given up.
  cv::Size wanted() const;
  void converted();

  // More than the frames in flight at once (those decoded ahead, the one the user holds, the
  // one being converted).
  static constexpr long MOST_UNTAKEN = 8;

 private:
  mutable std::mutex mutex_;
  cv::Size size_;
  bool repeated_ = false;
  long converted_ = 0;
  long taken_ = 0;
  bool givenUp_ = false;
};

// A decoded frame, referenced from the decoder; with `ahead`, the frames of a decoder that
// converts them ahead of its user.
class AvFrameBuffer : public PixelBuffer {
 public:
  explicit AvFrameBuffer(AvFramePtr frame, std::shared_ptr<ConversionAhead> ahead = nullptr)
      : frame_(std::move(frame)), ahead_(std::move(ahead)) {}
  std::int64_t width() const override { return frame_->width; }
  std::int64_t height() const override { return frame_->height; }
  const AVFrame& frame() const { return *frame_; }
  ConversionAhead* ahead() const { return ahead_.get(); }

  // The BGR picture of the frame converted ahead, held until one conversion at its size takes it
  // (a later one converts again, so each caller has a picture of its own to change).
  void hold(cv::Mat bgr) const;
  // The picture held at `size`, taken out; an empty one when none of that size is held.
  cv::Mat take(cv::Size size) const;

 private:
  AvFramePtr frame_;
  std::shared_ptr<ConversionAhead> ahead_;
  mutable std::mutex mutex_;
  mutable cv::Mat held_;
};

// The decoder's deprecated "J" formats as the plain ones, with `fullRange` set; other formats
// unchanged.
AVPixelFormat withoutJ(AVPixelFormat format, bool& fullRange);

// The libswscale colour matrix (SWS_CS_*) of a decoded frame: the one it is tagged with, else
// BT.709 for a stored size of high definition (at least 720 rows or 1280 columns) and BT.601
// below. Every conversion of a decoded frame uses it, turned or not.
int swsColorspace(const AVFrame& frame);

// Equal BGRA buffers of one size, reused across frames. Buffers handed out stay valid while they
// are held, even after the pool is gone.
class BgraPool : public std::enable_shared_from_this<BgraPool> {
 public:
  static std::shared_ptr<BgraPool> create(int width, int height) {
    return std::shared_ptr<BgraPool>(new BgraPool(width, height));
  }
  // A buffer of the pool's size; its pixels are whatever the last user left. Throws
  // cv::Exception or std::bad_alloc when no memory is had.
  std::shared_ptr<MatBuffer> take();

 private:
  BgraPool(int width, int height) : width_(width), height_(height) {}
  void giveBack(cv::Mat mat);
  int width_;
  int height_;
  std::mutex mutex_;
  std::vector<cv::Mat> free_;
};

}  // namespace quillet
