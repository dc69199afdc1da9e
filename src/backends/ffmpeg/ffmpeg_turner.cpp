#include "backends/ffmpeg/ffmpeg_turner.h"

#include <opencv2/imgproc.hpp>

#include "base/vision_helper_error.h"

namespace quillet::ffmpeg {

FfmpegTurner::FfmpegTurner(Orientation orientation, std::int64_t width, std::int64_t height)
    : orientation_(orientation) {
  if (width <= 0 || height <= 0 || width > 1 << 16 || height > 1 << 16) {
    throw VisionHelperError("Out of memory turning a frame upright.");
  }
  pool_ = BgraPool::create(static_cast<int>(width), static_cast<int>(height));
}

Frame FfmpegTurner::upright(const Frame& decoded) {
  auto* buffer = dynamic_cast<const AvFrameBuffer*>(decoded.get());
  if (!buffer) throw VisionHelperError("Unsupported pixel buffer.");
  const AVFrame& frame = buffer->frame();
  // Only a failed allocation can fail taking a buffer: std::bad_alloc, answered by the job runner.
  std::shared_ptr<MatBuffer> out = pool_->take();
  turnConverted(frame, out->mat());
  return out;
}

int FfmpegTurner::rotateCode() const {
  switch (orientation_) {
    case Orientation::right:
      return cv::ROTATE_90_CLOCKWISE;
    case Orientation::left:
      return cv::ROTATE_90_COUNTERCLOCKWISE;
    default:
      return cv::ROTATE_180;
  }
}

bool FfmpegTurner::sideways() const {
  return orientation_ == Orientation::right || orientation_ == Orientation::left;
}

// Converts to BGRA at the same size; upside down when `flip`.
void FfmpegTurner::convert(const std::uint8_t* const planes[4], const int strides[4], int w, int h,
                           AVPixelFormat format, const AVFrame& like, cv::Mat& out, bool flip) {
  bool fullRange = like.color_range == AVCOL_RANGE_JPEG;
  format = withoutJ(format, fullRange);
  SwsContext* previous = sws_.get();
  sws_.reset(sws_getCachedContext(sws_.release(), w, h, format, out.cols, out.rows, AV_PIX_FMT_BGRA,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws_) throw VisionHelperError("Unsupported pixel buffer.");
  int space = swsColorspace(like);
  // Setting the colour details rebuilds the conversion tables: only when they change.
  if (sws_.get() != previous || space != space_ || fullRange != fullRange_) {
    sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(space), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    space_ = space;
    fullRange_ = fullRange;
  }
  std::uint8_t* dst[4] = {flip ? out.ptr(out.rows - 1) : out.data, nullptr, nullptr, nullptr};
  int dstStrides[4] = {static_cast<int>(flip ? -out.step : out.step), 0, 0, 0};
  sws_scale(sws_.get(), planes, strides, 0, h, dst, dstStrides);
}

// Converted to BGRA at the frame's own size, then turned (and fitted to the pool size if the
// frame's size differs from the track's).
void FfmpegTurner::turnConverted(const AVFrame& frame, cv::Mat& out) {
  if (converted_.rows != frame.height || converted_.cols != frame.width) {
    // Each row padded: written bottom-up, a row's overrun must not reach the row below.
    cv::Mat padded(frame.height + 1, frame.width + 16, CV_8UC4);
    converted_ = padded(cv::Rect(0, 0, frame.width, frame.height));
  }
  // A quarter turn clockwise is the transpose of the picture upside down, and the conversion
  // turns it upside down for free: one pass over the BGRA pixels instead of two.
  bool right = orientation_ == Orientation::right;
  convert(frame.data, frame.linesize, frame.width, frame.height,
          static_cast<AVPixelFormat>(frame.format), frame, converted_, right);
  bool fits = (sideways() ? cv::Size(frame.height, frame.width) : converted_.size()) == out.size();
  cv::Mat& target = fits ? out : rotated_;
  if (right) {
    // In bands of output rows on OpenCV's threads: each band is its own strip of columns.
    if (target.rows != converted_.cols || target.cols != converted_.rows) {
      target.create(converted_.cols, converted_.rows, CV_8UC4);
    }
    cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& bands) {
      for (int band = bands.start; band < bands.end; ++band) {
        int from = converted_.cols * band / 4, to = converted_.cols * (band + 1) / 4;
        cv::Mat rows = target.rowRange(from, to);
        cv::transpose(converted_.colRange(from, to), rows);
      }
    });
  } else {
    cv::rotate(converted_, target, rotateCode());
  }
  if (!fits) cv::resize(rotated_, out, out.size());
}

}  // namespace quillet::ffmpeg
