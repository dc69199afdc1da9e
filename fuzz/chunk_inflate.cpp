// Fuzzes the chunk codec's inflate on arbitrary streams with an arbitrary expected size: the first
// eight input bytes are expected (a signed 64-bit integer, little-endian), the rest is the stream.
// Besides crashes and memory errors, it traps when the result is longer than expected, when a
// smaller expected does not give a prefix of the same result, or when a result does not survive
// deflate and inflate unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "backends/compression/chunk_codec.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t expected = 0;
  const std::size_t head = std::min<std::size_t>(size, sizeof expected);
  std::memcpy(&expected, data, head);
  const std::span<const std::uint8_t> stream(data + head, size - head);

  const std::vector<std::uint8_t> out = quillet::inflate(stream, expected);
  check(expected > 0 || out.empty());
  check(static_cast<std::int64_t>(out.size()) <= std::max<std::int64_t>(expected, 0));

  // Asking for less gives the beginning of the same bytes.
  const std::int64_t half = static_cast<std::int64_t>(out.size()) / 2;
  const std::vector<std::uint8_t> prefix = quillet::inflate(stream, half);
  check(prefix.size() == static_cast<std::size_t>(half));
  check(std::equal(prefix.begin(), prefix.end(), out.begin()));

  // Whatever came out is stored and read back exactly.
  const std::vector<std::uint8_t> again =
      quillet::inflate(quillet::deflate(out), static_cast<std::int64_t>(out.size()));
  check(again == out);
  return 0;
}
