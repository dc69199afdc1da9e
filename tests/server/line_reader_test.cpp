#include "server/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quillet {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// A source over a buffer that hands out at most `chunk` bytes per read, so line feeds and
// carriage returns land on every block boundary.
ByteSource bufferSource(std::string bytes, std::size_t chunk) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), chunk, offset](char* buffer, std::size_t size) {
    const std::size_t count = std::min({size, chunk, bytes.size() - *offset});
    std::memcpy(buffer, bytes.data() + *offset, count);
    *offset += count;
    return count;
  };
}

std::vector<std::string> readAll(const std::string& bytes, std::size_t chunk,
                                 std::size_t block = 4) {
  LineReader reader(bufferSource(bytes, chunk), block);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"\x80\x80", FFFD + FFFD},  // stray continuation bytes, one each
      {"\xE2\x82"
       "x",
       FFFD + "x"},                                     // truncated sequence is one subpart
      {"\xF0\x9F\x98", FFFD},                           // truncated at the end of the line
      {"\xC0\xAF", FFFD + FFFD},                        // overlong lead is never valid
      {"\xE0\x80\x80", FFFD + FFFD + FFFD},             // overlong three-byte form
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xF5\xBF", FFFD + FFFD},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(replaceInvalidUtf8(c.in), c.out) << c.in;
}

TEST(LineReader, FramesLinesAtEveryBlockBoundary) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},              // last line without terminator still counts
      {"\n\r\n  \n", {"", "", "  "}},      // empty lines are returned for the caller to skip
      {"a\r\r\nb\rc\n", {"a\r", "b\rc"}},  // only the CR right before LF belongs to it
      {"a\r", {"a\r"}},                    // a CR at the very end stays in the line
      {"\xFF\n\xE2\x82\n", {FFFD, FFFD}},
      {"x\xE2\n\x82y", {"x" + FFFD, FFFD + "y"}},  // a line feed ends a truncated sequence
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 2, 3, 1000}) {
      EXPECT_EQ(readAll(c.bytes, chunk), c.lines) << "chunk " << chunk;
    }
  }
}

TEST(LineReader, KeepsAVeryLongLineWhole) {
  const std::string longLine(5'000'000, 'x');
  const auto lines = readAll(longLine + "\r\nnext", 1 << 16, 1 << 16);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longLine);
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace quillet
