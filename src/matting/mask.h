// Mask and Matting: the alpha matte of one frame, and the one-operation interface through which
// the matte job asks for it without knowing how it is made (people, or one tapped subject).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pixel_buffer.h"

namespace quillet {

// One alpha byte per pixel, rows from the top, no gap between rows; 0 is background.
// bytes holds exactly width * height values.
struct Mask {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// Mattes the frames of one pass, in order, from one thread. Implementations may keep state from
// frame to frame. Failures are thrown.
class Matting {
 public:
  virtual ~Matting() = default;
  virtual Mask matte(const Frame& frame) = 0;
};

}  // namespace quillet
