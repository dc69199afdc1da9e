// writeAtomically: the one way a result file reaches the disk. Readers of a result file (the
// host, or a later run deciding whether to answer from cache or where to resume) must never see
// it half written.
//
// On disk: the bytes go to a hidden temporary file in the target's own folder (so on the same
// file system), named "." + target name + "." + a fresh random 36-character UUID + ".tmp", with
// a plain write that creates or truncates it. That file is then renamed over the target with
// rename(2), which replaces an existing target in one step: a reader sees the old file, no file,
// or the whole new file. Nothing is flushed to stable storage and no permissions are set beyond
// the process defaults. Folders are never created: the target's folder must exist.
//
// Failures (the target is never touched by a failed call):
// - The temporary file cannot be created or written (missing folder, no space, no permission,
//   file size limit): VisionHelperError "Could not write NAME: REASON." where REASON is the
//   operating system's own text for the error (strerror). A partly written temporary file is
//   removed.
// - The rename fails (for example the target names a folder): VisionHelperError
//   "Could not write NAME." The temporary file is removed (a failed removal is ignored).
// NAME is the last path component of the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/uuid.h"

namespace quillet {

// uuids names the temporary file.
void writeAtomically(std::span<const std::uint8_t> data, const std::filesystem::path& target,
                     const UuidSource& uuids);

inline void writeAtomically(const std::vector<std::uint8_t>& data,
                            const std::filesystem::path& target, const UuidSource& uuids) {
  writeAtomically(std::span<const std::uint8_t>(data), target, uuids);
}

// Text files (JSON results).
void writeAtomically(std::string_view text, const std::filesystem::path& target,
                     const UuidSource& uuids);

}  // namespace quillet
