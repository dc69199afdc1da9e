// A fake of the picture service (platform/pictures.h) for logic tests: pictures registered by
// path with a chosen upright size, canned text observations, a PNG "encoder" that keeps the rows
// it was given, and a record of what was asked of it.
//
//   fakes::FakePictureService pictures;
//   pictures.add("photo.jpg", 300, 100);
//   pictures.texts = {{{0.1, 0.1, 0.2, 0.1}, fakes::TextCandidate{" Hi ", 0.3f}}};
//   Frame picture = pictures.loadUpright("photo.jpg");
//
// A path not registered reads as an undecodable file (nullptr).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/vision_helper_error.h"
#include "platform/pictures.h"
#include "platform/segmentation.h"

namespace quillet::fakes {

struct FakePicture : PixelBuffer {
  FakePicture(std::int64_t w, std::int64_t h, std::string path)
      : w(w), h(h), path(std::move(path)) {}
  std::int64_t width() const override { return w; }
  std::int64_t height() const override { return h; }
  std::int64_t w;
  std::int64_t h;
  std::string path;  // the file it was loaded from
};

class FakePictureService : public PictureService {
 public:
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> files;  // path → upright size
  std::vector<TextObservation> texts;                                  // what recognizeText gives
  std::optional<std::string> textError;  // recognizeText throws this message
  // Called at the start of recognizeText, after the observations are chosen: lets a test cancel
  // "while text is read".
  std::function<void()> duringText = [] {};
  bool pngFails = false;  // encodePng gives no data

  std::vector<std::string> loads;  // every path asked for
  int textCalls = 0;
  std::vector<PixelRows<std::uint8_t>> encoded;  // rows of every PNG made, in order

  void add(const std::string& path, std::int64_t width, std::int64_t height) {
    files[path] = {width, height};
  }

  Frame loadUpright(const std::string& path) override {
    loads.push_back(path);
    auto found = files.find(path);
    if (found == files.end()) return nullptr;
    return std::make_shared<FakePicture>(found->second.first, found->second.second, path);
  }

  std::vector<TextObservation> recognizeText(const PixelBuffer&) override {
    ++textCalls;
    duringText();
    if (textError) throw VisionHelperError(*textError);
    return texts;
  }

  // The "PNG" is "PNG" followed by the rows' width and height as text; the rows themselves are
  // kept in `encoded`.
  std::optional<std::vector<std::uint8_t>> encodePng(const PixelRows<std::uint8_t>& rgba) override {
    encoded.push_back(rgba);
    if (pngFails) return std::nullopt;
    std::string text = "PNG " + std::to_string(rgba.width) + "x" + std::to_string(rgba.height);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

// An instance observation over a label map (one byte per pixel, tightly packed, 0 background)
// whose masked images carry each pixel's own position, so a crop shows where it came from:
// red = column, green = row (both modulo 256), blue = label, alpha 255 inside the instance and 0
// outside. Soft masks are 1 inside and 0 outside, with NaN in the background when `nanOutside`.
class PositionedInstances : public InstanceObservation {
 public:
  PositionedInstances(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> labels)
      : width_(width), height_(height), labels_(std::move(labels)) {}

  bool nanOutside = false;
  // What was asked, in order: "mask N" for a soft mask, "image N" for a masked image.
  std::vector<std::string> asked;

  PixelRows<std::uint8_t> instanceMask() const override {
    PixelRows<std::uint8_t> rows{width_, height_, width_, labels_};
    return rows;
  }
  std::vector<int> allInstances() const override {
    std::set<int> found(labels_.begin(), labels_.end());
    found.erase(0);
    return {found.begin(), found.end()};
  }
  PixelRows<float> scaledMask(int instance) override {
    asked.push_back("mask " + std::to_string(instance));
    PixelRows<float> out{width_, height_, width_ * 4 + 8, {}};  // rows padded by two floats
    out.data.assign(static_cast<std::size_t>(height_ * out.bytesPerRow), 0);
    for (std::int64_t y = 0; y < height_; ++y) {
      auto* row = reinterpret_cast<float*>(out.data.data() + y * out.bytesPerRow);
      for (std::int64_t x = 0; x < width_; ++x) {
        bool inside = label(x, y) == instance;
        row[x] = inside ? 1.f : nanOutside ? std::numeric_limits<float>::quiet_NaN() : 0.f;
      }
      row[width_] = row[width_ + 1] = 1.f;  // padding that must not count
    }
    return out;
  }
  PixelRows<std::uint8_t> maskedImage(int instance) override {
    asked.push_back("image " + std::to_string(instance));
    PixelRows<std::uint8_t> out{width_, height_, width_ * 4 + 4, {}};
    out.data.assign(static_cast<std::size_t>(height_ * out.bytesPerRow), 0xEE);
    for (std::int64_t y = 0; y < height_; ++y) {
      for (std::int64_t x = 0; x < width_; ++x) {
        std::uint8_t* p = out.data.data() + y * out.bytesPerRow + x * 4;
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = label(x, y);
        p[3] = label(x, y) == instance ? 255 : 0;
      }
    }
    return out;
  }

 private:
  std::uint8_t label(std::int64_t x, std::int64_t y) const {
    return labels_[static_cast<std::size_t>(y * width_ + x)];
  }
  std::int64_t width_, height_;
  std::vector<std::uint8_t> labels_;
};

// A segmentation service that hands the still pictures' code one prepared instance observation
// (nullptr: nothing stands out), kept by the test so it can look at what was asked of it; person
// segmentation is not used there.
class FakeStillSegmentation : public SegmentationService {
 public:
  std::shared_ptr<InstanceObservation> observation;
  std::optional<std::string> error;  // foregroundInstances throws this message
  std::vector<InstanceDetail> details;

  std::unique_ptr<PersonSegmenter> personSegmenter() override { return nullptr; }
  std::unique_ptr<InstanceObservation> foregroundInstances(const PixelBuffer&,
                                                           InstanceDetail detail) override {
    details.push_back(detail);
    if (error) throw VisionHelperError(*error);
    if (!observation) return nullptr;
    return std::make_unique<Shared>(observation);
  }

 private:
  struct Shared : InstanceObservation {
    explicit Shared(std::shared_ptr<InstanceObservation> inner) : inner(std::move(inner)) {}
    PixelRows<std::uint8_t> instanceMask() const override { return inner->instanceMask(); }
    std::vector<int> allInstances() const override { return inner->allInstances(); }
    PixelRows<float> scaledMask(int instance) override { return inner->scaledMask(instance); }
    PixelRows<std::uint8_t> maskedImage(int instance) override {
      return inner->maskedImage(instance);
    }
    std::shared_ptr<InstanceObservation> inner;
  };
};

}  // namespace quillet::fakes
