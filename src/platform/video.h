// The media service behind the frame reader: opening a video file, the facts of its first video
// track, decoding a time range in presentation order and turning frames upright. It exists as an
// interface so the frame reader and the jobs can be tested with scripted fakes; the real one is
// FFmpeg (makeMediaService).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/pixel_buffer.h"

namespace quillet {

// Facts of the first video track, as the container states them.
struct VideoTrack {
  double nominalFrameRate = 0;        // frames per second; 0 or less (or NaN) when unknown
  double a = 1, b = 0, c = 0, d = 1;  // display transform, without translation
  double naturalWidth = 0;            // stored (not turned) size in pixels
  double naturalHeight = 0;
  double duration = 0;  // seconds, may be infinite or NaN when unknown
};

// A decoded frame and its presentation time in seconds on the file's timeline.
struct TimedFrame {
  Frame frame;
  double time = 0;
};

// Orientation of a frame as the EXIF/TIFF orientation tag counts it.
enum class Orientation { up = 1, down = 3, right = 6, left = 8 };

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // The next frame whose presentation time lies in the range, in presentation order, or nullopt
  // when the range is exhausted. Throws VisionHelperError with the decoder's message (or
  // "Decoding failed.") when decoding failed.
  virtual std::optional<TimedFrame> next() = 0;
};

// Turns decoded frames upright into buffers of one fixed size and layout, reused across frames.
class FrameTurner {
 public:
  virtual ~FrameTurner() = default;
  // Throws VisionHelperError "Out of memory turning a frame upright." when no buffer is had.
  virtual Frame upright(const Frame& decoded) = 0;
};

class VideoAsset {
 public:
  virtual ~VideoAsset() = default;
  // The first video track; throws VisionHelperError "The file has no video." when there is none.
  virtual VideoTrack firstVideoTrack() = 0;
  // Starts decoding the first video track over [from, to) seconds; throws on failure.
  virtual std::unique_ptr<VideoDecoder> startReading(double from, double to) = 0;
  // A turner into width x height buffers for frames of this asset.
  virtual std::unique_ptr<FrameTurner> makeTurner(Orientation orientation, std::int64_t width,
                                                  std::int64_t height) = 0;
};

class MediaService {
 public:
  virtual ~MediaService() = default;
  // Throws VisionHelperError "The file could not be read." when the file is missing or is not
  // media the back end can open.
  virtual std::unique_ptr<VideoAsset> openVideo(const std::string& path) = 0;
};

std::unique_ptr<MediaService> makeMediaService();

}  // namespace quillet
