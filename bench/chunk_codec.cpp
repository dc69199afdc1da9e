// Chunk codec throughput on matte-like planes: a standing person's silhouette (head, neck,
// shoulders and torso, arms) with a soft anti-aliased edge, moving slightly from frame to frame,
// 30 planes per chunk as the matte job stores them. Prints MB/s of deflate and inflate (raw plane
// bytes per second) and the compression ratio for the chunk codec, for libdeflate levels 1..6,
// and for zlib level 6 in raw mode measured in the same run, with the speed ratios against zlib.
#include "backends/compression/chunk_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "backends/compression/zlib_coder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int FRAMES = 30;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// libdeflate at a level (1..12) with the contract of platform::rawDeflate, for comparison: the
// bytes written, or 0 when the stream does not fit. One compressor per level, made on first use:
// allocating one costs far more than compressing a small run.
std::size_t libdeflateRawDeflate(const std::uint8_t* input, std::size_t size, std::uint8_t* out,
                                 std::size_t capacity, int level) {
  static std::array<Compressor, 13> compressors;
  const int index = std::clamp(level, 1, 12);
  Compressor& slot = compressors[static_cast<std::size_t>(index)];
  if (!slot) {
    slot.reset(libdeflate_alloc_compressor(index));
    if (!slot) throw std::bad_alloc();
  }
  return libdeflate_deflate_compress(slot.get(), input, size, out, capacity);
}

struct Point {
  double x, y;
};

// Signed distance to a capsule (segment a-b thickened by radius): negative inside.
double capsule(Point p, Point a, Point b, double radius) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  const double t =
      std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(p.x - a.x - t * vx, p.y - a.y - t * vy) - radius;
}

// Approximate signed distance to an axis-aligned ellipse: negative inside.
double ellipse(Point p, Point c, double rx, double ry) {
  const double k = std::hypot((p.x - c.x) / rx, (p.y - c.y) / ry);
  return (k - 1.0) * std::min(rx, ry);
}

// One plane of a person filling about half the frame height, shifted by frame, with an edge
// ramp of about edge pixels. With residue, the background and the body keep a faint, slowly
// varying confidence (0 to 3 levels off 0 and 255), as a segmentation model's upsampled output
// may.
Bytes personPlane(int width, int height, int frame, double edge, bool residue) {
  const double s = height / 1080.0;  // shapes are laid out for 1080 rows
  const double dx = frame * 2.0 * s, sway = std::sin(frame * 0.2) * 12.0 * s;
  const double cx = width * 0.45 + dx;
  const Point head{cx, 300 * s}, neckTop{cx, 360 * s}, neckBottom{cx, 440 * s};
  const Point torso{cx, 820 * s};
  const Point leftShoulder{cx - 190 * s, 500 * s}, rightShoulder{cx + 190 * s, 500 * s};
  const Point leftHand{cx - 260 * s + sway, 900 * s}, rightHand{cx + 250 * s - sway, 880 * s};
  Bytes plane(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Point p{x + 0.5, y + 0.5};
      double d = ellipse(p, head, 95 * s, 120 * s);
      d = std::min(d, capsule(p, neckTop, neckBottom, 45 * s));
      d = std::min(d, ellipse(p, torso, 200 * s, 380 * s));
      d = std::min(d, capsule(p, leftShoulder, rightShoulder, 70 * s));
      d = std::min(d, capsule(p, leftShoulder, leftHand, 48 * s));
      d = std::min(d, capsule(p, rightShoulder, rightHand, 48 * s));
      double a = std::clamp(0.5 - d / edge, 0.0, 1.0);
      a = a * a * (3 - 2 * a);
      if (residue) {
        const double faint =
            0.006 * (1 + std::sin(x / s * 0.013 + frame * 0.05) * std::cos(y / s * 0.017));
        a = std::clamp(a + (1 - 2 * a) * faint, 0.0, 1.0);
      }
      plane[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return plane;
}

Bytes chunk(int width, int height, double edge, bool residue) {
  Bytes bytes;
  for (int f = 0; f < FRAMES; ++f) {
    const Bytes plane = personPlane(width, height, f, edge, residue);
    bytes.insert(bytes.end(), plane.begin(), plane.end());
  }
  return bytes;
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Fastest of repeats runs of one call, in this thread's CPU seconds: the machine is shared, and
// wall time would measure the other processes as much as the codec.
double seconds(int repeats, const std::function<void()>& call) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const double start = threadSeconds();
    call();
    best = std::min(best, threadSeconds() - start);
  }
  return best;
}

struct Figures {
  double deflateMBs, inflateMBs, ratio;
};

Figures measure(const Bytes& raw, int repeats, const std::function<Bytes(const Bytes&)>& compress) {
  Bytes stream;
  const double compressTime = seconds(repeats, [&] { stream = compress(raw); });
  Bytes back;
  const auto expected = static_cast<std::int64_t>(raw.size());
  const double expandTime = seconds(repeats, [&] { back = quillet::inflate(stream, expected); });
  if (back != raw) std::printf("  !! round trip failed\n");
  const double mb = static_cast<double>(raw.size()) / 1e6;
  return {mb / compressTime, mb / expandTime,
          static_cast<double>(raw.size()) / static_cast<double>(stream.size())};
}

void row(const char* name, const Figures& f, const Figures& zlib) {
  const bool fast = f.deflateMBs >= 2 * zlib.deflateMBs;
  const bool small = f.ratio >= 0.9 * zlib.ratio;
  std::printf(
      "  %-22s deflate %8.1f MB/s (%5.2fx zlib-6)  inflate %8.1f MB/s (%5.2fx)  ratio %7.1f:1"
      " (%5.1f%% of zlib-6)  %s\n",
      name, f.deflateMBs, f.deflateMBs / zlib.deflateMBs, f.inflateMBs,
      f.inflateMBs / zlib.inflateMBs, f.ratio, 100 * f.ratio / zlib.ratio,
      fast && small ? "meets target" : "misses target");
}

void run(const char* title, int width, int height, double edge, bool residue, int repeats) {
  const Bytes raw = chunk(width, height, edge, residue);
  std::printf("%s: %d planes of %dx%d, %.1f MB per chunk, fastest of %d runs (thread CPU time)\n",
              title, FRAMES, width, height, static_cast<double>(raw.size()) / 1e6, repeats);
  const Figures zlib = measure(raw, repeats, [](const Bytes& in) {
    return quillet::platform::zlibDeflate(in.data(), in.size(), 6, false);
  });
  const Figures codec = measure(raw, repeats, [](const Bytes& in) { return quillet::deflate(in); });
  std::printf(
      "  %-22s deflate %7.1f MB/s                 inflate %7.1f MB/s          ratio %6.1f:1\n",
      "zlib level 6 (raw)", zlib.deflateMBs, zlib.inflateMBs, zlib.ratio);
  char name[64];
  row("deflate (zlib rle)", codec, zlib);
  for (int level = 1; level <= 6; ++level) {
    const Figures f = measure(raw, repeats, [level](const Bytes& in) {
      Bytes out(in.size() + in.size() / 8 + 1024);
      out.resize(libdeflateRawDeflate(in.data(), in.size(), out.data(), out.size(), level));
      return out;
    });
    std::snprintf(name, sizeof name, "libdeflate level %d", level);
    row(name, f, zlib);
  }
}

}  // namespace

int main() {
  run("1920x1080 person matte", 1920, 1080, 4.0, false, 5);
  run("256x256 person matte", 256, 256, 1.5, false, 21);
  // Not part of the target: how the choice holds with wider edges, and when the matte is not
  // exactly 0 and 255 away from the edge.
  run("1920x1080 person matte with 12-pixel edges", 1920, 1080, 12.0, false, 5);
  run("1920x1080 person matte with faint residue", 1920, 1080, 4.0, true, 5);
  run("256x256 person matte with faint residue", 256, 256, 1.5, true, 21);
  return 0;
}
