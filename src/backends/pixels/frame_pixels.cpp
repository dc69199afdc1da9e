#include "backends/pixels/frame_pixels.h"

#include <new>
#include <opencv2/imgproc.hpp>

#include "backends/pixels/av_frame_buffer.h"
#include "base/vision_helper_error.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace quillet {
namespace {

// OpenCV calls this with every error before it throws it as a cv::Exception. A failed allocation
// leaves as std::bad_alloc instead, which the job runner answers with its own sentence: as a
// cv::Exception, each back end would turn it into a failure of its own ("Text recognition
// failed."). Having a handler also keeps OpenCV from printing each error to standard error when
// OPENCV_DUMP_ERRORS is set.
int onOpenCvError(int status, const char*, const char*, const char*, int, void*) {
  if (status == cv::Error::StsNoMem) throw std::bad_alloc();
  return 0;
}

[[maybe_unused]] const bool OPENCV_ERRORS_HANDLED = [] {
  cv::redirectError(onOpenCvError);
  return true;
}();

struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

bool shrinks(int fromWidth, int fromHeight, cv::Size to) {
  return to.width < fromWidth && to.height < fromHeight;
}

cv::Mat convertAvFrame(const AVFrame& frame, cv::Size size, AVPixelFormat outFormat) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  bool fullRange = frame.color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat format = withoutJ(static_cast<AVPixelFormat>(frame.format), fullRange);
  int flags = shrinks(frame.width, frame.height, size) ? SWS_AREA : SWS_BILINEAR;
  // One context per thread, kept while the frames keep their size and layout.
  thread_local std::unique_ptr<SwsContext, SwsDeleter> cached;
  SwsContext* context =
      sws_getCachedContext(cached.release(), frame.width, frame.height, format, size.width,
                           size.height, outFormat, flags, nullptr, nullptr, nullptr);
  cached.reset(context);
  if (!context) throw VisionHelperError("Unsupported pixel buffer.");
  const int* coefficients = sws_getCoefficients(swsColorspace(frame));
  sws_setColorspaceDetails(context, coefficients, fullRange ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  cv::Mat out = swsTarget(size.height, size.width, CV_8UC3);
  std::uint8_t* planes[4] = {out.data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(out.step), 0, 0, 0};
  sws_scale(context, frame.data, frame.linesize, 0, frame.height, planes, strides);
  return out;
}

cv::Mat convertMat(const MatBuffer& buffer, cv::Size size, bool rgb) {
  const cv::Mat& in = buffer.mat();
  if (in.depth() != CV_8U || in.empty()) throw VisionHelperError("Unsupported pixel buffer.");
  cv::Mat scaled;
  if (size == in.size()) {
    scaled = in;
  } else {
    cv::resize(in, scaled, size, 0, 0,
               shrinks(in.cols, in.rows, size) ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  int code = -1;
  switch (buffer.layout()) {
    case MatLayout::gray:
      code = rgb ? cv::COLOR_GRAY2RGB : cv::COLOR_GRAY2BGR;
      break;
    case MatLayout::bgr:
      code = rgb ? cv::COLOR_BGR2RGB : -1;
      break;
    case MatLayout::rgb:
      code = rgb ? -1 : cv::COLOR_RGB2BGR;
      break;
    case MatLayout::bgra:
      code = rgb ? cv::COLOR_BGRA2RGB : cv::COLOR_BGRA2BGR;
      break;
    case MatLayout::rgba:
      code = rgb ? cv::COLOR_RGBA2RGB : cv::COLOR_RGBA2BGR;
      break;
  }
  if (code < 0) return scaled.data == in.data ? in.clone() : scaled;
  cv::Mat out;
  cv::cvtColor(scaled, out, code);
  return out;
}

cv::Mat convert(const PixelBuffer& frame, cv::Size size, bool rgb) {
  if (size.empty())
    size = cv::Size(static_cast<int>(frame.width()), static_cast<int>(frame.height()));
  if (auto* av = dynamic_cast<const AvFrameBuffer*>(&frame)) {
    if (!rgb && av->ahead()) {
      cv::Mat held = av->take(size);
      av->ahead()->asked(size, !held.empty());
      if (!held.empty()) return held;
    }
    return convertAvFrame(av->frame(), size, rgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24);
  }
  if (auto* mat = dynamic_cast<const MatBuffer*>(&frame)) return convertMat(*mat, size, rgb);
  throw VisionHelperError("Unsupported pixel buffer.");
}

}  // namespace

AVPixelFormat withoutJ(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      fullRange = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

int swsColorspace(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    default:
      // Untagged: high-definition material is BT.709 by convention, the rest BT.601. Judged by
      // the stored size, so a frame converts alike whether or not it is turned afterwards.
      return frame.height >= 720 || frame.width >= 1280 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

cv::Mat swsTarget(int rows, int cols, int type) {
  cv::Mat padded(rows + 1, cols, type);
  return padded.rowRange(0, rows);
}

void ConversionAhead::asked(cv::Size size, bool took) {
  std::lock_guard<std::mutex> lock(mutex_);
  repeated_ = size == size_;
  size_ = size;
  if (took) ++taken_;
}

cv::Size ConversionAhead::wanted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repeated_ && !givenUp_ ? size_ : cv::Size();
}

void ConversionAhead::converted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++converted_;
  if (converted_ - taken_ >= MOST_UNTAKEN) givenUp_ = true;
}

void AvFrameBuffer::hold(cv::Mat bgr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = std::move(bgr);
}

cv::Mat AvFrameBuffer::take(cv::Size size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.size() != size) return cv::Mat();
  cv::Mat taken = std::move(held_);
  held_ = cv::Mat();
  return taken;
}

void convertAhead(const PixelBuffer& frame) {
  const auto* av = dynamic_cast<const AvFrameBuffer*>(&frame);
  if (!av || !av->ahead()) return;
  const cv::Size size = av->ahead()->wanted();
  if (size.empty()) return;
  av->hold(convertAvFrame(av->frame(), size, AV_PIX_FMT_BGR24));
  av->ahead()->converted();
}

cv::Mat toBgr(const PixelBuffer& frame, cv::Size size) { return convert(frame, size, false); }

cv::Mat toRgb(const PixelBuffer& frame, cv::Size size) { return convert(frame, size, true); }

std::shared_ptr<MatBuffer> BgraPool::take() {
  cv::Mat mat;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      mat = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (mat.empty()) mat = swsTarget(height_, width_, CV_8UC4);
  std::weak_ptr<BgraPool> pool = weak_from_this();
  return std::shared_ptr<MatBuffer>(new MatBuffer(mat, MatLayout::bgra), [pool](MatBuffer* buffer) {
    if (auto owner = pool.lock()) owner->giveBack(std::move(buffer->mat()));
    delete buffer;
  });
}

void BgraPool::giveBack(cv::Mat mat) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(mat));
}

cv::Mat shrunk(const cv::Mat& image, cv::Size size) {
  cv::Mat result = image;
  while (result.cols >= 2 * size.width && result.rows >= 2 * size.height) {
    cv::Mat half;
    cv::resize(result, half, cv::Size(result.cols / 2, result.rows / 2), 0, 0, cv::INTER_LINEAR);
    result = half;
  }
  if (result.size() == size) return result;
  cv::Mat last;
  cv::resize(result, last, size, 0, 0, cv::INTER_LINEAR);
  return last;
}

}  // namespace quillet
