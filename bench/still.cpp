// Still pictures on a 12-megapixel photo: milliseconds to load it upright (a JPEG tagged to be
// turned a quarter, against the same pixels untagged as baseline), to encode a cut-out as PNG,
// and seconds for the whole still job without text recognition (against the foreground
// segmentation alone, which it cannot be faster than). Ends with the peak resident memory.
//
//   bench_still [PHOTO]      default: build-fixtures/photos/messi5.jpg, enlarged to 4000 x 3000
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "backends/system/uuid.h"
#include "backends/vips/picture_codec.h"
#include "pictures_without_text.h"
#include "platform/segmentation.h"
#include "still/still_job.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds of all threads: on a busy machine this still tells what the work costs.
double cpuSince(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  const std::string photo =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/photos/messi5.jpg";
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-still-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const std::string up = (dir / "up.jpg").string(), turned = (dir / "turned.jpg").string();
  const std::string make = "convert " + photo + " -resize 4000x3000! -quality 92 " + up +
                           " && convert " + up + " -rotate 270 " + turned +
                           " && exiftool -q -q -overwrite_original -n -Orientation=6 " + turned;
  if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
    std::printf("could not make the 12-megapixel pictures from %s\n", photo.c_str());
    return 1;
  }

  const int runs = 3;
  auto timeLoad = [&](const std::string& path) {
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) quillet::loadPictureUpright(path);
    return secondsSince(start) * 1000.0 / runs;
  };
  const double plainMs = timeLoad(up), turnedMs = timeLoad(turned);
  std::printf("load upright 4000x3000 JPEG: %.0f ms turned, %.0f ms untagged (ratio %.2f)\n",
              turnedMs, plainMs, turnedMs / plainMs);

  quillet::Frame picture = quillet::loadPictureUpright(turned);
  quillet::PixelRows<std::uint8_t> rgba = quillet::pictureRgba(*picture);
  rgba.width = rgba.height = 1000;  // a 1000 x 1000 cut-out out of the top-left corner
  rgba.bytesPerRow = static_cast<std::int64_t>(picture->width()) * 4;
  auto start = Clock::now();
  auto png = quillet::encodeRgbaPng(rgba);
  std::printf("PNG of a 1000x1000 cut-out: %.0f ms, %zu bytes\n", secondsSince(start) * 1000.0,
              png ? png->size() : 0);

  auto segmentation = quillet::makeSegmentationService();
  start = Clock::now();
  std::clock_t cpu = std::clock();
  segmentation->foregroundInstances(*picture, quillet::InstanceDetail::full);
  const double segmentSeconds = secondsSince(start), segmentCpu = cpuSince(cpu);

  bench::PictureFilesWithoutText pictures;
  quillet::Request request;
  request.id = "1";
  request.op = "still";
  request.source = turned;
  request.out = (dir / "out").string();
  start = Clock::now();
  cpu = std::clock();
  quillet::Json answer = quillet::runStill(
      request, [] { return false; }, [](std::int64_t, std::int64_t) {}, pictures, *segmentation,
      quillet::LibuuidSource());
  const double jobSeconds = secondsSince(start), jobCpu = cpuSince(cpu);
  std::printf(
      "still job without text: %.2f s (%.2f s processor), %zu cut-outs; segmentation "
      "alone %.2f s (%.2f s processor); ratio %.2f by processor time\n",
      jobSeconds, jobCpu, answer["cutouts"].size(), segmentSeconds, segmentCpu,
      jobCpu / segmentCpu);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
