// FrameReader: the frames of one time range of a video file's first video track, handed out one
// at a time in presentation order, each upright (the track's display rotation applied) with its
// presentation time in seconds. It owns the rules of a pass over a range: the frame rate
// fallback and ceiling, the orientation of the display transform, the upright size, the effective
// end and the half-frame lead before the start. Decoding and turning go through the MediaService
// seam (platform/video.h), so these rules are tested with a scripted fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/video.h"

namespace quillet {

// The highest frame rate a reader accepts, in frames per second.
inline constexpr double MAX_FPS = 1000;

// Orientation of a display transform (a, b, c, d; translation ignored). Each component is
// rounded to the nearest whole number, halves away from zero: (0, 1, -1, 0) is right,
// (0, -1, 1, 0) left, (-1, 0, 0, -1) down, anything else (mirrors included) up.
Orientation orientation(double a, double b, double c, double d);

// One pass over one range; never shared between threads. Releasing it stops the decoder, so a
// caller may stop early at any point.
class FrameReader {
 public:
  // Opens `path` and starts decoding from half a frame period before `start` (never before 0) to
  // the effective end: the smaller of `end` and the duration; without `end`, the duration; with
  // a duration that is not finite, `end` as given. Throws VisionHelperError "The file has no
  // video.", "The video's frame rate is out of range." (above MAX_FPS), "The range holds no
  // frames." or the media service's own message.
  FrameReader(MediaService& media, const std::string& path, double start,
              std::optional<double> end);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The track's nominal frame rate when greater than 0, else 30; never above MAX_FPS.
  double fps() const { return fps_; }
  // Size of the frames as handed out (upright), from the track's natural size.
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  // Effective end of the range in seconds.
  double end() const { return end_; }
  Orientation orientation() const { return orientation_; }

  // The next frame in presentation order, or nullopt when the range is exhausted. Frames that
  // are upright already are the decoder's own; others are turned into width() x height() BGRA
  // buffers. Throws VisionHelperError when decoding or turning failed; the reader is not used
  // again after that.
  std::optional<TimedFrame> next();

 private:
  std::unique_ptr<VideoAsset> asset_;
  std::unique_ptr<VideoDecoder> decoder_;
  std::unique_ptr<FrameTurner> turner_;  // made with the first frame that must be turned
  double fps_ = 30;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  double end_ = 0;
  Orientation orientation_ = Orientation::up;
};

}  // namespace quillet
