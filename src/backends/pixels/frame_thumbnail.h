// A frame's pixels at a chosen size, for programs that show frames to a person (the matte and
// landmarks previews). Works for every kind of frame: a decoder's YUV frame, a turned BGRA frame,
// a picture.
#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace quillet {

// The frame scaled to width x height (area filtering when shrinking) as tightly packed 8-bit RGBA
// rows, alpha 255. Throws VisionHelperError "Unsupported pixel buffer." for a buffer that holds
// no picture, and "The thumbnail size is out of range." for a size below 1 or above 16384.
PixelRows<std::uint8_t> frameThumbnail(const PixelBuffer& frame, std::int64_t width,
                                       std::int64_t height);

}  // namespace quillet
