// Internal to the FFmpeg back end: owning pointers for FFmpeg's objects and the limits and error
// texts that the demuxing, decoding and turning parts share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/vision_helper_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace quillet::ffmpeg {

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

// Frames of more pixels than this are refused rather than decoded, as pictures are: one such frame
// takes hundreds of megabytes before any work is done on it, and a damaged or hostile header can
// claim one. 8K video is a third of it.
inline constexpr std::int64_t kMaxFramePixels = 100'000'000;
inline constexpr const char* kTooLarge = "The video is too large.";

inline bool tooLarge(std::int64_t width, std::int64_t height) {
  return width * height > kMaxFramePixels;
}

// Throws "The video is too large." for a frame size beyond the limit.
inline void refuseTooLarge(std::int64_t width, std::int64_t height) {
  if (tooLarge(width, height)) throw VisionHelperError(kTooLarge);
}

// FFmpeg's own text for an error code, as a sentence; for ENOMEM and EAGAIN (a thread it could
// not start) "There is not enough memory.".
std::string errorText(int code);

}  // namespace quillet::ffmpeg
