/*
 * Builds a contact sheet: a grid of picture tiles on an RGBA canvas, with dots, lines and small
 * labels drawn over it, saved as PNG. sampledIndexes chooses which items to show, tileHeightFor
 * and SheetLayout settle the geometry, and a Sheet is allocated to the size of that layout. All
 * drawing after construction goes through Sheet::set, which clips to the canvas, so shapes may run
 * over the edge. videoTile fetches a tile from a stretch of video.
 */
#include "contact_sheet.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "backends/pixels/frame_thumbnail.h"
#include "backends/system/uuid.h"
#include "backends/vips/picture_codec.h"
#include "base/vision_helper_error.h"
#include "frames/frame_reader.h"
#include "storage/atomic_write.h"

namespace quillet::preview {

namespace {

constexpr std::uint8_t kBackground = 40;
constexpr Colour kLabelColour{220, 220, 220};

}  // namespace

void fail(const std::string& message) { throw VisionHelperError(message); }

// Spreads the picks evenly and includes both the first and the last index: 4 picks out of 10 give
// 0, 3, 6 and 9. A single pick is handled apart because count - 1 would be a zero divisor. A total
// of zero gives an empty list.
std::vector<std::int64_t> sampledIndexes(std::int64_t total) {
  const std::int64_t count = std::min(total, kMaxTiles);
  std::vector<std::int64_t> picked;
  for (std::int64_t i = 0; i < count; ++i) {
    picked.push_back(count == 1 ? 0
                                : static_cast<std::int64_t>(std::llround(
                                      static_cast<double>(i) * static_cast<double>(total - 1) /
                                      static_cast<double>(count - 1))));
  }
  return picked;
}

// The aspect is height over width: width 100 and aspect 0.5625 give 56. The result stays between 1
// and four times the width, so an extreme picture cannot stretch the sheet. tileWidth must be at
// least 1 for the clamp to be valid.
std::int64_t tileHeightFor(std::int64_t tileWidth, double aspect) {
  return std::clamp<std::int64_t>(std::llround(tileWidth * aspect), 1, 4 * tileWidth);
}

// The count must be at least 1, or columns becomes 0 and the division fails. Seven tiles with at
// most three columns give 3 columns and (7 + 2) / 3 = 3 lines. Members are initialised in the
// order of their declaration, so columns has to be declared before lines.
SheetLayout::SheetLayout(std::int64_t count, std::int64_t maxColumns, std::int64_t tileWidth,
                         std::int64_t tileHeight)
    : columns(std::min(count, maxColumns)),
      lines((count + columns - 1) / columns),
      tileWidth(tileWidth),
      tileHeight(tileHeight) {}

// There is a gap before each column and one after the last, hence columns + 1 gaps.
std::int64_t SheetLayout::sheetWidth() const { return columns * tileWidth + (columns + 1) * kGap; }

std::int64_t SheetLayout::sheetHeight() const {
  return lines * (tileHeight + kLabel) + (lines + 1) * kGap;
}

std::int64_t SheetLayout::left(std::int64_t i) const {
  return kGap + (i % columns) * (tileWidth + kGap);
}

std::int64_t SheetLayout::top(std::int64_t i) const {
  return kGap + (i / columns) * (tileHeight + kLabel + kGap);
}

Sheet::Sheet(const SheetLayout& layout)
    : rows_{layout.sheetWidth(), layout.sheetHeight(), layout.sheetWidth() * 4,
            std::vector<std::uint8_t>(
                static_cast<std::size_t>(layout.sheetWidth() * layout.sheetHeight() * 4))} {
  // The buffer starts as zeros, which would be transparent; alpha is set to 255 here, and set()
  // does not touch it afterwards.
  for (std::size_t i = 0; i < rows_.data.size(); i += 4) {
    rows_.data[i] = rows_.data[i + 1] = rows_.data[i + 2] = kBackground;
    rows_.data[i + 3] = 255;
  }
}

void Sheet::set(std::int64_t x, std::int64_t y, Colour c) {
  if (x < 0 || y < 0 || x >= rows_.width || y >= rows_.height) return;
  std::uint8_t* p = rows_.data.data() + y * rows_.bytesPerRow + x * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// Copies the colours without blending and ignores the tile's alpha.
void Sheet::paste(const PixelRows<std::uint8_t>& tile, std::int64_t left, std::int64_t top) {
  for (std::int64_t y = 0; y < tile.height; ++y) {
    const std::uint8_t* p = tile.row(y);
    for (std::int64_t x = 0; x < tile.width; ++x, p += 4)
      set(left + x, top + y, {p[0], p[1], p[2]});
  }
}

void Sheet::dot(double x, double y, double radius, Colour c) {
  const auto r = static_cast<std::int64_t>(std::ceil(radius));
  const auto cx = static_cast<std::int64_t>(std::lround(x));
  const auto cy = static_cast<std::int64_t>(std::lround(y));
  for (std::int64_t dy = -r; dy <= r; ++dy) {
    for (std::int64_t dx = -r; dx <= r; ++dx) {
      // The extra 0.5 rounds off small dots: radius 1 allows squared distances up to 1.5, which
      // gives a plus of five pixels without the corners.
      if (static_cast<double>(dx * dx + dy * dy) <= radius * radius + 0.5) set(cx + dx, cy + dy, c);
    }
  }
}

void Sheet::line(double x0, double y0, double x1, double y1, Colour c) {
  // Steps follow the longer axis, so neighbouring dots are at most one pixel apart and leave no
  // holes. From (0, 0) to (10, 4) there are 10 steps, each moving y by 0.4.
  const double steps = std::ceil(std::max(std::abs(x1 - x0), std::abs(y1 - y0)));
  if (!std::isfinite(steps) || steps > 100000) return;
  for (double i = 0; i <= steps; ++i) {
    // Equal end points give zero steps; the line is then a single dot, and 0 / 0 is avoided.
    const double f = steps == 0 ? 0 : i / steps;
    dot(x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, 1, c);
  }
}

void Sheet::text(std::int64_t x, std::int64_t y, const std::string& value) {
  // Digits are found by their own value, followed by the full stop at 10 and "s" at 11. Another
  // character draws nothing but still takes up its place.
  static constexpr std::array<std::array<const char*, 5>, 12> kGlyphs = {{
      {"###", "#.#", "#.#", "#.#", "###"},
      {".#.", "##.", ".#.", ".#.", "###"},
      {"###", "..#", "###", "#..", "###"},
      {"###", "..#", "###", "..#", "###"},
      {"#.#", "#.#", "###", "..#", "..#"},
      {"###", "#..", "###", "..#", "###"},
      {"###", "#..", "###", "#.#", "###"},
      {"###", "..#", ".#.", ".#.", ".#."},
      {"###", "#.#", "###", "#.#", "###"},
      {"###", "#.#", "###", "..#", "###"},
      {"...", "...", "...", "...", ".#."},
      {"...", "###", "#..", "..#", "###"},
  }};
  for (const char character : value) {
    std::size_t glyph = 0;
    if (character >= '0' && character <= '9') {
      glyph = static_cast<std::size_t>(character - '0');
    } else if (character == '.') {
      glyph = 10;
    } else if (character == 's') {
      glyph = 11;
    } else {
      x += 8;
      continue;
    }
    for (std::int64_t gy = 0; gy < 5; ++gy) {
      for (std::int64_t gx = 0; gx < 3; ++gx) {
        if (kGlyphs[glyph][static_cast<std::size_t>(gy)][gx] != '#') continue;
        // Each glyph cell becomes a 2 x 2 block, with d counting its four pixels. A glyph is thus
        // 6 x 10 pixels, and the advance of 8 leaves 2 between characters.
        for (std::int64_t d = 0; d < 4; ++d)
          set(x + gx * 2 + d % 2, y + gy * 2 + d / 2, kLabelColour);
      }
    }
    x += 8;
  }
}

void Sheet::save(const std::filesystem::path& png) const {
  // Encoding is finished before the target is touched, so if it fails, an existing file stays as
  // it was.
  const std::optional<std::vector<std::uint8_t>> encoded = encodeRgbaPng(rows_);
  if (!encoded) fail("The sheet could not be encoded as PNG.");
  writeAtomically(*encoded, png, LibuuidSource());
}

// Gives the first frame of the range as a thumbnail, or nothing if the range has no frames.
std::optional<PixelRows<std::uint8_t>> videoTile(MediaService& media, const std::string& video,
                                                 double start, double end, std::int64_t width,
                                                 std::int64_t height) {
  try {
    FrameReader reader(media, video, start, end);
    const std::optional<TimedFrame> decoded = reader.next();
    if (!decoded) return std::nullopt;
    return frameThumbnail(*decoded->frame, width, height);
  } catch (const VisionHelperError& error) {
    // Recognised by its exact text, full stop included, so this line must follow any change to
    // that message. Other errors go on to the caller.
    if (std::string(error.what()) == "The range holds no frames.") return std::nullopt;
    throw;
  }
}

}  // namespace quillet::preview
