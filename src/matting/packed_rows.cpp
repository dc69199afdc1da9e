#include "matting/packed_rows.h"

#include <algorithm>
#include <limits>

#include "base/vision_helper_error.h"

namespace quillet {

std::vector<std::uint8_t> packedRows(const PixelRows<std::uint8_t>& rows) {
  const std::int64_t width = rows.width;
  const std::int64_t height = rows.height;
  const std::int64_t stride = rows.bytesPerRow;
  const auto available = static_cast<std::uint64_t>(rows.data.size());
  // A buffer whose memory cannot hold what its size promises would otherwise be read past its
  // end; it is refused instead. The last row needs only width bytes, not a full stride.
  bool readable = width >= 0 && height >= 0 && stride >= width;
  if (readable && width > 0 && height > 0) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto h = static_cast<std::uint64_t>(height);
    const auto s = static_cast<std::uint64_t>(stride);
    readable = h - 1 <= max / s && (h - 1) * s <= available &&
               static_cast<std::uint64_t>(width) <= available - (h - 1) * s &&
               static_cast<std::uint64_t>(width) <= max / h;
  }
  if (!readable) throw VisionHelperError("Vision returned an unreadable mask.");

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height));
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows.data.data() + y * stride;
    std::copy(row, row + width, bytes.begin() + y * width);
  }
  return bytes;
}

}  // namespace quillet
