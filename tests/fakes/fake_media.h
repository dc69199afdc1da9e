// A scripted fake of the media service (platform/video.h) for logic tests: videos registered by
// path with chosen track facts and frame times, optional failures (no video, decoding that does
// not start, decoding that fails after N frames, turning that fails), and a record of what was
// asked of it (reading ranges, turners made, decoders still open).
//
//   fakes::FakeMediaService media;
//   media.add("clip.mp4", fakes::FakeVideo::regular(30, 90));     // 3 s at 30 fps, 64 x 48
//   FrameReader reader(media, "clip.mp4", 0.5, std::nullopt);
//
// Decoders deliver, in order, the scripted frames whose time lies in the range they were started
// with, as FakeFrame buffers of the natural size; turners hand out FakeFrames of the turned size
// that remember the frame they came from.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vision_helper_error.h"
#include "platform/video.h"

namespace quillet::fakes {

struct FakeFrame : PixelBuffer {
  FakeFrame(std::int64_t w, std::int64_t h, double t, std::size_t i)
      : w(w), h(h), time(t), index(i) {}
  std::int64_t width() const override { return w; }
  std::int64_t height() const override { return h; }
  std::int64_t w;
  std::int64_t h;
  double time;                           // presentation time the frame was scripted with
  std::size_t index;                     // position in FakeVideo::frameTimes
  Orientation turned = Orientation::up;  // how a turner turned it; up for decoded frames
  Frame source;                          // the decoded frame a turned frame came from
};

struct FakeVideo {
  VideoTrack track{30, 1, 0, 0, 1, 64, 48, 0};
  std::vector<double> frameTimes;  // every frame of the file, in presentation order
  bool hasVideo = true;
  std::optional<std::string> startError;  // startReading throws this message
  std::optional<std::size_t> failAfter;   // next() fails after delivering this many frames
  std::string failMessage = "Decoding failed.";
  std::optional<std::string> turnError;  // upright() throws this message
  bool ignoreRange = false;              // deliver every scripted frame, whatever the range

  // `count` frames at `fps`, times i / fps, duration count / fps, natural size w x h.
  static FakeVideo regular(double fps, std::size_t count, double w = 64, double h = 48) {
    FakeVideo video;
    video.track.nominalFrameRate = fps;
    video.track.naturalWidth = w;
    video.track.naturalHeight = h;
    video.track.duration = static_cast<double>(count) / fps;
    for (std::size_t i = 0; i < count; ++i)
      video.frameTimes.push_back(static_cast<double>(i) / fps);
    return video;
  }
  // Frames at the given times; duration just after the last.
  static FakeVideo withTimes(std::vector<double> times, double fps = 30, double w = 64,
                             double h = 48) {
    FakeVideo video;
    video.track.nominalFrameRate = fps;
    video.track.naturalWidth = w;
    video.track.naturalHeight = h;
    video.track.duration = times.empty() ? 0 : times.back() + 1 / (fps > 0 ? fps : 30);
    video.frameTimes = std::move(times);
    return video;
  }
};

class FakeMediaService : public MediaService {
 public:
  struct Reading {
    std::string path;
    double from;
    double to;
  };
  struct Turner {
    Orientation orientation;
    std::int64_t width;
    std::int64_t height;
  };

  FakeVideo& add(const std::string& path, FakeVideo video) {
    return videos_[path] = std::move(video);
  }

  std::unique_ptr<VideoAsset> openVideo(const std::string& path) override {
    auto found = videos_.find(path);
    if (found == videos_.end()) throw VisionHelperError("The file could not be read.");
    return std::make_unique<Asset>(*this, path, found->second);
  }

  std::vector<Reading> readings;  // every startReading that succeeded, in order
  std::vector<Turner> turners;    // every makeTurner, in order
  int framesTurned = 0;
  int openDecoders = 0;  // decoders not yet released

 private:
  class Decoder : public VideoDecoder {
   public:
    Decoder(FakeMediaService& media, const FakeVideo& video, double from, double to)
        : media_(media), video_(video), from_(from), to_(to) {
      ++media_.openDecoders;
    }
    ~Decoder() override { --media_.openDecoders; }
    std::optional<TimedFrame> next() override {
      if (video_.failAfter && delivered_ >= *video_.failAfter) {
        throw VisionHelperError(video_.failMessage);
      }
      while (position_ < video_.frameTimes.size()) {
        std::size_t i = position_++;
        double t = video_.frameTimes[i];
        if (!video_.ignoreRange && !(t >= from_ && t < to_)) continue;
        ++delivered_;
        auto w = static_cast<std::int64_t>(std::llround(video_.track.naturalWidth));
        auto h = static_cast<std::int64_t>(std::llround(video_.track.naturalHeight));
        return TimedFrame{std::make_shared<FakeFrame>(w, h, t, i), t};
      }
      if (video_.failAfter) throw VisionHelperError(video_.failMessage);
      return std::nullopt;
    }

   private:
    FakeMediaService& media_;
    const FakeVideo& video_;
    double from_;
    double to_;
    std::size_t position_ = 0;
    std::size_t delivered_ = 0;
  };

  class FakeTurner : public FrameTurner {
   public:
    FakeTurner(FakeMediaService& media, const FakeVideo& video, Turner settings)
        : media_(media), video_(video), settings_(settings) {}
    Frame upright(const Frame& decoded) override {
      if (video_.turnError) throw VisionHelperError(*video_.turnError);
      auto* in = dynamic_cast<const FakeFrame*>(decoded.get());
      auto out = std::make_shared<FakeFrame>(settings_.width, settings_.height, in ? in->time : 0,
                                             in ? in->index : 0);
      out->turned = settings_.orientation;
      out->source = decoded;
      ++media_.framesTurned;
      return out;
    }

   private:
    FakeMediaService& media_;
    const FakeVideo& video_;
    Turner settings_;
  };

  class Asset : public VideoAsset {
   public:
    Asset(FakeMediaService& media, std::string path, const FakeVideo& video)
        : media_(media), path_(std::move(path)), video_(video) {}
    VideoTrack firstVideoTrack() override {
      if (!video_.hasVideo) throw VisionHelperError("The file has no video.");
      return video_.track;
    }
    std::unique_ptr<VideoDecoder> startReading(double from, double to) override {
      if (video_.startError) throw VisionHelperError(*video_.startError);
      media_.readings.push_back({path_, from, to});
      return std::make_unique<Decoder>(media_, video_, from, to);
    }
    std::unique_ptr<FrameTurner> makeTurner(Orientation orientation, std::int64_t width,
                                            std::int64_t height) override {
      Turner settings{orientation, width, height};
      media_.turners.push_back(settings);
      return std::make_unique<FakeTurner>(media_, video_, settings);
    }

   private:
    FakeMediaService& media_;
    std::string path_;
    const FakeVideo& video_;
  };

  std::map<std::string, FakeVideo> videos_;
};

}  // namespace quillet::fakes
