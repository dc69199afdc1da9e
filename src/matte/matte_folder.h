// What the matte job keeps in its output folder besides the chunk files: "manifest.json", the
// answer of a finished matte, and "layout.json", the record of an unfinished one.
//
// The layout file says what its chunk files hold: every value that fixes the planes of the run
// that wrote it, so that a later run continues those chunk files only when it would write the
// very same planes. It holds the members of the manifest that the run will write ("at"?,
// "chunkFrames", "end", "fps", "frames", "height", "kind", "point"?, "sourceHeight",
// "sourceWidth", "start", "version", "width") plus the video's absolute path (see
// addLayoutSource); compact JSON, keys sorted. All but "width" and "height" are known before the
// first frame is matted (the run's `planes`); "width" and "height" are the size of every plane in
// the chunk files, fixed by the first matted frame of the run that wrote the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "platform/uuid.h"

namespace quillet {

inline constexpr const char* MANIFEST = "manifest.json";
inline constexpr const char* LAYOUT = "layout.json";
inline constexpr int MATTE_VERSION = 1;

struct PlaneSize {
  std::int64_t width;
  std::int64_t height;
};

// The manifest when it reads and parses as a JSON object (any object: nothing in it is checked).
// Never fails.
std::optional<Json> readMatteManifest(const std::filesystem::path& folder);

// Adds the member that names the video at `path` to a layout's `planes`: "source", the path,
// when it is UTF-8 (the only text a JSON string holds as it is); otherwise "sourceBytes", the
// path's bytes in lower-case hex. A path of another encoding (a folder named in Latin-1) then
// reads back as itself, never as its text with characters replaced, which would match no run and
// could match another path's.
void addLayoutSource(Json& planes, const std::string& path);

// The plane size recorded in the folder's layout file when the file holds exactly `planes` plus
// an integer "width" and "height" of a size a matte can have; nullopt for anything else. Never
// fails.
std::optional<PlaneSize> readMatteLayout(const std::filesystem::path& folder, const Json& planes);

// Writes the layout file: `planes` with the plane size added.
void writeMatteLayout(const std::filesystem::path& folder, const Json& planes, PlaneSize size,
                      const UuidSource& uuids);

// Readies the folder for a fresh run: removes the layout file, then every chunk file, so that no
// plane of an earlier run can be taken for one of this run. Failures to remove are ignored (a
// chunk file left is overwritten by the run, or fails its write).
void clearMatteFolder(const std::filesystem::path& folder);

}  // namespace quillet
