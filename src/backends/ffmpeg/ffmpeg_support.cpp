#include "backends/ffmpeg/ffmpeg_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace quillet::ffmpeg {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0 || text[0] == 0) return "Decoding failed.";
  std::string sentence = text;
  if (sentence.back() != '.') sentence += '.';
  return sentence;
}

}  // namespace quillet::ffmpeg
