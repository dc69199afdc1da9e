// Line framing of the request stream: splits a byte stream into lines and makes each line valid
// UTF-8. Relies only on a byte source (a file descriptor in the process, a buffer in tests).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Returns a copy of `bytes` in which every maximal invalid UTF-8 subsequence (the longest prefix
// of a well-formed sequence that cannot be completed, or a single stray byte) is replaced by one
// U+FFFD. Valid input comes back unchanged.
std::string replaceInvalidUtf8(std::string_view bytes);

// Fills the buffer with up to `size` bytes and returns how many it wrote; 0 means end of input.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Reads a file descriptor in blocks. It waits for input whether or not the descriptor is
// non-blocking (a host may hand over a pipe set to O_NONBLOCK) and retries interrupted reads. A
// read error counts as end of input, so a broken pipe ends the session like a closed one. Input
// also ends as soon as `stopFd`, when given, becomes readable: that is how another thread ends a
// read that would otherwise wait for the host.
ByteSource fileSource(int fd, int stopFd = -1);

// A line ends at a line feed; one carriage return directly before the line feed belongs to the
// terminator. A last line without terminator is still a line. Empty lines are returned too (the
// caller skips them). Lines of any length are kept whole.
class LineReader {
 public:
  explicit LineReader(ByteSource source, std::size_t blockSize = 64 * 1024);

  // The next line without its terminator, as valid UTF-8; nullopt at end of input.
  std::optional<std::string> next();

 private:
  ByteSource source_;
  std::size_t blockSize_;
  std::string pending_;      // bytes read but not yet handed out
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // bytes of pending_ already searched for a line feed
  bool ended_ = false;
};

}  // namespace quillet
