// The vision service's segmentations: the matte of all people in a frame, and the foreground
// instances of a frame or picture. Interfaces so the matting logic can run on canned maps in
// tests; the real ones run converted neural networks (makeSegmentationService).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"

namespace quillet {

// Rows of values as a service hands them out: rows may be longer than the width (bytesPerRow).
template <typename T>
struct PixelRows {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  std::vector<std::uint8_t> data;  // height * bytesPerRow bytes
  const T* row(std::int64_t y) const {
    return reinterpret_cast<const T*>(data.data() + y * bytesPerRow);
  }
};

// Segments the people of successive frames of one pass; may keep state between frames (a
// sequence handler smooths over time).
class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // One 8-bit matte per frame in the service's own size, or nullopt when the service returned no
  // observation. Throws on a failure of the service.
  virtual std::optional<PixelRows<std::uint8_t>> segment(const PixelBuffer& frame) = 0;
};

// The foreground instances found in one image.
class InstanceObservation {
 public:
  virtual ~InstanceObservation() = default;
  // One 8-bit label per pixel, 0 background, at the service's own size. The real service numbers
  // instances by area, largest first, and keeps the picture's aspect with a long side of at most
  // 1024 pixels.
  virtual PixelRows<std::uint8_t> instanceMask() const = 0;
  // The instance numbers, ascending.
  virtual std::vector<int> allInstances() const = 0;
  // The soft mask of one instance as 32-bit floats (0 to 1) at the image's full size.
  virtual PixelRows<float> scaledMask(int instance) = 0;
  // The image with only that instance visible: 8-bit RGBA at the image's full size, alpha from
  // the instance's mask.
  virtual PixelRows<std::uint8_t> maskedImage(int instance) = 0;
};

// How much detail the instance segmentation works with: fast for video frames, full for stills.
enum class InstanceDetail { fast, full };

class SegmentationService {
 public:
  virtual ~SegmentationService() = default;
  virtual std::unique_ptr<PersonSegmenter> personSegmenter() = 0;
  // nullptr when the image has no foreground instance. Throws on a failure of the service.
  virtual std::unique_ptr<InstanceObservation> foregroundInstances(const PixelBuffer& image,
                                                                   InstanceDetail detail) = 0;
};

std::unique_ptr<SegmentationService> makeSegmentationService();

}  // namespace quillet
