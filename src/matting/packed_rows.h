// Copies the rows a segmentation service hands out (each row possibly longer than its width)
// into one tightly packed array, rows back to back.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/segmentation.h"

namespace quillet {

// Throws VisionHelperError when the rows cannot hold width * height values (a negative size, a
// row stride shorter than the width, or fewer bytes than the stride promises).
std::vector<std::uint8_t> packedRows(const PixelRows<std::uint8_t>& rows);

}  // namespace quillet
