// Inputs that once broke a fuzz target, kept under fuzz/regressions/<target>/ and replayed here
// the way the target feeds them (fuzz/chunk_inflate.cpp, fuzz/result_files.cpp). The line
// decoding target's inputs, directly under fuzz/regressions/, are replayed by tests_server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/compression/chunk_codec.h"
#include "e2e/session.h"
#include "matte/matte_folder.h"
#include "still/still_job.h"

namespace quillet::e2e {
namespace {

std::vector<std::pair<std::string, std::string>> inputs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code error;
  const fs::path folder = fs::path(QUILLET_SOURCE_DIR) / "fuzz" / "regressions" / target;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with('.')) {
      found.emplace_back(name, readBytes(entry.path()));
    }
  }
  return found;
}

// The first eight bytes are the expected size, the rest the stream.
TEST(FuzzRegressions, ChunkInflateInputs) {
  for (const auto& [name, bytes] : inputs("chunk_inflate")) {
    SCOPED_TRACE(name);
    std::int64_t expected = 0;
    const std::size_t head = std::min(bytes.size(), sizeof expected);
    std::memcpy(&expected, bytes.data(), head);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + head;
    const std::vector<std::uint8_t> out =
        inflate(std::span<const std::uint8_t>(data, bytes.size() - head), expected);
    EXPECT_LE(static_cast<std::int64_t>(out.size()), std::max<std::int64_t>(expected, 0));
  }
}

// A stream far smaller than the size it is asked for: only what it holds is allocated and
// returned, however large the claim.
TEST(FuzzRegressions, InflateOfAClaimedHugeSizeReturnsWhatTheStreamHolds) {
  const std::vector<std::uint8_t> plane(100000, 7);
  const std::vector<std::uint8_t> stream = deflate(plane);
  for (const std::int64_t claim : {std::int64_t{1} << 40, std::int64_t{INT64_MAX}}) {
    EXPECT_EQ(inflate(stream, claim), plane);
  }
}

// The first byte picks the file (manifest, layout, still record) and the run a layout is read for;
// the rest is the file's content. Each reader ignores what it cannot use and never fails; the
// executable answers from a readable manifest or record, or goes on and fails for want of a source.
TEST(FuzzRegressions, ResultFileInputs) {
  for (const auto& [name, bytes] : inputs("result_files")) {
    SCOPED_TRACE(name);
    if (bytes.empty()) continue;
    TempFolder folder("fuzz-results");
    const auto pick = static_cast<std::uint8_t>(bytes[0]);
    const char* names[] = {"manifest.json", "layout.json", "still.json"};
    writeBytes(folder.path() / names[pick % 3], bytes.substr(1));
    EXPECT_NO_THROW({
      readMatteManifest(folder.path());
      readMatteLayout(folder.path(), Json{{"chunkFrames", pick / 3 == 0 ? 30 : pick / 3}});
      readStillRecord(folder.path() / "still.json");
    });
    Session session;
    for (const char* op : {"matte", "still"}) {
      const std::optional<Json> answer = session.ask(
          {{"id", op}, {"op", op}, {"kind", "person"}, {"out", folder.path().string()}});
      ASSERT_TRUE(answer);
      EXPECT_TRUE(isFinalAnswer(*answer, op));
    }
    session.finishCleanly();
  }
}

}  // namespace
}  // namespace quillet::e2e
