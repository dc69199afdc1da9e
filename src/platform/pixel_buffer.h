// PixelBuffer: an image handed between the media services and the vision services: a decoded
// video frame (the decoder's own planar YUV frame, or an upright BGRA buffer), or a picture
// loaded from a file. The logic above the platform layer only passes buffers along and asks for
// their size; the real back ends know their concrete types, and tests use fakes of their own.
#pragma once

#include <cstdint>
#include <memory>

namespace quillet {

class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
};

using Frame = std::shared_ptr<const PixelBuffer>;

}  // namespace quillet
