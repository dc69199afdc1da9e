// A fake of the vision service's segmentations (platform/segmentation.h) for logic tests: person
// mattes and instance label maps chosen per frame by the test, handed out with padded rows as the
// real service does, and a record of what was asked of it.
//
//   fakes::FakeSegmentationService vision;
//   vision.person = [](const PixelBuffer&) { return fakes::paddedRows(2, 2, {0, 255, 255, 0}); };
//   vision.instanceMaps = {fakes::paddedRows(3, 1, {0, 1, 2}), std::nullopt};  // per call
//
// Rows come out with `padding` extra bytes at the end of each row, filled with 0xEE, so code that
// does not drop them shows it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/vision_helper_error.h"
#include "platform/segmentation.h"

namespace quillet::fakes {

inline constexpr std::uint8_t PADDING_BYTE = 0xEE;

// Tightly packed values (width * height) as rows with `padding` extra bytes each.
inline PixelRows<std::uint8_t> paddedRows(std::int64_t width, std::int64_t height,
                                          const std::vector<std::uint8_t>& values,
                                          std::int64_t padding = 3) {
  PixelRows<std::uint8_t> rows;
  rows.width = width;
  rows.height = height;
  rows.bytesPerRow = width + padding;
  rows.data.assign(static_cast<std::size_t>(height * rows.bytesPerRow), PADDING_BYTE);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      rows.data[static_cast<std::size_t>(y * rows.bytesPerRow + x)] =
          values[static_cast<std::size_t>(y * width + x)];
    }
  }
  return rows;
}

// An observation over a canned label map. The soft masks and masked images are made at the
// map's own size.
class FakeInstanceObservation : public InstanceObservation {
 public:
  explicit FakeInstanceObservation(PixelRows<std::uint8_t> map) : map_(std::move(map)) {}
  PixelRows<std::uint8_t> instanceMask() const override { return map_; }
  std::vector<int> allInstances() const override {
    std::set<int> found;
    for (std::int64_t y = 0; y < map_.height; ++y) {
      for (std::int64_t x = 0; x < map_.width; ++x) {
        if (map_.row(y)[x] != 0) found.insert(map_.row(y)[x]);
      }
    }
    return {found.begin(), found.end()};
  }
  PixelRows<float> scaledMask(int instance) override {
    PixelRows<float> out;
    out.width = map_.width;
    out.height = map_.height;
    out.bytesPerRow = map_.width * static_cast<std::int64_t>(sizeof(float));
    out.data.assign(static_cast<std::size_t>(out.height * out.bytesPerRow), 0);
    for (std::int64_t y = 0; y < map_.height; ++y) {
      auto* row = reinterpret_cast<float*>(out.data.data() + y * out.bytesPerRow);
      for (std::int64_t x = 0; x < map_.width; ++x) row[x] = map_.row(y)[x] == instance ? 1.f : 0.f;
    }
    return out;
  }
  PixelRows<std::uint8_t> maskedImage(int instance) override {
    PixelRows<std::uint8_t> out;
    out.width = map_.width;
    out.height = map_.height;
    out.bytesPerRow = map_.width * 4;
    out.data.assign(static_cast<std::size_t>(out.height * out.bytesPerRow), 0);
    for (std::int64_t y = 0; y < map_.height; ++y) {
      for (std::int64_t x = 0; x < map_.width; ++x) {
        if (map_.row(y)[x] == instance)
          out.data[static_cast<std::size_t>(y * out.bytesPerRow + x * 4 + 3)] = 255;
      }
    }
    return out;
  }

 private:
  PixelRows<std::uint8_t> map_;
};

class FakeSegmentationService : public SegmentationService {
 public:
  using Rows = std::optional<PixelRows<std::uint8_t>>;

  // The person matte of a frame; nullopt means no observation. Throwing fails the request.
  std::function<Rows(const PixelBuffer&)> person = [](const PixelBuffer&) -> Rows {
    return std::nullopt;
  };
  // Label maps handed out one per call, in order; nullopt means nothing stands out. When the
  // queue is empty, `instances` decides.
  std::deque<Rows> instanceMaps;
  std::function<Rows(const PixelBuffer&)> instances = [](const PixelBuffer&) -> Rows {
    return std::nullopt;
  };

  int segmentersMade = 0;
  int personCalls = 0;
  int instanceCalls = 0;
  std::vector<InstanceDetail> details;  // detail of every instance call

  std::unique_ptr<PersonSegmenter> personSegmenter() override {
    ++segmentersMade;
    return std::make_unique<Segmenter>(*this);
  }

  std::unique_ptr<InstanceObservation> foregroundInstances(const PixelBuffer& image,
                                                           InstanceDetail detail) override {
    ++instanceCalls;
    details.push_back(detail);
    Rows map;
    if (!instanceMaps.empty()) {
      map = std::move(instanceMaps.front());
      instanceMaps.pop_front();
    } else {
      map = instances(image);
    }
    if (!map) return nullptr;
    return std::make_unique<FakeInstanceObservation>(std::move(*map));
  }

 private:
  class Segmenter : public PersonSegmenter {
   public:
    explicit Segmenter(FakeSegmentationService& service) : service_(service) {}
    std::optional<PixelRows<std::uint8_t>> segment(const PixelBuffer& frame) override {
      ++service_.personCalls;
      return service_.person(frame);
    }

   private:
    FakeSegmentationService& service_;
  };
};

}  // namespace quillet::fakes
