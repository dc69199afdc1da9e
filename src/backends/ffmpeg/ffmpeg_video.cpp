// The media service on FFmpeg: libavformat opens and demuxes, libavcodec decodes (a thread per core),
// libswscale converts and OpenCV turns frames upright into pooled BGRA buffers.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "backends/pixels/av_frame_buffer.h"
#include "base/settings.h"
#include "base/vision_helper_error.h"
#include "platform/video.h"

namespace quillet {
namespace {

struct FormatDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
struct CodecDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// Media times of the decoding range are counted in this time scale.
constexpr AVRational kRangeScale{1, 600000};
// Packets of the video stream read without the decoder giving any frame, after which a stream is
// taken as undecodable rather than read to its end.
constexpr int kMaxPacketsWithoutFrame = 1000;
// Frames of more pixels than this are refused rather than decoded, as pictures are: one such frame
// takes hundreds of megabytes before any work is done on it, and a damaged or hostile header can
// claim one. 8K video is a third of it.
constexpr std::int64_t kMaxFramePixels = 100'000'000;
constexpr const char* kTooLarge = "The video is too large.";

bool tooLarge(std::int64_t width, std::int64_t height) { return width * height > kMaxFramePixels; }

// FFmpeg's own text for an error code, as a sentence.
std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0 || text[0] == 0) return "Decoding failed.";
  std::string sentence = text;
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

AVFrame* allocFrame() {
  AVFrame* frame = av_frame_alloc();
  if (!frame) throw std::bad_alloc();
  return frame;
}

bool isVideo(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// Decodes on the caller's thread; DecodingAhead runs it on a thread of its own.
class FfmpegDecoder : public VideoDecoder {
 public:
  FfmpegDecoder(AVFormatContext* format, int streamIndex, std::int64_t startTime, double from,
                double to, bool fresh)
      : format_(format), stream_(format->streams[streamIndex]), startTime_(startTime) {
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) throw VisionHelperError(errorText(AVERROR_DECODER_NOT_FOUND));
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    if (!codec_ || !packet_) throw std::bad_alloc();
    int ret = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
    if (ret < 0) throw VisionHelperError(errorText(ret));
    if (tooLarge(codec_->width, codec_->height)) throw VisionHelperError(kTooLarge);
    // The same for a size that changes in the middle of the stream: the decoder refuses to
    // allocate such a frame.
    codec_->max_pixels = kMaxFramePixels;
    codec_->pkt_timebase = stream_->time_base;
    codec_->thread_count = processSettings().threads;
    codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ret = avcodec_open2(codec_.get(), codec, nullptr);
    if (ret < 0) throw VisionHelperError(errorText(ret));

    // The range in the file's own time stamps, counted from the container's start.
    from_ = std::llround(from * kRangeScale.den);
    to_ = std::isfinite(to) ? std::llround(std::min(to, 1e9) * kRangeScale.den)
                            : std::numeric_limits<std::int64_t>::max();
    // To the key frame at or before the start; what decodes before the start is dropped. A file
    // just opened is at its start already, and one without time stamps (an elementary stream)
    // cannot be sought by time: both are read from the beginning.
    bool timed = startTime_ != AV_NOPTS_VALUE;
    if (timed && (from_ > 0 || !fresh)) {
      std::int64_t target = av_rescale_q(from_, kRangeScale, stream_->time_base) +
                            av_rescale_q(startTime_, AV_TIME_BASE_Q, stream_->time_base);
      // When that fails (no key frame before the target), reading goes on from where it is.
      avformat_seek_file(format_, stream_->index, std::numeric_limits<std::int64_t>::min(), target,
                         target, 0);
    }
  }

  std::optional<TimedFrame> next() override {
    if (finished_) return std::nullopt;
    AvFramePtr frame(allocFrame());
    int idlePackets = 0;
    for (;;) {
      int ret = avcodec_receive_frame(codec_.get(), frame.get());
      if (ret == 0) {
        idlePackets = 0;
        if (tooLarge(frame->width, frame->height)) return fail(kTooLarge);
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
          // A stream without time stamps (an elementary stream): one frame period after the
          // frame before, the first at the start.
          pts = last_ ? *last_ + framePeriod(*frame) : 0;
        }
        // Media time from the container's start, in the range's time scale.
        const std::int64_t offset = this->offset();
        std::int64_t mediaTime = av_rescale_q(pts - offset, stream_->time_base, kRangeScale);
        if (mediaTime >= to_) return end();
        // Before the range, or not after the frame handed out last (out of order or repeated).
        if (mediaTime < from_ || (last_ && pts <= *last_)) {
          av_frame_unref(frame.get());
          continue;
        }
        // Only a frame handed out fails the pass when damaged: one decoded just to reach the
        // start of the range does not.
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
          return fail("Decoding failed.");
        }
        last_ = pts;
        double time = static_cast<double>(pts - offset) * av_q2d(stream_->time_base);
        return TimedFrame{std::make_shared<AvFrameBuffer>(std::move(frame)), time};
      }
      if (ret == AVERROR_EOF) return end();
      if (ret != AVERROR(EAGAIN)) {
        return fail(tooLarge(codec_->width, codec_->height) ? kTooLarge : errorText(ret));
      }
      if (draining_) return fail("Decoding failed.");  // must not happen once flushed
      if (++idlePackets > kMaxPacketsWithoutFrame) return fail("Decoding failed.");
      feed();
    }
  }

 private:
  std::optional<TimedFrame> fail(const std::string& message) {
    finished_ = true;
    throw VisionHelperError(message);
  }

  // The end of the pass: normal, unless the input ended early (a read error, or data that ended
  // before the index did). The frames decoded before that have come out already.
  std::optional<TimedFrame> end() {
    finished_ = true;
    if (readError_ != 0) return fail(errorText(readError_));
    if (cutShort_) return fail("Decoding failed.");
    return std::nullopt;
  }

  // Whether the stream's own index (an MP4 or MOV sample table, an AVI index) lists a packet
  // that the range needs beyond the last whole one the demuxer gave: the file's data ended
  // before its index did, as in a file cut short whose index was written in front. An index
  // built while reading lists only what was read, so there only a last packet cut off by the
  // end of the file counts; containers without an index never count as cut short.
  bool endedBeforeIndex() const {
    const int entries = avformat_index_get_entries_count(stream_);
    if (entries <= 0) return false;
    const AVIndexEntry* needed = nullptr;
    if (to_ == std::numeric_limits<std::int64_t>::max()) {
      needed = avformat_index_get_entry(stream_, entries - 1);
    } else {
      // Index times are decoding times: every packet of a frame shown before the end is
      // decoded before it too.
      const std::int64_t rangeEnd = av_rescale_q(to_, kRangeScale, stream_->time_base) + offset();
      needed = avformat_index_get_entry_from_timestamp(stream_, rangeEnd - 1,
                                                       AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    }
    if (!needed) return false;
    return !reached_ || *reached_ < needed->timestamp;
  }

  // The container's start in the stream's time base.
  std::int64_t offset() const {
    return startTime_ == AV_NOPTS_VALUE
               ? 0
               : av_rescale_q(startTime_, AV_TIME_BASE_Q, stream_->time_base);
  }

  std::int64_t framePeriod(const AVFrame& frame) const {
    if (frame.pkt_duration > 0) return frame.pkt_duration;
    AVRational rate = stream_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
    return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), stream_->time_base));
  }

  // Gives the decoder the next packet of the stream, or starts draining at the end of input.
  void feed() {
    for (;;) {
      int ret = av_read_frame(format_, packet_.get());
      if (ret < 0) {
        // A read error (damaged bytes), or an end before the index's end (a file cut short),
        // ends the input like its end does; the frames decoded so far still come out, then the
        // pass fails.
        if (ret != AVERROR_EOF) readError_ = ret;
        cutShort_ = endedBeforeIndex();
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        return;
      }
      if (packet_->stream_index != stream_->index) {
        av_packet_unref(packet_.get());
        continue;
      }
      // How far into the index the data reached; a packet cut off by the end of the file (the
      // demuxer marks it corrupt) does not count as reached.
      const std::int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
      if (stamp != AV_NOPTS_VALUE && !(packet_->flags & AV_PKT_FLAG_CORRUPT)) {
        reached_ = reached_ ? std::max(*reached_, stamp) : stamp;
      }
      ret = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (ret < 0 && ret != AVERROR(EAGAIN)) {
        fail(tooLarge(codec_->width, codec_->height) ? kTooLarge : errorText(ret));
      }
      return;
    }
  }

  AVFormatContext* format_;
  AVStream* stream_;
  std::int64_t startTime_;
  CodecPtr codec_;
  PacketPtr packet_;
  std::int64_t from_ = 0;
  std::int64_t to_ = 0;
  std::optional<std::int64_t> last_;
  // The latest decoding time stamp of a whole packet of the stream the demuxer gave.
  std::optional<std::int64_t> reached_;
  bool draining_ = false;
  bool finished_ = false;
  bool cutShort_ = false;
  int readError_ = 0;
};

// Decodes a few frames ahead on a thread of its own, so decoding overlaps with whatever the
// caller does with a frame (turning it upright, running a model). Frames, the end and failures
// come out in the order the decoder gave them.
class DecodingAhead : public VideoDecoder {
 public:
  explicit DecodingAhead(std::unique_ptr<VideoDecoder> decoder)
      : decoder_(std::move(decoder)), worker_([this] { run(); }) {}

  ~DecodingAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  std::optional<TimedFrame> next() override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty(); });
    Item item = std::move(queue_.front());
    if (!item.frame) {
      // The end or a failure stays at the head: every later call gives it again.
      if (item.error) throw VisionHelperError(*item.error);
      return std::nullopt;
    }
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return item.frame;
  }

 private:
  struct Item {
    std::optional<TimedFrame> frame;  // absent at the end, or with an error
    std::optional<std::string> error;
  };
  static constexpr std::size_t kAhead = 3;

  void run() {
    for (;;) {
      Item item;
      try {
        item.frame = decoder_->next();
      } catch (const VisionHelperError& e) {
        item.error = e.what();
      } catch (const std::exception&) {
        item.error = "Decoding failed.";
      }
      bool last = !item.frame;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || queue_.size() < kAhead; });
      if (stop_) return;
      queue_.push_back(std::move(item));
      lock.unlock();
      changed_.notify_all();
      if (last) return;
    }
  }

  std::unique_ptr<VideoDecoder> decoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

// Turns decoded frames upright into pooled BGRA buffers: converted to BGRA at their own size,
// then turned. (Turning the 8-bit YUV planes first and converting afterwards moves fewer bytes,
// but OpenCV turns 32-bit pixels about twice as fast as 8-bit ones, so it measured slower.)
class FfmpegTurner : public FrameTurner {
 public:
  FfmpegTurner(Orientation orientation, std::int64_t width, std::int64_t height)
      : orientation_(orientation) {
    if (width <= 0 || height <= 0 || width > 1 << 16 || height > 1 << 16) {
      throw VisionHelperError("Out of memory turning a frame upright.");
    }
    pool_ = BgraPool::create(static_cast<int>(width), static_cast<int>(height));
  }

  Frame upright(const Frame& decoded) override {
    auto* buffer = dynamic_cast<const AvFrameBuffer*>(decoded.get());
    if (!buffer) throw VisionHelperError("Unsupported pixel buffer.");
    const AVFrame& frame = buffer->frame();
    std::shared_ptr<MatBuffer> out;
    try {
      out = pool_->take();
    } catch (const std::exception&) {
      throw VisionHelperError("Out of memory turning a frame upright.");
    }
    turnConverted(frame, out->mat());
    return out;
  }

 private:
  int rotateCode() const {
    switch (orientation_) {
      case Orientation::right:
        return cv::ROTATE_90_CLOCKWISE;
      case Orientation::left:
        return cv::ROTATE_90_COUNTERCLOCKWISE;
      default:
        return cv::ROTATE_180;
    }
  }
  bool sideways() const {
    return orientation_ == Orientation::right || orientation_ == Orientation::left;
  }

  // Converts to BGRA at the same size; upside down when `flip`.
  void convert(const std::uint8_t* const planes[4], const int strides[4], int w, int h,
               AVPixelFormat format, const AVFrame& like, cv::Mat& out, bool flip) {
    bool fullRange = like.color_range == AVCOL_RANGE_JPEG;
    format = withoutJ(format, fullRange);
    SwsContext* previous = sws_.get();
    sws_.reset(sws_getCachedContext(sws_.release(), w, h, format, out.cols, out.rows,
                                    AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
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
  void turnConverted(const AVFrame& frame, cv::Mat& out) {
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
    bool fits =
        (sideways() ? cv::Size(frame.height, frame.width) : converted_.size()) == out.size();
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

  Orientation orientation_;
  std::shared_ptr<BgraPool> pool_;
  SwsPtr sws_;
  int space_ = -1;
  bool fullRange_ = false;
  cv::Mat converted_;
  cv::Mat rotated_;
};

class FfmpegAsset : public VideoAsset {
 public:
  explicit FfmpegAsset(const std::string& path) {
    // Only a regular file, and that known before anything opens it: opening a FIFO waits for a
    // writer, and a device or folder is no video either.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      throw VisionHelperError("The file could not be read.");
    }
    AVFormatContext* raw = nullptr;
    // Local files only: a path never makes the demuxer reach for the network or other files.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) throw VisionHelperError("The file could not be read.");
    format_.reset(raw);
    // Probing decodes the first frames of every stream: the size limit holds there too.
    std::vector<AVDictionary*> probing(format_->nb_streams, nullptr);
    for (AVDictionary*& streamOptions : probing) {
      av_dict_set_int(&streamOptions, "max_pixels", kMaxFramePixels, 0);
    }
    ret = avformat_find_stream_info(format_.get(), probing.data());
    for (AVDictionary*& streamOptions : probing) av_dict_free(&streamOptions);
    if (ret < 0) throw VisionHelperError("The file could not be read.");
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (isVideo(format_->streams[i])) {
        streamIndex_ = static_cast<int>(i);
        break;
      }
    }
  }

  VideoTrack firstVideoTrack() override {
    if (streamIndex_ < 0) throw VisionHelperError("The file has no video.");
    const AVStream* stream = format_->streams[streamIndex_];
    if (tooLarge(stream->codecpar->width, stream->codecpar->height)) {
      throw VisionHelperError(kTooLarge);
    }
    VideoTrack track;
    AVRational rate = stream->avg_frame_rate;
    track.nominalFrameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(std::int32_t)) {
      std::int32_t matrix[9];
      std::memcpy(matrix, data, sizeof matrix);
      track.a = matrix[0] / 65536.0;
      track.b = matrix[1] / 65536.0;
      track.c = matrix[3] / 65536.0;
      track.d = matrix[4] / 65536.0;
    }
    track.naturalWidth = stream->codecpar->width;
    track.naturalHeight = stream->codecpar->height;
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      track.duration = static_cast<double>(format_->duration) / AV_TIME_BASE;
    } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      track.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else {
      track.duration = std::numeric_limits<double>::quiet_NaN();
    }
    return track;
  }

  std::unique_ptr<VideoDecoder> startReading(double from, double to) override {
    if (streamIndex_ < 0) throw VisionHelperError("The file has no video.");
    bool fresh = !readingStarted_;
    readingStarted_ = true;
    return std::make_unique<DecodingAhead>(std::make_unique<FfmpegDecoder>(
        format_.get(), streamIndex_, format_->start_time, from, to, fresh));
  }

  std::unique_ptr<FrameTurner> makeTurner(Orientation orientation, std::int64_t width,
                                          std::int64_t height) override {
    return std::make_unique<FfmpegTurner>(orientation, width, height);
  }

 private:
  FormatPtr format_;
  int streamIndex_ = -1;
  bool readingStarted_ = false;
};

class FfmpegMediaService : public MediaService {
 public:
  FfmpegMediaService() { av_log_set_level(AV_LOG_QUIET); }
  std::unique_ptr<VideoAsset> openVideo(const std::string& path) override {
    return std::make_unique<FfmpegAsset>(path);
  }
};

}  // namespace

std::unique_ptr<MediaService> makeMediaService() { return std::make_unique<FfmpegMediaService>(); }

}  // namespace quillet
