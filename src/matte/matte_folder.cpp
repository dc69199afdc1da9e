#include "matte/matte_folder.h"

#include <string>
#include <system_error>
#include <utility>

#include "storage/atomic_write.h"
#include "storage/matte_chunks.h"
#include "storage/result_files.h"

namespace quillet {

namespace {

// A matte plane larger than this cannot be one this job wrote.
constexpr std::int64_t MAX_PLANE = std::int64_t{1} << 30;

}  // namespace

void addLayoutSource(Json& planes, const std::string& path) {
  if (isUtf8(path)) {
    planes["source"] = path;
    return;
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * path.size());
  for (const unsigned char byte : path) {
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0xf];
  }
  planes["sourceBytes"] = std::move(hex);
}

std::optional<Json> readMatteManifest(const std::filesystem::path& folder) {
  return readJsonObject(folder / MANIFEST);
}

std::optional<PlaneSize> readMatteLayout(const std::filesystem::path& folder, const Json& planes) {
  std::optional<Json> layout = readJsonObject(folder / LAYOUT);
  if (!layout) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = layout->find(key);
    if (it == layout->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto width = integer("width");
  const auto height = integer("height");
  // A size no matte has would make the zero planes of the tail impossible to allocate.
  if (!width || !height || *width <= 0 || *height <= 0 || *width > MAX_PLANE / *height) {
    return std::nullopt;
  }
  layout->erase("width");
  layout->erase("height");
  if (*layout != planes) return std::nullopt;
  return PlaneSize{*width, *height};
}

void writeMatteLayout(const std::filesystem::path& folder, const Json& planes, PlaneSize size,
                      const UuidSource& uuids) {
  Json layout = planes;
  layout["width"] = size.width;
  layout["height"] = size.height;
  writeAtomically(compactJson(layout), folder / LAYOUT, uuids);
}

void clearMatteFolder(const std::filesystem::path& folder) {
  // The layout file goes first: should the run stop before its own layout file is written, no
  // layout file can vouch for the chunk files that are still there.
  std::error_code ignored;
  std::filesystem::remove(folder / LAYOUT, ignored);
  MatteChunks::removeAll(folder);
}

}  // namespace quillet
