// quillet-matte-preview OUT_FOLDER FILE.png [SOURCE_VIDEO]
//
// Writes a contact sheet of a matte folder made by the "matte" job, so a person can check a
// result without writing code. The folder is read the way any client reads it: "manifest.json"
// for the frame count, the plane size and the chunk size, then each sampled frame's plane through
// MatteChunks::read. Without a source video each tile shows the matte itself (white where the
// matte is opaque); with it, the source frame at that index with everything outside the matte
// darkened and tinted blue.
//
// Sheet layout: up to 12 frames sampled evenly from the first to the last, 4 to a row (fewer when
// there are fewer frames); tiles 240 pixels wide and as high as the source's aspect gives
// ("sourceWidth" and "sourceHeight", else the matte's own), each with its frame index printed
// underneath; 8 pixels between and around tiles, 16 pixels of label under each.
//
// Exit status 0 when the PNG was written; otherwise 1 with one line on standard error (2 for a
// wrong command line).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backends/compression/chunk_codec.h"
#include "backends/system/uuid.h"
#include "base/json.h"
#include "contact_sheet.h"
#include "platform/segmentation.h"
#include "platform/video.h"
#include "storage/matte_chunks.h"
#include "storage/result_files.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using preview::fail;
using preview::Sheet;
using preview::SheetLayout;

constexpr std::int64_t kColumns = 4;
constexpr std::int64_t kTileWidth = 240;

struct Manifest {
  std::int64_t frames = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t chunkFrames = 0;
  double fps = 0;
  double start = 0;
  std::int64_t sourceWidth = 0;
  std::int64_t sourceHeight = 0;
};

Manifest readManifest(const fs::path& folder) {
  const std::optional<Json> read = readJsonObject(folder / "manifest.json");
  if (!read) {
    std::error_code error;
    if (!fs::is_regular_file(folder / "manifest.json", error)) {
      fail("No manifest.json in " + folder.string() + ".");
    }
    fail("manifest.json is not a JSON object.");
  }
  const Json& json = *read;
  const auto integer = [&](const char* key, bool required) -> std::int64_t {
    const auto it = json.find(key);
    if (it != json.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      return it->get<std::int64_t>();
    }
    if (required) fail(std::string("manifest.json has no positive integer \"") + key + "\".");
    return 0;
  };
  const auto number = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  Manifest manifest;
  manifest.frames = integer("frames", true);
  manifest.width = integer("width", true);
  manifest.height = integer("height", true);
  manifest.chunkFrames = integer("chunkFrames", true);
  manifest.sourceWidth = integer("sourceWidth", false);
  manifest.sourceHeight = integer("sourceHeight", false);
  manifest.fps = number("fps");
  manifest.start = number("start");
  if (manifest.width > (std::int64_t{1} << 30) / manifest.height) fail("The matte is too large.");
  return manifest;
}

// The plane's value at the centre of tile pixel (x, y), bilinear.
class PlaneSampler {
 public:
  PlaneSampler(const std::vector<std::uint8_t>& plane, std::int64_t width, std::int64_t height,
               std::int64_t tileWidth, std::int64_t tileHeight)
      : plane_(plane),
        width_(width),
        height_(height),
        sx_(static_cast<double>(width) / static_cast<double>(tileWidth)),
        sy_(static_cast<double>(height) / static_cast<double>(tileHeight)) {}

  double at(std::int64_t x, std::int64_t y) const {
    const double fx = std::clamp((static_cast<double>(x) + 0.5) * sx_ - 0.5, 0.0,
                                 static_cast<double>(width_ - 1));
    const double fy = std::clamp((static_cast<double>(y) + 0.5) * sy_ - 0.5, 0.0,
                                 static_cast<double>(height_ - 1));
    const auto x0 = static_cast<std::int64_t>(fx);
    const auto y0 = static_cast<std::int64_t>(fy);
    const std::int64_t x1 = std::min(x0 + 1, width_ - 1);
    const std::int64_t y1 = std::min(y0 + 1, height_ - 1);
    const double ax = fx - static_cast<double>(x0);
    const double ay = fy - static_cast<double>(y0);
    const auto v = [&](std::int64_t px, std::int64_t py) {
      return static_cast<double>(plane_[static_cast<std::size_t>(py * width_ + px)]);
    };
    return (v(x0, y0) * (1 - ax) + v(x1, y0) * ax) * (1 - ay) +
           (v(x0, y1) * (1 - ax) + v(x1, y1) * ax) * ay;
  }

 private:
  const std::vector<std::uint8_t>& plane_;
  std::int64_t width_;
  std::int64_t height_;
  double sx_;
  double sy_;
};

// The source frame at frame index `frame`, scaled to the tile, or nullopt when the video gives
// no frame there.
std::optional<PixelRows<std::uint8_t>> sourceTile(MediaService& media, const std::string& video,
                                                  const Manifest& manifest, std::int64_t frame,
                                                  std::int64_t width, std::int64_t height) {
  if (manifest.fps <= 0) return std::nullopt;
  const double time = manifest.start + static_cast<double>(frame) / manifest.fps;
  return preview::videoTile(media, video, time, time + 1 / manifest.fps, width, height);
}

void run(const fs::path& folder, const fs::path& png, const std::optional<std::string>& video) {
  const Manifest manifest = readManifest(folder);
  const ZlibCompression compression;
  const LibuuidSource uuids;
  const MatteChunks store(folder, manifest.width, manifest.height, manifest.chunkFrames,
                          compression, uuids);

  const bool sourceSize = manifest.sourceWidth > 0 && manifest.sourceHeight > 0;
  const double aspect =
      sourceSize ? static_cast<double>(manifest.sourceHeight) / manifest.sourceWidth
                 : static_cast<double>(manifest.height) / static_cast<double>(manifest.width);
  const std::int64_t tileHeight = preview::tileHeightFor(kTileWidth, aspect);

  const std::vector<std::int64_t> picked = preview::sampledIndexes(manifest.frames);
  const auto count = static_cast<std::int64_t>(picked.size());
  const SheetLayout layout(count, kColumns, kTileWidth, tileHeight);
  Sheet sheet(layout);

  std::unique_ptr<MediaService> media = video ? makeMediaService() : nullptr;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t frame = picked[static_cast<std::size_t>(i)];
    const std::int64_t left = layout.left(i);
    const std::int64_t top = layout.top(i);
    const std::vector<std::uint8_t> plane = store.read(frame, manifest.frames);
    const PlaneSampler alpha(plane, manifest.width, manifest.height, kTileWidth, tileHeight);
    std::optional<PixelRows<std::uint8_t>> source;
    if (media) source = sourceTile(*media, *video, manifest, frame, kTileWidth, tileHeight);
    for (std::int64_t y = 0; y < tileHeight; ++y) {
      for (std::int64_t x = 0; x < kTileWidth; ++x) {
        const double a = alpha.at(x, y) / 255.0;
        if (!source) {
          const auto v = static_cast<std::uint8_t>(std::lround(a * 255));
          sheet.set(left + x, top + y, {v, v, v});
          continue;
        }
        const std::uint8_t* p = source->row(y) + x * 4;
        // Outside the matte: a third of the brightness, pushed towards blue.
        const auto mix = [&](int channel, double tint) {
          const double c = p[channel];
          return static_cast<std::uint8_t>(std::lround(a * c + (1 - a) * (c / 3 + tint)));
        };
        sheet.set(left + x, top + y, {mix(0, 0), mix(1, 0), mix(2, 60)});
      }
    }
    sheet.text(left + 1, top + tileHeight + 3, std::to_string(frame));
  }

  sheet.save(png);
}

}  // namespace
}  // namespace quillet

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: quillet-matte-preview OUT_FOLDER FILE.png [SOURCE_VIDEO]\n";
    return 2;
  }
  try {
    quillet::run(argv[1], argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
  } catch (const std::exception& error) {
    std::cerr << "quillet-matte-preview: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
