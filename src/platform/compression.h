// Raw DEFLATE (RFC 1951) primitives of the compression library, for the chunk codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet::platform {

// Encodes input as one raw DEFLATE stream into out; returns the bytes written, or 0 when the
// stream does not fit into capacity.
std::size_t rawDeflate(const std::uint8_t* input, std::size_t size, std::uint8_t* out,
                       std::size_t capacity);

// Decodes a raw DEFLATE stream into out, writing at most capacity bytes; returns the bytes
// produced (fewer when the stream is damaged or ends early, 0 when nothing decodes).
std::size_t rawInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       std::size_t capacity);

}  // namespace quillet::platform
