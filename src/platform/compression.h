// The compression of the matte chunk files: a byte run in, one stream out, expanded again in one
// call. The program's is raw DEFLATE on zlib (backends/compression/chunk_codec.h), which fixes
// the chunk files' format; the logic's tests use a trivial codec of their own. An interface so
// storage links no compression library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

class Compression {
 public:
  virtual ~Compression() = default;
  // The bytes as one stream. Never fails short of running out of memory.
  virtual std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes) const = 0;
  // Expands a stream into at most expected bytes. A damaged or truncated stream shows only as a
  // shorter result (possibly empty), which the caller checks; bytes the stream holds beyond
  // expected are not decoded. A negative expected is treated as 0.
  virtual std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stream,
                                           std::int64_t expected) const = 0;
};

}  // namespace quillet
