#include "backends/compression/chunk_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "backends/compression/zlib_coder.h"

namespace quillet {
namespace {

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Planes with a soft-edged disc, like a matte: long flat runs and ramps of about 3 pixels.
std::vector<std::uint8_t> mattePlanes(int width, int height, int frames) {
  std::vector<std::uint8_t> bytes;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double d = std::hypot(x - width / 2 - f, y - height / 2);
        const double r = width / 4;
        bytes.push_back(static_cast<std::uint8_t>(std::clamp((r - d) * 85 + 128, 0.0, 255.0)));
      }
    }
  }
  return bytes;
}

bool isPrefixOf(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(ChunkCodec, RoundTrips) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    double maxRatio;  // compressed / original at most
  };
  const Case cases[] = {
      {"zeros", std::vector<std::uint8_t>(1 << 20, 0), 0.01},
      {"random", randomBytes(300000, 1), 1.01},
      {"matte", mattePlanes(160, 90, 30), 0.2},
      {"one byte", {42}, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto stream = deflate(c.bytes);
    EXPECT_LE(static_cast<double>(stream.size()), c.maxRatio * static_cast<double>(c.bytes.size()));
    EXPECT_EQ(inflate(stream, static_cast<std::int64_t>(c.bytes.size())), c.bytes);
  }
}

TEST(ChunkCodec, ResultIsCappedAtExpectedAndShortWhenTheStreamHoldsLess) {
  const auto bytes = mattePlanes(64, 48, 5);
  const auto stream = deflate(bytes);
  const auto n = static_cast<std::int64_t>(bytes.size());

  EXPECT_EQ(inflate(stream, 1000), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000));
  EXPECT_EQ(inflate(stream, n + 5000), bytes);
  EXPECT_TRUE(inflate(stream, 0).empty());
  EXPECT_TRUE(inflate(stream, -3).empty());
  EXPECT_TRUE(inflate({}, 100).empty());
}

// Cut at every length, a stream yields a prefix of the original, never more than expected; only
// cuts within its last few bytes (where the end-of-block code lies) may still yield everything.
TEST(ChunkCodec, StreamCutShortAtEveryLengthYieldsAPrefix) {
  std::vector<std::uint8_t> bytes = mattePlanes(64, 48, 4);
  const auto noise = randomBytes(3000, 2);
  bytes.insert(bytes.begin() + 5000, noise.begin(), noise.end());
  const auto stream = deflate(bytes);
  const auto n = static_cast<std::int64_t>(bytes.size());
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<std::uint8_t> part(stream.begin(), stream.begin() + static_cast<long>(cut));
    const auto out = inflate(part, n);
    ASSERT_TRUE(isPrefixOf(out, bytes));
    if (cut + 4 < stream.size()) {
      ASSERT_LT(out.size(), bytes.size());
    }
  }
}

// Damaged bytes anywhere never crash the decoder or make it write more than expected.
TEST(ChunkCodec, DamagedStreamsNeverYieldMoreThanExpected) {
  const auto bytes = mattePlanes(64, 48, 4);
  const auto stream = deflate(bytes);
  std::mt19937 random(3);
  for (std::size_t at = 0; at < stream.size(); ++at) {
    auto damaged = stream;
    damaged[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
    for (const std::int64_t expected :
         {std::int64_t{100}, std::int64_t(bytes.size()), std::int64_t(bytes.size()) * 3}) {
      ASSERT_LE(inflate(damaged, expected).size(), static_cast<std::size_t>(expected)) << at;
    }
  }
  const auto garbage = randomBytes(5000, 4);
  EXPECT_LE(inflate(garbage, 100000).size(), 100000u);
}

// deflate relies on the encoder reporting 0, not a cut stream, when its output does not fit.
TEST(ChunkCodec, EncoderReportsZeroWhenTheStreamDoesNotFit) {
  const auto bytes = mattePlanes(64, 48, 3);
  std::vector<std::uint8_t> roomy(bytes.size() + 1024);
  const std::size_t size =
      platform::rawDeflate(bytes.data(), bytes.size(), roomy.data(), roomy.size());
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> exact(size);
  EXPECT_EQ(platform::rawDeflate(bytes.data(), bytes.size(), exact.data(), size), size);
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), roomy.begin()));
  EXPECT_EQ(platform::rawDeflate(bytes.data(), bytes.size(), exact.data(), size - 1), 0u);
  EXPECT_EQ(platform::rawDeflate(bytes.data(), bytes.size(), exact.data(), 0), 0u);
}

// The stream is raw DEFLATE: zlib reads it only in raw mode, and its wrapped mode rejects it.
// zlib's own raw streams read back too.
TEST(ChunkCodec, StreamIsRawDeflateAsZlibSeesIt) {
  const auto bytes = mattePlanes(64, 48, 3);
  const auto stream = deflate(bytes);
  std::vector<std::uint8_t> out(bytes.size());
  EXPECT_EQ(platform::zlibInflate(stream.data(), stream.size(), out.data(), out.size(), true), -1);
  ASSERT_EQ(platform::zlibInflate(stream.data(), stream.size(), out.data(), out.size(), false),
            static_cast<std::ptrdiff_t>(bytes.size()));
  EXPECT_EQ(out, bytes);

  const auto fromZlib = platform::zlibDeflate(bytes.data(), bytes.size(), 6, false);
  EXPECT_EQ(inflate(fromZlib, static_cast<std::int64_t>(bytes.size())), bytes);
}

}  // namespace
}  // namespace quillet
