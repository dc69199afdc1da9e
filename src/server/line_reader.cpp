#include "server/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is not one; in
// that case `invalid` is the length of the maximal subpart to replace (at least 1).
std::size_t sequenceLength(std::string_view bytes, std::size_t& invalid) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t trail = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead == 0xE0) {
    trail = 2, low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    trail = 2, high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trail = 2;
  } else if (lead == 0xF0) {
    trail = 3, low = 0x90;  // no overlong forms
  } else if (lead == 0xF4) {
    trail = 3, high = 0x8F;  // nothing above U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trail = 3;
  } else {
    invalid = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= trail && i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const bool fits = i == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    if (!fits) break;
  }
  if (i == trail + 1) return i;
  invalid = i;
  return 0;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  std::size_t copied = 0;  // bytes[copied, i) are valid and not yet appended
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = sequenceLength(bytes.substr(i), invalid);
    if (length > 0) {
      i += length;
      continue;
    }
    if (out.empty()) out.reserve(bytes.size() + 16);
    out.append(bytes.substr(copied, i - copied));
    out.append(REPLACEMENT);
    i += invalid;
    copied = i;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

ByteSource fileSource(int fd, int stopFd) {
  return [fd, stopFd](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      // Waiting in poll rather than in read serves non-blocking descriptors, whose read would
      // answer EAGAIN at once, and lets the stop descriptor end the wait.
      pollfd ready[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(ready, stopFd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (stopFd >= 0 && ready[1].revents != 0) return 0;
      if (ready[0].revents == 0) continue;
      const ssize_t got = ::read(fd, buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    }
  };
}

LineReader::LineReader(ByteSource source, std::size_t blockSize)
    : source_(std::move(source)), blockSize_(blockSize == 0 ? 1 : blockSize) {}

std::optional<std::string> LineReader::next() {
  for (;;) {
    const char* data = pending_.data();
    const void* feed = scanned_ < pending_.size()
                           ? std::memchr(data + scanned_, '\n', pending_.size() - scanned_)
                           : nullptr;
    if (feed != nullptr) {
      const std::size_t end = static_cast<const char*>(feed) - data;
      std::size_t lineEnd = end;
      if (lineEnd > start_ && pending_[lineEnd - 1] == '\r') --lineEnd;
      std::string line =
          replaceInvalidUtf8(std::string_view(pending_).substr(start_, lineEnd - start_));
      start_ = end + 1;
      scanned_ = start_;
      return line;
    }
    scanned_ = pending_.size();
    if (ended_) {
      if (start_ >= pending_.size()) {
        pending_.clear();
        start_ = scanned_ = 0;
        return std::nullopt;
      }
      std::string line = replaceInvalidUtf8(std::string_view(pending_).substr(start_));
      pending_.clear();
      start_ = scanned_ = 0;
      return line;
    }
    // Drop consumed bytes before growing, so memory stays at about one line plus one block.
    if (start_ > 0) {
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const std::size_t old = pending_.size();
    pending_.resize(old + blockSize_);
    const std::size_t got = source_(pending_.data() + old, blockSize_);
    pending_.resize(old + got);
    if (got == 0) ended_ = true;
  }
}

}  // namespace quillet
