// The jobs' result files as a later run finds them, and their output folders: the one reader of
// an earlier run's JSON result ("manifest.json", "layout.json", the landmarks file,
// "still.json"), and the one way an output folder is created.
//
// Only a regular file is read: a folder, a named pipe, a device or a dangling link at a result
// file's path counts as no file. Opening never waits (a named pipe without a writer would block a
// plain open), and reading never fails: whatever cannot be read or parsed is simply absent.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json.h"

namespace quillet {

// How much of a result file to keep. A landmarks file can hold hours of frame records; to tell
// whether it is one, only its members matter, so `members` keeps the top-level object with every
// object or array inside it emptied (their kinds remain), and never holds the records in memory.
enum class JsonDepth { whole, members };

// The JSON object stored in the regular file at path, or nullopt when nothing readable is there,
// the text is not JSON, or its value is not an object. Throws only std::bad_alloc, when memory runs
// out while reading it.
std::optional<Json> readJsonObject(const std::filesystem::path& path,
                                   JsonDepth depth = JsonDepth::whole);

// Creates folder with any missing parents; an existing folder is fine. Throws VisionHelperError
// "Could not create the folder PATH: REASON." with the operating system's reason.
void createFolder(const std::filesystem::path& folder);

}  // namespace quillet
