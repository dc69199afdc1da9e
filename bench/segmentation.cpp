// Segmentation on a 1080p frame made from a real photo: milliseconds per frame of the person
// matte (conversion, network, edge-aware upsampling and smoothing over the sequence) and of the
// foreground instances at both details (conversion, network, components, one instance's mask
// and cut-out), each against its target. Saves the matte and the first instance's cut-out as
// PNG files beside the program so a person can look at them.
//
//   bench_segmentation [PICTURE]   (default: build-fixtures/messi5.jpg)
#include "platform/segmentation.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/picture_file.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double millisecondsPerRun(int runs, F&& run) {
  run();  // loads the network and warms its buffers
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillet;
  const std::string path =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/photos/messi5.jpg";
  const std::filesystem::path outDir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  try {
    Frame frame = platform::readPictureFile(path, 1920, 1080);
    if (!frame) {
      std::printf("cannot read %s (run scripts/fixtures)\n", path.c_str());
      return 1;
    }
    auto service = makeSegmentationService();

    auto segmenter = service->personSegmenter();
    std::optional<PixelRows<std::uint8_t>> matte;
    const double person = millisecondsPerRun(50, [&] { matte = segmenter->segment(*frame); });
    std::printf("person matte 1920x1080 -> %lldx%lld: %.1f ms per frame (target 15 ms: %.2fx)\n",
                static_cast<long long>(matte->width), static_cast<long long>(matte->height), person,
                person / 15.0);
    const auto mattePng = outDir / "person-matte.png";
    if (platform::writePng(mattePng.string(), *matte))
      std::printf("  saved %s\n", mattePng.c_str());

    for (auto [detail, name, runs, target] : {std::tuple{InstanceDetail::fast, "512", 5, 800.0},
                                              std::tuple{InstanceDetail::full, "1024", 2, 0.0}}) {
      std::size_t count = 0;
      std::unique_ptr<InstanceObservation> observation;
      const double ms = millisecondsPerRun(runs, [&] {
        observation = service->foregroundInstances(*frame, detail);
        count = observation ? observation->allInstances().size() : 0;
        if (observation) {
          observation->scaledMask(1);
          observation->maskedImage(1);
        }
      });
      std::printf("foreground instances at %s, 1920x1080: %.0f ms per frame, %zu instances", name,
                  ms, count);
      if (target > 0) std::printf(" (target %.0f ms: %.2fx)", target, ms / target);
      std::printf("\n");
      if (observation) {
        const auto cutOut = outDir / (std::string("instance-1-") + name + ".png");
        if (platform::writePng(cutOut.string(), observation->maskedImage(1))) {
          std::printf("  saved %s\n", cutOut.c_str());
        }
      }
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
