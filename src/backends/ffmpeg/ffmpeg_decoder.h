// FfmpegDecoder: decodes the frames of one video stream over a time range, in presentation order,
// on the caller's thread (DecodingAhead runs it on a thread of its own). A frame handed out is the
// decoder's own AVFrame (backends/pixels/av_frame_buffer.h).
//
// Failures: the codec's missing decoder or refused parameters, a frame larger than
// kMaxFramePixels ("The video is too large."), a damaged frame in the range, a stream that gives
// no frame for a thousand packets, a read error or a file whose data ends before its index does
// ("Decoding failed." or FFmpeg's text as a sentence). The frames decoded before a read error or
// a cut come out first; the failure follows, and stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backends/ffmpeg/ffmpeg_support.h"
#include "backends/pixels/av_frame_buffer.h"
#include "platform/video.h"

namespace quillet::ffmpeg {

// The time stamps that a container's index lists its entries by. An MP4 or MOV sample table and
// an AVI index list every packet by its decoding time; a Matroska or NUT index lists key frames
// by their presentation time, and with B-frames a key frame's decoding time trails that by the
// reordering delay.
enum class IndexTimes { decoding, presentation };

class FfmpegDecoder : public VideoDecoder {
 public:
  // Decodes stream streamIndex of format over [from, to) seconds from the container's start
  // (startTime, in AV_TIME_BASE units, or AV_NOPTS_VALUE for a stream without time stamps).
  // fresh: nothing has been read from format yet, so a range from 0 needs no seek. indexTimes:
  // what the container's index is kept in, for telling where the data ended before it.
  FfmpegDecoder(AVFormatContext* format, int streamIndex, std::int64_t startTime, double from,
                double to, bool fresh, IndexTimes indexTimes);

  std::optional<TimedFrame> next() override;

 private:
  std::optional<TimedFrame> fail(const std::string& message);
  std::optional<TimedFrame> end();
  bool endedBeforeIndex() const;
  std::int64_t offset() const;
  std::int64_t framePeriod(const AVFrame& frame) const;
  void feed();
  void seek(std::int64_t target);
  bool soughtPastTheStart(std::optional<std::int64_t> firstTime);

  AVFormatContext* format_;
  AVStream* stream_;
  std::int64_t startTime_;
  CodecPtr codec_;
  PacketPtr packet_;
  std::int64_t from_ = 0;
  std::int64_t to_ = 0;
  std::optional<std::int64_t> last_;
  // Where the range's start was last sought (in the stream's time base), how far before the
  // start that is, and whether the first frame decoded since was checked.
  std::optional<std::int64_t> target_;
  std::int64_t rewind_ = 0;
  bool checked_ = false;
  IndexTimes indexTimes_;
  // The latest time stamp, of the kind the index holds, of a whole packet of the stream the
  // demuxer gave.
  std::optional<std::int64_t> reached_;
  bool draining_ = false;
  bool finished_ = false;
  bool cutShort_ = false;
  // Shared by every frame handed out, which DecodingAhead converts ahead of their user.
  std::shared_ptr<ConversionAhead> ahead_ = std::make_shared<ConversionAhead>();
  int readError_ = 0;
};

}  // namespace quillet::ffmpeg
