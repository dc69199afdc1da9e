#include "platform/compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quillet::platform {

namespace {
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
}  // namespace

std::size_t rawDeflate(const std::uint8_t* input, std::size_t size, std::uint8_t* out,
                       std::size_t capacity) {
  // Level 1 of libdeflate: matte planes are long flat runs, where it compresses nearly as well
  // as higher levels at a fraction of the time.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(1));
  if (!compressor) return 0;
  return libdeflate_deflate_compress(compressor.get(), input, size, out, capacity);
}

std::size_t rawInflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       std::size_t capacity) {
  // zlib rather than libdeflate: zlib stops where the output is full or the stream breaks and
  // reports what it produced so far, which is how a damaged chunk shows.
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return 0;
  std::size_t produced = 0;
  stream.next_in = const_cast<Bytef*>(data);
  stream.next_out = out;
  std::size_t inLeft = size;
  std::size_t outLeft = capacity;
  int status = Z_OK;
  while (status == Z_OK) {
    const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    const uInt outChunk = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
    if (outChunk == 0) break;
    stream.avail_in = inChunk;
    stream.avail_out = outChunk;
    status = inflate(&stream, Z_NO_FLUSH);
    inLeft -= inChunk - stream.avail_in;
    outLeft -= outChunk - stream.avail_out;
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;  // stream cut short
    if (status == Z_BUF_ERROR && inChunk == stream.avail_in && outChunk == stream.avail_out) break;
  }
  produced = capacity - outLeft;
  inflateEnd(&stream);
  return produced;
}

}  // namespace quillet::platform
