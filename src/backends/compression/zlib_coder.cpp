#include "backends/compression/zlib_coder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace quillet::platform {

namespace {

struct InflateEnd {
  void operator()(z_stream* s) const { inflateEnd(s); }
};
struct DeflateEnd {
  void operator()(z_stream* s) const { deflateEnd(s); }
};

// Runs zlib's decoder over the whole input until the stream ends, the output is full, or the
// decoder can make no more progress (damaged or cut-short input). Feeds zlib in pieces of at
// most UINT_MAX bytes, since its counters are 32-bit. Returns the status that stopped it
// (Z_OK when the output filled up) and sets produced.
int inflateAll(z_stream& stream, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
               std::size_t capacity, std::size_t& produced) {
  stream.next_in = const_cast<Bytef*>(data);
  stream.next_out = out;
  std::size_t inLeft = size;
  std::size_t outLeft = capacity;
  int status = Z_OK;
  while (outLeft > 0) {
    const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    const uInt outChunk = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
    stream.avail_in = inChunk;
    stream.avail_out = outChunk;
    status = ::inflate(&stream, Z_NO_FLUSH);
    inLeft -= inChunk - stream.avail_in;
    outLeft -= outChunk - stream.avail_out;
    // Z_OK always means progress was made; anything else (end, damage, no input left) stops.
    if (status != Z_OK) break;
  }
  produced = capacity - outLeft;
  return status;
}

}  // namespace

std::size_t rawDeflate(const std::uint8_t* input, std::size_t size, std::uint8_t* out,
                       std::size_t capacity) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK) {
    throw std::bad_alloc();
  }
  std::unique_ptr<z_stream, DeflateEnd> end(&stream);
  stream.next_in = const_cast<Bytef*>(input);
  stream.next_out = out;
  std::size_t inLeft = size;
  std::size_t outLeft = capacity;
  // zlib's counters are 32-bit: feed it in pieces; the last piece finishes the stream.
  for (;;) {
    const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    const uInt outChunk = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
    stream.avail_in = inChunk;
    stream.avail_out = outChunk;
    const int status = ::deflate(&stream, inChunk == inLeft ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= inChunk - stream.avail_in;
    outLeft -= outChunk - stream.avail_out;
    if (status == Z_STREAM_END) return capacity - outLeft;
    if (status != Z_OK && status != Z_BUF_ERROR) return 0;
    if (outLeft == 0) break;
    if (stream.avail_in == inChunk && stream.avail_out == outChunk) return 0;  // no progress
  }
  // The output is full. zlib cannot tell whether the stream ended exactly there until it is given
  // room again: let it finish into scratch space, and only a stream that needed none of it fits.
  std::uint8_t scratch[64];
  stream.avail_in = 0;
  stream.next_out = scratch;
  stream.avail_out = sizeof scratch;
  if (inLeft == 0 && ::deflate(&stream, Z_FINISH) == Z_STREAM_END &&
      stream.avail_out == sizeof scratch) {
    return capacity;
  }
  return 0;
}

std::size_t rawInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       std::size_t capacity) {
  // zlib rather than libdeflate: zlib stops where the output is full or the stream breaks and
  // keeps what it produced so far, which is how a damaged chunk shows; libdeflate reports only
  // success or failure.
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 0;
  std::unique_ptr<z_stream, InflateEnd> end(&stream);
  std::size_t produced = 0;
  inflateAll(stream, data, size, out, capacity, produced);
  return produced;
}

std::vector<std::uint8_t> zlibDeflate(const std::uint8_t* input, std::size_t size, int level,
                                      bool wrapped) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, wrapped ? MAX_WBITS : -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::unique_ptr<z_stream, DeflateEnd> end(&stream);
  // zlib's counters are 32-bit: feed and drain it in pieces.
  std::vector<std::uint8_t> out;
  std::size_t inLeft = size;
  stream.next_in = const_cast<Bytef*>(input);
  const uLong inPiece = static_cast<uLong>(std::min<std::size_t>(size, 1u << 30));
  const std::size_t piece = deflateBound(&stream, inPiece);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
  for (;;) {
    const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, inPiece));
    stream.avail_in = inChunk;
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(piece);
    const int status = ::deflate(&stream, inChunk == inLeft ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= inChunk - stream.avail_in;
    out.insert(out.end(), buffer.get(), buffer.get() + (piece - stream.avail_out));
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) throw std::bad_alloc();
  }
  return out;
}

std::ptrdiff_t zlibInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                           std::size_t capacity, bool wrapped) {
  z_stream stream{};
  if (inflateInit2(&stream, wrapped ? MAX_WBITS : -MAX_WBITS) != Z_OK) return -1;
  std::unique_ptr<z_stream, InflateEnd> end(&stream);
  std::size_t produced = 0;
  const int status = inflateAll(stream, data, size, out, capacity, produced);
  if (status != Z_OK && status != Z_STREAM_END) return -1;
  return static_cast<std::ptrdiff_t>(produced);
}

}  // namespace quillet::platform
