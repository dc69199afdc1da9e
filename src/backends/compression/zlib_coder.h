// Raw DEFLATE (RFC 1951) primitives for the chunk codec, plus zlib's own coder as a reference for
// compatibility checks and speed comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::platform {

// Encodes input as one raw DEFLATE stream into out; returns the bytes written, or 0 when the
// stream does not fit into capacity. Throws std::bad_alloc when the encoder cannot be created.
// Uses zlib's run-length strategy (matches at distance 1 only): matte planes are long runs of
// equal bytes with short ramps between them, where it compresses as well as zlib's default level
// at more than twice its speed, and faster than libdeflate at any level (bench/chunk_codec.cpp).
std::size_t rawDeflate(const std::uint8_t* input, std::size_t size, std::uint8_t* out,
                       std::size_t capacity);

// Decodes a raw DEFLATE stream into out, writing at most capacity bytes; returns the bytes
// produced (fewer when the stream is damaged or ends early, 0 when nothing decodes). Never reads
// outside [data, data + size) or writes outside [out, out + capacity).
std::size_t rawInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       std::size_t capacity);

// zlib's encoder at level (0..9): a raw stream, or a zlib-wrapped one (RFC 1950) when wrapped.
std::vector<std::uint8_t> zlibDeflate(const std::uint8_t* input, std::size_t size, int level,
                                      bool wrapped);

// zlib's decoder in raw or wrapped mode, writing at most capacity bytes. Returns the bytes
// produced when the stream decodes cleanly up to its end or up to capacity, or -1 when zlib
// rejects it (bad header, damaged data, checksum mismatch).
std::ptrdiff_t zlibInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                           std::size_t capacity, bool wrapped);

}  // namespace quillet::platform
