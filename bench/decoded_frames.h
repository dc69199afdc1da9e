// Frames of a clip decoded before a benchmark starts its clock, so only the work on them is timed.
#pragma once

#include <string>
#include <vector>

#include "platform/video.h"

namespace bench {

// Every `every`-th frame of the clip from `from` to `to` seconds (none when it cannot be read).
inline std::vector<quillet::Frame> decodedFrames(const std::string& clip, double from, double to,
                                                 int every = 1) {
  std::vector<quillet::Frame> frames;
  auto media = quillet::makeMediaService();
  auto asset = media->openVideo(clip);  // the decoder reads through the asset: keep it
  auto decoder = asset->startReading(from, to);
  for (int i = 0; auto timed = decoder->next(); ++i) {
    if (i % every == 0) frames.push_back(timed->frame);
  }
  return frames;
}

}  // namespace bench
