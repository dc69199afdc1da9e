#include "storage/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/vision_helper_error.h"

namespace quillet {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

// Creates or truncates path and writes all of data; returns 0, or the errno of the first failure.
int writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  int error = 0;
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace

void writeAtomically(std::span<const std::uint8_t> data, const std::filesystem::path& target,
                     const UuidSource& uuids) {
  const std::string name = target.filename().string();
  const std::filesystem::path temporary =
      target.parent_path() / ("." + name + "." + uuids.randomUuid() + ".tmp");
  if (const int error = writeFile(temporary, data); error != 0) {
    // Nothing reads a temporary file; a partly written one would only pile up beside the output.
    ::unlink(temporary.c_str());
    throw VisionHelperError("Could not write " + name + ": " + reason(error) + ".");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw VisionHelperError("Could not write " + name + ".");
  }
}

void writeAtomically(std::string_view text, const std::filesystem::path& target,
                     const UuidSource& uuids) {
  writeAtomically(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()),
                  target, uuids);
}

}  // namespace quillet
