#include "storage/matte_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/vision_helper_error.h"
#include "storage/atomic_write.h"
#include "storage/result_files.h"

namespace quillet {

namespace {

std::string reason(const std::error_code& error) { return error.message(); }

// Reads the whole file at path into bytes; returns false with the errno in error when it cannot
// be opened or read.
bool readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  bytes.clear();
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t block[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), block, block + got);
  }
  ::close(fd);
  return true;
}

// "chunk-" + at least five digits + ".bin", as name() makes them.
bool isChunkName(std::string_view file) {
  constexpr std::string_view head = "chunk-", tail = ".bin";
  if (file.size() < head.size() + 5 + tail.size() || !file.starts_with(head) ||
      !file.ends_with(tail)) {
    return false;
  }
  const std::string_view digits = file.substr(head.size(), file.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

MatteChunks::MatteChunks(std::filesystem::path directory, std::int64_t width, std::int64_t height,
                         std::int64_t chunkFrames, const Compression& compression,
                         const UuidSource& uuids)
    : directory_(std::move(directory)),
      width_(width),
      height_(height),
      chunkFrames_(chunkFrames),
      compression_(&compression),
      uuids_(&uuids) {
  createFolder(directory_);
}

std::string MatteChunks::name(std::int64_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "chunk-%05lld.bin", static_cast<long long>(index));
  return text;
}

void MatteChunks::removeAll(const std::filesystem::path& directory) {
  // Listed first, removed after: a folder is not changed while it is being read.
  std::vector<std::filesystem::path> chunks;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    if (isChunkName(entry->path().filename().string())) chunks.push_back(entry->path());
  }
  for (const std::filesystem::path& chunk : chunks) {
    std::error_code ignored;
    std::filesystem::remove(chunk, ignored);
  }
}

std::filesystem::path MatteChunks::url(std::int64_t index) const {
  return directory_ / name(index);
}

std::int64_t MatteChunks::firstMissing(std::int64_t count) const {
  for (std::int64_t k = 0; k < count; ++k) {
    // Anything at the path counts, even a dangling link: only a name that is free is missing.
    struct stat info {};
    if (::lstat(url(k).c_str(), &info) != 0) return k;
  }
  return std::max<std::int64_t>(count, 0);
}

void MatteChunks::add(std::int64_t frame, std::span<const std::uint8_t> alpha) {
  const std::int64_t chunk = frame / chunkFrames_;
  if (chunk != pendingChunk_) {
    pending_.clear();
    pendingChunk_ = chunk;
  }
  pending_.insert(pending_.end(), alpha.begin(), alpha.end());
  if (frame % chunkFrames_ == chunkFrames_ - 1) flush();
}

void MatteChunks::flush() {
  if (pendingChunk_ < 0 || pending_.empty()) return;
  writeAtomically(compression_->compress(pending_), url(pendingChunk_), *uuids_);
  pending_.clear();
}

std::vector<std::uint8_t> MatteChunks::read(std::int64_t frame, std::int64_t frames) const {
  if (frame < 0 || frame >= frames) {
    throw VisionHelperError("The frame " + std::to_string(frame) + " is outside the matte.");
  }
  const std::int64_t chunk = frame / chunkFrames_;
  const std::int64_t first = chunk * chunkFrames_;
  const std::string file = name(chunk);
  std::vector<std::uint8_t> data;
  if (int error = 0; !readFile(url(chunk), data, error)) {
    if (error == ENOENT) throw VisionHelperError("The matte chunk " + file + " is missing.");
    throw VisionHelperError("Could not read " + file + ": " +
                            reason(std::error_code(error, std::generic_category())) + ".");
  }
  const std::int64_t plane = width_ * height_;
  const std::int64_t m = std::min(frames - first, chunkFrames_);
  const std::int64_t expected = m * plane;
  // Ask for one byte more than the chunk should hold: a stream that is too long (dimensions that
  // do not match the file) is as wrong as one that is too short, and either would hand out a
  // shifted plane.
  const std::vector<std::uint8_t> expanded = compression_->expand(data, expected + 1);
  if (static_cast<std::int64_t>(expanded.size()) != expected) {
    throw VisionHelperError("The matte chunk " + file + " is damaged.");
  }
  const auto offset = static_cast<std::ptrdiff_t>((frame - first) * plane);
  return std::vector<std::uint8_t>(expanded.begin() + offset, expanded.begin() + offset + plane);
}

}  // namespace quillet
