#include "backends/ffmpeg/ffmpeg_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "backends/pixels/av_frame_buffer.h"
#include "base/settings.h"
#include "base/vision_helper_error.h"

namespace quillet::ffmpeg {
namespace {

// Media times of the decoding range are counted in this time scale.
constexpr AVRational kRangeScale{1, 600000};
// Packets of the video stream read without the decoder giving any frame, after which a stream is
// taken as undecodable rather than read to its end.
constexpr int kMaxPacketsWithoutFrame = 1000;

AVFrame* allocFrame() {
  AVFrame* frame = av_frame_alloc();
  if (!frame) throw std::bad_alloc();
  return frame;
}

}  // namespace

FfmpegDecoder::FfmpegDecoder(AVFormatContext* format, int streamIndex, std::int64_t startTime,
                             double from, double to, bool fresh, IndexTimes indexTimes)
    : format_(format),
      stream_(format->streams[streamIndex]),
      startTime_(startTime),
      indexTimes_(indexTimes) {
  const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
  if (!codec) throw VisionHelperError(errorText(AVERROR_DECODER_NOT_FOUND));
  codec_.reset(avcodec_alloc_context3(codec));
  packet_.reset(av_packet_alloc());
  if (!codec_ || !packet_) throw std::bad_alloc();
  int ret = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
  if (ret < 0) throw VisionHelperError(errorText(ret));
  refuseTooLarge(codec_->width, codec_->height);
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
    target_ = av_rescale_q(from_, kRangeScale, stream_->time_base) + offset();
    seek(*target_);
  }
}

// When that fails (no key frame before the target), reading goes on from where it is.
void FfmpegDecoder::seek(std::int64_t target) {
  avformat_seek_file(format_, stream_->index, std::numeric_limits<std::int64_t>::min(), target,
                     target, 0);
  checked_ = false;
}

// A container without an index (an MPEG transport or program stream) is sought by a search over
// its time stamps, which may land after the key frame the start needs, on a frame that cannot be
// decoded alone: the frames up to the next key frame would be lost, or all of them when none
// follows. So the first frame decoded after a seek must be at or before the start; when it is
// later, or none comes, the seek goes back a second, then twice as far each time, and at worst to
// the stream's beginning. Frames before the start are dropped as always.
bool FfmpegDecoder::soughtPastTheStart(std::optional<std::int64_t> firstTime) {
  if (!target_ || checked_) return false;
  checked_ = true;
  if (firstTime && *firstTime <= from_) return false;
  if (*target_ <= offset()) return false;  // read from the beginning already
  rewind_ = rewind_ == 0 ? av_rescale_q(1, {1, 1}, stream_->time_base) : 2 * rewind_;
  target_ = std::max(offset(), *target_ - rewind_);
  avcodec_flush_buffers(codec_.get());
  draining_ = false;
  cutShort_ = false;
  readError_ = 0;
  last_.reset();
  seek(*target_);
  return true;
}

std::optional<TimedFrame> FfmpegDecoder::next() {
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
      if (soughtPastTheStart(mediaTime)) {
        av_frame_unref(frame.get());
        continue;
      }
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
      return TimedFrame{std::make_shared<AvFrameBuffer>(std::move(frame), ahead_), time};
    }
    if (ret == AVERROR_EOF) {
      if (soughtPastTheStart(std::nullopt)) continue;
      return end();
    }
    if (ret != AVERROR(EAGAIN)) {
      return fail(tooLarge(codec_->width, codec_->height) ? kTooLarge : errorText(ret));
    }
    if (draining_) return fail("Decoding failed.");  // must not happen once flushed
    if (++idlePackets > kMaxPacketsWithoutFrame) return fail("Decoding failed.");
    feed();
  }
}

std::optional<TimedFrame> FfmpegDecoder::fail(const std::string& message) {
  finished_ = true;
  throw VisionHelperError(message);
}

// The end of the pass: normal, unless the input ended early (a read error, or data that ended
// before the index did). The frames decoded before that have come out already.
std::optional<TimedFrame> FfmpegDecoder::end() {
  finished_ = true;
  if (readError_ != 0) return fail(errorText(readError_));
  if (cutShort_) return fail("Decoding failed.");
  return std::nullopt;
}

// Whether the stream's own index (an MP4 or MOV sample table, an AVI index, Matroska cues) lists
// a packet that the range needs beyond the last whole one the demuxer gave: the file's data ended
// before its index did, as in a file cut short whose index was written in front. An index built
// while reading lists only what was read, so there only a last packet cut off by the end of the
// file counts; containers without an index never count as cut short. The packets read are
// measured in the index's own kind of time: a key frame listed by its presentation time is
// reached when a packet shown at or after it was read (every packet before a key frame in
// decoding order is shown before it), though the decoding times read stop short of that.
bool FfmpegDecoder::endedBeforeIndex() const {
  const int entries = avformat_index_get_entries_count(stream_);
  if (entries <= 0) return false;
  const AVIndexEntry* needed = nullptr;
  if (to_ == std::numeric_limits<std::int64_t>::max()) {
    needed = avformat_index_get_entry(stream_, entries - 1);
  } else {
    // The last entry before the end. Listed by decoding time: every packet of a frame shown
    // before the end is decoded before it too. Listed by presentation time: the last key frame
    // shown before the end.
    const std::int64_t rangeEnd = av_rescale_q(to_, kRangeScale, stream_->time_base) + offset();
    needed = avformat_index_get_entry_from_timestamp(stream_, rangeEnd - 1,
                                                     AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  }
  if (!needed) return false;
  return !reached_ || *reached_ < needed->timestamp;
}

// The container's start in the stream's time base.
std::int64_t FfmpegDecoder::offset() const {
  return startTime_ == AV_NOPTS_VALUE
             ? 0
             : av_rescale_q(startTime_, AV_TIME_BASE_Q, stream_->time_base);
}

std::int64_t FfmpegDecoder::framePeriod(const AVFrame& frame) const {
  if (frame.pkt_duration > 0) return frame.pkt_duration;
  AVRational rate = stream_->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
  return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), stream_->time_base));
}

// Gives the decoder the next packet of the stream, or starts draining at the end of input.
void FfmpegDecoder::feed() {
  for (;;) {
    int ret = av_read_frame(format_, packet_.get());
    if (ret < 0) {
      // A read error (damaged bytes), or an end before the index's end (a file cut short), ends
      // the input like its end does; the frames decoded so far still come out, then the pass
      // fails.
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
    std::int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    if (indexTimes_ == IndexTimes::presentation && packet_->pts != AV_NOPTS_VALUE) {
      stamp = std::max(stamp, packet_->pts);
    }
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

}  // namespace quillet::ffmpeg
