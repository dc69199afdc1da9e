// FolderLock: keeps two processes from working in one output folder at once. Jobs of one process
// run one at a time, but two processes (two copies of the host, say) could otherwise write the
// same matte's layout and chunk files in turn and leave a mixture of both.
//
// The lock is an exclusive flock(2) on the file ".lock" in the folder, created when missing. The
// kernel releases it when the process ends in any way, so a killed run never leaves the folder
// locked; a ".lock" file left behind by one is harmless and is taken over by the next lock. The
// holder removes the file before it lets go; a lock taken on a file that was removed or replaced
// meanwhile is given up and taken again on the file now there, so two holders never coexist.
#pragma once

#include <filesystem>

namespace quillet {

inline constexpr const char* LOCK_FILE = ".lock";

class FolderLock {
 public:
  // Takes the lock at once, or throws VisionHelperError: "The output folder is in use by another
  // job." when someone else holds it, "Could not lock the output folder: REASON." when the lock
  // file cannot be opened or locked. The folder must exist.
  explicit FolderLock(const std::filesystem::path& folder);
  // Removes the lock file, then releases the lock.
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quillet
