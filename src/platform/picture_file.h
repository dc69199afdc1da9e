// Pictures straight from and to files for the vision service's tests and benchmarks: a picture
// file read as a frame (optionally resized, e.g. to make a 1080p frame of a photo), and rows of
// 8-bit values written as a PNG someone can look at.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace quillet::platform {

// nullptr when the file cannot be read. Resized to width x height when both are given.
Frame readPictureFile(const std::string& path, std::int64_t width = 0, std::int64_t height = 0);

// Grey (1 byte per value) or RGBA (4 bytes per value, as bytesPerRow / width says) rows as a PNG.
bool writePng(const std::string& path, const PixelRows<std::uint8_t>& rows);

}  // namespace quillet::platform
