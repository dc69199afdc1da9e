#include "storage/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/vision_helper_error.h"

namespace quillet {

namespace {

[[noreturn]] void cannotLock(int error) {
  throw VisionHelperError(
      "Could not lock the output folder: " + std::generic_category().message(error) + ".");
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder) : path_(folder / LOCK_FILE) {
  // Each round that loses its file to a holder letting go starts again; a few rounds suffice.
  for (int round = 0; round < 100; ++round) {
    // No link is followed: the lock file is this system's own and never a link.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) cannotLock(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        throw VisionHelperError("The output folder is in use by another job.");
      }
      if (error == EINTR) continue;
      cannotLock(error);
    }
    // The holder before may have removed the file between our open and our lock: then the lock
    // is on a file nobody else will look at, and the one now at the path is the one that counts.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
  throw VisionHelperError("The output folder is in use by another job.");
}

FolderLock::~FolderLock() {
  // Removed while still held, so nobody can lock this file once we let go of it.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace quillet
