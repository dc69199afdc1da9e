// The chunk codec: one raw DEFLATE stream (RFC 1951: DEFLATE blocks only, no zlib or gzip
// wrapper, no checksum, no length prefix) per byte run, compressed and expanded in one call over
// the whole run. The expanded size is not part of the stream: the reader supplies it. Built on
// the compression primitives in platform/compression.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

// Compresses bytes into one raw DEFLATE stream whose last block carries the final-block bit.
// Never fails short of running out of memory.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes);

// Expands a raw DEFLATE stream into at most expected bytes. A damaged or truncated stream shows
// only as a shorter result (possibly empty); the caller checks the length. Bytes the stream
// holds beyond expected are not decoded. A negative expected is treated as 0.
std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> data, std::int64_t expected);

}  // namespace quillet
