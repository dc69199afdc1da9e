// Picture files on libvips: decoding a JPEG, PNG, WebP, TIFF, GIF or HEIC file upright (its
// orientation tag, or HEIC's own rotation and mirror boxes, applied) and encoding RGBA rows as a
// PNG. These are the parts of the picture service that need no text recogniser; the full
// PictureService builds on them.
//
// libvips is started once per process, with its operation cache off (nothing outlives a job) and
// its GLib log output swallowed, so nothing ever reaches standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace quillet {

// Starts libvips now, before the first job, as the program starts. Its start-up allocates through
// GLib, which ends the process on an allocation that fails instead of reporting it: first met in
// a job under a host's cap on the address space, it would end the process rather than fail the
// job with "There is not enough memory.".
void startPictureCodec();

// Pictures with more pixels than this are refused before their pixels are decoded.
inline constexpr std::int64_t MAX_PICTURE_PIXELS = 100'000'000;

// The picture upright, as an 8-bit sRGB MatBuffer (layout rgb, or rgba when the file has
// transparency) whose size is that of the turned picture. nullptr when the path is missing, not
// a file, not one of the six formats, or damaged. Throws VisionHelperError "The picture is too
// large." when its header claims more than MAX_PICTURE_PIXELS pixels.
Frame loadPictureUpright(const std::string& path);

// An 8-bit RGBA PNG (colour type 6) of the rows, read as sRGB; nullopt when the rows are empty
// or inconsistent (shorter than 4 bytes per pixel, or less data than they claim) or encoding
// fails.
std::optional<std::vector<std::uint8_t>> encodeRgbaPng(const PixelRows<std::uint8_t>& rgba);

// The picture's pixels as tightly packed 8-bit RGBA rows (alpha 255 where the picture has none).
// Throws VisionHelperError "Unsupported pixel buffer." for a buffer that holds no picture.
PixelRows<std::uint8_t> pictureRgba(const PixelBuffer& picture);

}  // namespace quillet
