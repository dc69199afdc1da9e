// Fakes of what storage and the matte job are given besides files (platform/compression.h,
// platform/uuid.h, platform/plane_scaling.h): small real implementations, so what goes through
// them comes back, without a compression, UUID or image library.
//
//   const fakes::RunLengthCompression compression;  // chunk files as (count, byte) pairs
//   const fakes::CountingUuids uuids;               // 00000000-0000-4000-8000-000000000001, ...
//   const fakes::NearestPlaneScaler scaler;         // each new pixel takes the nearest old one
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/vision_helper_error.h"
#include "platform/compression.h"
#include "platform/plane_scaling.h"
#include "platform/uuid.h"

namespace quillet::fakes {

// Runs of equal bytes as (count, byte) pairs, counts 1 to 255. Unlike storing the bytes as they
// are, a stream read without expanding it gives other bytes, and a cut or damaged stream expands
// to another length (a count of 0, or a lone last byte, ends it).
class RunLengthCompression : public Compression {
 public:
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes) const override {
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t run = 1;
      while (i + run < bytes.size() && run < 255 && bytes[i + run] == bytes[i]) ++run;
      stream.push_back(static_cast<std::uint8_t>(run));
      stream.push_back(bytes[i]);
      i += run;
    }
    return stream;
  }

  std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stream,
                                   std::int64_t expected) const override {
    std::vector<std::uint8_t> bytes;
    if (expected <= 0) return bytes;
    const auto most = static_cast<std::size_t>(expected);
    for (std::size_t i = 0; i + 1 < stream.size() && bytes.size() < most; i += 2) {
      if (stream[i] == 0) break;
      bytes.insert(bytes.end(), std::min<std::size_t>(stream[i], most - bytes.size()),
                   stream[i + 1]);
    }
    return bytes;
  }
};

// Version 4 UUIDs numbered from 1 in the order asked for: unique within a test program.
class CountingUuids : public UuidSource {
 public:
  std::string randomUuid() const override {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(++count_));
    return text;
  }

 private:
  mutable std::atomic<std::uint64_t> count_{0};
};

// Each new pixel takes the value of the old pixel under its centre. Throws as the real scaler
// does for sizes that do not fit the plane.
class NearestPlaneScaler : public PlaneScaler {
 public:
  std::vector<std::uint8_t> scale(std::span<const std::uint8_t> plane, std::int64_t width,
                                  std::int64_t height, std::int64_t toWidth,
                                  std::int64_t toHeight) const override {
    if (width < 1 || height < 1 || toWidth < 1 || toHeight < 1 ||
        static_cast<std::int64_t>(plane.size()) != width * height) {
      throw VisionHelperError("A matte cannot be scaled to that size.");
    }
    std::vector<std::uint8_t> scaled;
    scaled.reserve(static_cast<std::size_t>(toWidth * toHeight));
    for (std::int64_t y = 0; y < toHeight; ++y) {
      const std::int64_t fromY = (2 * y + 1) * height / (2 * toHeight);
      for (std::int64_t x = 0; x < toWidth; ++x) {
        const std::int64_t fromX = (2 * x + 1) * width / (2 * toWidth);
        scaled.push_back(plane[static_cast<std::size_t>(fromY * width + fromX)]);
      }
    }
    return scaled;
  }
};

}  // namespace quillet::fakes
