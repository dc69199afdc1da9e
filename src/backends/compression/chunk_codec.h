// The chunk codec, the program's compression of the matte chunk files: one raw DEFLATE stream
// (RFC 1951: DEFLATE blocks only, no zlib or gzip wrapper, no checksum, no length prefix) per
// byte run, compressed and expanded in one call over the whole run. The expanded size is not part
// of the stream: the reader supplies it. Built on the zlib primitives in zlib_coder.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/compression.h"

namespace quillet {

// Compresses bytes into one raw DEFLATE stream whose last block carries the final-block bit.
// Never fails short of running out of memory.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes);

// Expands a raw DEFLATE stream into at most expected bytes. A damaged or truncated stream shows
// only as a shorter result (possibly empty); the caller checks the length. Bytes the stream
// holds beyond expected are not decoded. A negative expected is treated as 0.
std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> data, std::int64_t expected);

// The chunk codec behind the compression interface.
class ZlibCompression final : public Compression {
 public:
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes) const override {
    return deflate(bytes);
  }
  std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stream,
                                   std::int64_t expected) const override {
    return inflate(stream, expected);
  }
};

}  // namespace quillet
