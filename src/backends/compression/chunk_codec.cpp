#include "backends/compression/chunk_codec.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/vision_helper_error.h"
#include "backends/compression/zlib_coder.h"

namespace quillet {

std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes) {
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max();
  const auto n = static_cast<std::int64_t>(bytes.size());
  // Above the worst case of DEFLATE (stored blocks add 5 bytes per 65,535), so one pass suffices;
  // the doubling below is only a safeguard.
  std::int64_t capacity = n + n / 8 + 1024;
  for (;;) {
    // Not zero-filled: only the bytes the encoder writes are kept, and leaving the rest untouched
    // spares touching (and holding resident) a buffer larger than the whole chunk.
    auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    const std::size_t count = platform::rawDeflate(bytes.data(), bytes.size(), buffer.get(),
                                                   static_cast<std::size_t>(capacity));
    if (count >= 1) return std::vector<std::uint8_t>(buffer.get(), buffer.get() + count);
    if (capacity > LIMIT / 2) throw VisionHelperError("Could not compress the matte.");
    capacity += capacity;
  }
}

std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> data, std::int64_t expected) {
  if (expected <= 0) return {};
  // A raw DEFLATE stream expands at most 1032-fold (a 258-byte match coded in two bits), so a
  // damaged expected size never allocates more than the stream could fill.
  constexpr std::int64_t MAX_EXPANSION = 1032;
  const std::int64_t most = (static_cast<std::int64_t>(data.size()) + 1) * MAX_EXPANSION;
  std::vector<std::uint8_t> result(static_cast<std::size_t>(std::min(expected, most)));
  const std::size_t count =
      platform::rawInflate(data.data(), data.size(), result.data(), result.size());
  if (count != result.size()) result.resize(count);
  return result;
}

}  // namespace quillet
