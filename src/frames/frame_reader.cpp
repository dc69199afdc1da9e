#include "frames/frame_reader.h"

#include <algorithm>
#include <cmath>

#include "base/vision_helper_error.h"

namespace quillet {
namespace {

// Nearest whole number, halves away from zero; sizes that are not finite count as 0.
std::int64_t roundedSize(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 1e15) return 0;
  return static_cast<std::int64_t>(std::round(value));
}

}  // namespace

Orientation orientation(double a, double b, double c, double d) {
  double ra = std::round(a), rb = std::round(b), rc = std::round(c), rd = std::round(d);
  if (ra == 0 && rb == 1 && rc == -1 && rd == 0) return Orientation::right;
  if (ra == 0 && rb == -1 && rc == 1 && rd == 0) return Orientation::left;
  if (ra == -1 && rb == 0 && rc == 0 && rd == -1) return Orientation::down;
  return Orientation::up;
}

FrameReader::FrameReader(MediaService& media, const std::string& path, double start,
                         std::optional<double> end) {
  asset_ = media.openVideo(path);
  VideoTrack track = asset_->firstVideoTrack();

  // A rate that is unknown (0, negative or NaN) is taken as 30 frames per second.
  fps_ = track.nominalFrameRate > 0 ? track.nominalFrameRate : 30;
  // No real video is faster; a rate above this comes from time stamps packed together, and the
  // jobs would size their chunks and invent frames by it.
  if (fps_ > MAX_FPS) throw VisionHelperError("The video's frame rate is out of range.");
  orientation_ = quillet::orientation(track.a, track.b, track.c, track.d);
  bool sideways = orientation_ == Orientation::right || orientation_ == Orientation::left;
  width_ = roundedSize(sideways ? track.naturalHeight : track.naturalWidth);
  height_ = roundedSize(sideways ? track.naturalWidth : track.naturalHeight);

  // The end is the smaller of the requested end and the duration; a duration that is not finite
  // leaves a requested end as it is, and no end at all (0) when none was requested.
  double duration = track.duration;
  double requested = end ? *end : duration;
  double bound = std::isfinite(duration) ? duration : (end ? *end : 0);
  end_ = bound < requested ? bound : requested;
  if (!(start < end_)) throw VisionHelperError("The range holds no frames.");

  // Half a frame period of lead, so the frame nearest to start is not lost to rounding of its
  // time stamp.
  double from = std::max(start - 0.5 / fps_, 0.0);
  decoder_ = asset_->startReading(from, end_);
}

FrameReader::~FrameReader() {
  // The decoder goes first: it may reference the asset's demuxer.
  turner_.reset();
  decoder_.reset();
  asset_.reset();
}

std::optional<TimedFrame> FrameReader::next() {
  std::optional<TimedFrame> decoded = decoder_->next();
  if (!decoded || orientation_ == Orientation::up) return decoded;
  if (!turner_) turner_ = asset_->makeTurner(orientation_, width_, height_);
  decoded->frame = turner_->upright(decoded->frame);
  return decoded;
}

}  // namespace quillet
