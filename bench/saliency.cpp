// Salient regions on a 1080p BGRA frame (the layout of a turned video frame) made from a real
// photo: milliseconds per frame of the whole step (conversion to a small BGR map input, spectral
// residual, threshold, components), against the conversion alone measured in the same run, and
// against the 2 ms the spectral residual itself is known to take.
//
//   bench_saliency [PICTURE]   (default: build-fixtures/photos/coffee.png)
#include "backends/models/saliency.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "backends/pixels/frame_pixels.h"
#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double millisecondsPerRun(int runs, F&& run) {
  run();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  using namespace quillet;
  const std::string path =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/photos/coffee.png";
  try {
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
      std::printf("cannot read %s (run scripts/fixtures)\n", path.c_str());
      return 1;
    }
    cv::Mat bgra;
    cv::resize(picture, picture, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
    MatBuffer frame(bgra, MatLayout::bgra);

    const double conversion = millisecondsPerRun(200, [&] { toBgr(frame, cv::Size(128, 72)); });
    platform::SaliencyDetector detector;
    std::size_t regions = 0;
    const double saliency = millisecondsPerRun(200, [&] {
      auto observations = detector.attentionSaliency(frame);
      regions = observations.empty() ? 0 : observations[0].salientObjects->size();
    });
    std::printf("salient regions, 1920x1080 BGRA: %.2f ms per frame, %zu regions\n", saliency,
                regions);
    std::printf("  frame conversion alone: %.2f ms (%.2fx of the step)\n", conversion,
                conversion / saliency);
    std::printf("  against 2 ms: %.2fx\n", saliency / 2.0);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
