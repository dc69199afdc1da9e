#include "backends/ffmpeg/ffmpeg_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace quillet::ffmpeg {

std::string errorText(int code) {
  // The job runner's own answer to std::bad_alloc, rather than the C library's text for ENOMEM, and
  // for EAGAIN, which is how FFmpeg passes on a thread it could not start (no room for its stack).
  if (code == AVERROR(ENOMEM) || code == AVERROR(EAGAIN)) return "There is not enough memory.";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0 || text[0] == 0) return "Decoding failed.";
  std::string sentence = text;
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

}  // namespace quillet::ffmpeg
