#include "matting/instances.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "matting/packed_rows.h"

namespace quillet {

std::optional<Instances> foregroundInstances(SegmentationService& service, const PixelBuffer& image,
                                             InstanceDetail detail) {
  const std::unique_ptr<InstanceObservation> observation =
      service.foregroundInstances(image, detail);
  if (!observation) return std::nullopt;
  const PixelRows<std::uint8_t> rows = observation->instanceMask();
  Instances instances;
  instances.labels = packedRows(rows);
  instances.width = rows.width;
  instances.height = rows.height;
  return instances;
}

namespace {

// floor(fraction * size) as a cell index. Cells further than margin outside the map are all
// alike to the caller (nothing of the map can be reached from them), so a coordinate beyond that,
// or one that is not finite, is reported as nullopt instead of being converted.
std::optional<std::int64_t> cellIndex(double fraction, std::int64_t size, std::int64_t margin) {
  const double cell = std::floor(fraction * static_cast<double>(size));
  if (!std::isfinite(cell)) return std::nullopt;
  if (cell < -static_cast<double>(margin) - 1 ||
      cell > static_cast<double>(size) + static_cast<double>(margin))
    return std::nullopt;
  return static_cast<std::int64_t>(cell);
}

}  // namespace

std::uint8_t label(double x, double y, const Instances& instances) {
  const std::int64_t width = instances.width;
  const std::int64_t height = instances.height;
  const std::int64_t r = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(0.04 * static_cast<double>(std::max(width, height))));
  const std::optional<std::int64_t> px = cellIndex(x, width, r);
  const std::optional<std::int64_t> py = cellIndex(y, height, r);
  if (!px || !py) return 0;

  if (*px >= 0 && *px < width && *py >= 0 && *py < height) {
    const std::uint8_t hit = instances.labels[static_cast<std::size_t>(*py * width + *px)];
    if (hit != 0) return hit;
  }

  // Cells of the square outside the map count as background, which never wins, so only the
  // part inside the map is visited.
  std::array<std::int64_t, 256> counts{};
  const std::int64_t x0 = std::max<std::int64_t>(*px - r, 0);
  const std::int64_t x1 = std::min<std::int64_t>(*px + r, width - 1);
  const std::int64_t y0 = std::max<std::int64_t>(*py - r, 0);
  const std::int64_t y1 = std::min<std::int64_t>(*py + r, height - 1);
  for (std::int64_t cy = y0; cy <= y1; ++cy) {
    const std::uint8_t* row = instances.labels.data() + cy * width;
    for (std::int64_t cx = x0; cx <= x1; ++cx) ++counts[row[cx]];
  }
  counts[0] = 0;
  int winner = 0;
  for (int l = 1; l < 256; ++l) {
    if (counts[l] > counts[winner]) winner = l;
  }
  return static_cast<std::uint8_t>(winner);
}

Followed follow(const std::vector<std::uint8_t>& previous, const Instances& instances) {
  const std::vector<std::uint8_t>& labels = instances.labels;
  const std::size_t n = labels.size();
  const std::size_t shared = std::min(n, previous.size());
  std::array<std::int64_t, 256> area{};
  std::array<std::int64_t, 256> overlap{};
  std::int64_t subject = 0;
  for (std::size_t k = 0; k < shared; ++k) {
    const bool inSubject = previous[k] != 0;
    subject += inSubject;
    ++area[labels[k]];
    if (inSubject) ++overlap[labels[k]];
  }
  for (std::size_t k = shared; k < n; ++k) ++area[labels[k]];

  int best = 0;
  double bestScore = 0;
  for (int l = 1; l < 256; ++l) {
    if (area[l] == 0) continue;
    const double score =
        static_cast<double>(overlap[l]) / static_cast<double>(subject + area[l] - overlap[l]);
    if (score > bestScore) {
      best = l;
      bestScore = score;
    }
  }

  Followed result;
  if (best == 0) {
    result.mask.assign(previous.size(), 0);
    return result;
  }
  result.mask.resize(n);
  std::transform(labels.begin(), labels.end(), result.mask.begin(),
                 [best](std::uint8_t l) { return l == best ? 255 : 0; });
  result.found = true;
  return result;
}

}  // namespace quillet
