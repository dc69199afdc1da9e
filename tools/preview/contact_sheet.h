// The contact sheet both preview programs write: tiles in rows on a dark background, each with a
// short label underneath, saved as an RGBA PNG. Each program decides what goes in its tiles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/segmentation.h"
#include "platform/video.h"

namespace quillet::preview {

constexpr std::int64_t kMaxTiles = 12;
constexpr std::int64_t kGap = 8;     // pixels between and around tiles
constexpr std::int64_t kLabel = 16;  // pixels of label under each tile

struct Colour {
  std::uint8_t r, g, b;
};

[[noreturn]] void fail(const std::string& message);

// Up to kMaxTiles indexes spread evenly from the first of `total` items to the last.
std::vector<std::int64_t> sampledIndexes(std::int64_t total);

// A tile `tileWidth` wide and as high as `aspect` (height over width) gives, within 1 and four
// times the width.
std::int64_t tileHeightFor(std::int64_t tileWidth, double aspect);

// Where the tiles go: `count` tiles, at most `maxColumns` to a row.
struct SheetLayout {
  SheetLayout(std::int64_t count, std::int64_t maxColumns, std::int64_t tileWidth,
              std::int64_t tileHeight);

  std::int64_t sheetWidth() const;
  std::int64_t sheetHeight() const;
  // The upper-left corner of tile i.
  std::int64_t left(std::int64_t i) const;
  std::int64_t top(std::int64_t i) const;

  std::int64_t columns;
  std::int64_t lines;
  std::int64_t tileWidth;
  std::int64_t tileHeight;
};

class Sheet {
 public:
  explicit Sheet(const SheetLayout& layout);

  void set(std::int64_t x, std::int64_t y, Colour c);
  // Copies RGBA rows with their upper-left corner at (left, top).
  void paste(const PixelRows<std::uint8_t>& tile, std::int64_t left, std::int64_t top);
  // A filled disc of the given radius.
  void dot(double x, double y, double radius, Colour c);
  // A line about two pixels wide, stepped along its longer axis.
  void line(double x0, double y0, double x1, double y1, Colour c);
  // A small 3x5 font at twice its size, top-left at (x, y): digits, '.', 's'; any other
  // character leaves a blank.
  void text(std::int64_t x, std::int64_t y, const std::string& value);

  // Encodes the sheet as PNG and writes it atomically to `png`.
  void save(const std::filesystem::path& png) const;

 private:
  PixelRows<std::uint8_t> rows_;
};

// The first frame the video gives in [start, end), scaled to width x height, or nullopt when it
// gives none there.
std::optional<PixelRows<std::uint8_t>> videoTile(MediaService& media, const std::string& video,
                                                 double start, double end, std::int64_t width,
                                                 std::int64_t height);

}  // namespace quillet::preview
