// Segmentation on 1080p frames: milliseconds per frame of the person matte (conversion from the
// decoder's YUV frame, network, edge-aware upsampling and smoothing over the sequence) and of the
// foreground instances at both details (conversion, network, components, one instance's mask and
// cut-out) and of the 512 network through the same steps, against the targets. The person matte is
// also timed on a 1080p BGR picture (the layout of pictures and turned frames). Saves the matte of
// one real frame and the first instance's cut-outs as PNG files beside the program so a person can
// look at them.
//
//   bench_segmentation [CLIP [PICTURE]]
//   defaults: build-fixtures/video/walk1080.mp4 and build-fixtures/photos/messi5.jpg
#include "platform/segmentation.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "backends/models/inference.h"
#include "backends/pixels/frame_pixels.h"
#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "decoded_frames.h"
#include "platform/video.h"
#include "stopwatch.h"

namespace {

using bench::Stopwatch;

// Grey or RGBA rows as a PNG someone can look at.
bool writePng(const std::filesystem::path& path, const quillet::PixelRows<std::uint8_t>& rows) {
  const int channels = static_cast<int>(rows.bytesPerRow / rows.width) >= 4 ? 4 : 1;
  cv::Mat view(static_cast<int>(rows.height), static_cast<int>(rows.width), CV_8UC(channels),
               const_cast<std::uint8_t*>(rows.data.data()),
               static_cast<std::size_t>(rows.bytesPerRow));
  cv::Mat out = view;
  if (channels == 4) cv::cvtColor(view, out, cv::COLOR_RGBA2BGRA);
  return cv::imwrite(path.string(), out);
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  using namespace quillet;
  const std::string fixtures = std::string(QUILLET_SOURCE_DIR) + "/build-fixtures";
  const std::string clip = argc > 1 ? argv[1] : fixtures + "/video/walk1080.mp4";
  const std::string photo = argc > 2 ? argv[2] : fixtures + "/photos/messi5.jpg";
  const std::filesystem::path outDir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  try {
    // Frames 30 to 89 of the clip, decoded beforehand so only segmentation is timed.
    const std::vector<Frame> frames = bench::decodedFrames(clip, 1.0, 3.0);
    if (frames.empty()) {
      std::printf("no frames in %s (run scripts/fixtures)\n", clip.c_str());
      return 1;
    }
    cv::Mat photoPixels = cv::imread(photo, cv::IMREAD_COLOR);
    if (photoPixels.empty()) {
      std::printf("cannot read %s (run scripts/fixtures)\n", photo.c_str());
      return 1;
    }
    cv::resize(photoPixels, photoPixels, cv::Size(1920, 1080), 0, 0, cv::INTER_AREA);
    Frame picture = std::make_shared<MatBuffer>(photoPixels, MatLayout::bgr);
    auto service = makeSegmentationService();

    {
      auto segmenter = service->personSegmenter();
      segmenter->segment(*frames.front());  // loads the network and warms its buffers
      std::optional<PixelRows<std::uint8_t>> matte;
      const Stopwatch watch;
      for (const auto& frame : frames) matte = segmenter->segment(*frame);
      const auto [ms, cpu] = watch.perRun(static_cast<double>(frames.size()));
      std::printf(
          "person matte, decoded %lldx%lld YUV frames -> %lldx%lld: %.1f ms per frame (%.1f ms "
          "processor time) over %zu frames (target 15 ms: %.2fx)\n",
          static_cast<long long>(frames.front()->width()),
          static_cast<long long>(frames.front()->height()), static_cast<long long>(matte->width),
          static_cast<long long>(matte->height), ms, cpu, frames.size(), ms / 15.0);
      const auto png = outDir / "person-matte-clip.png";
      if (writePng(png, *matte)) std::printf("  saved %s\n", png.c_str());

      // The same work on one thread: its processor time is what a frame costs, however busy the
      // machine is (OpenCV's waiting threads add processor time of their own when cores are
      // shared). Both cores can only make a frame faster than this.
      cv::setNumThreads(1);
      const Stopwatch single;
      for (const auto& frame : frames) segmenter->segment(*frame);
      std::printf("  on one thread: %.1f ms processor time per frame\n",
                  single.perRun(static_cast<double>(frames.size())).second);
      cv::setNumThreads(2);

      // Flicker: the mean change of a matte value from one frame to the next, with the smoothing
      // over the sequence (one segmenter for the pass) and without it (a new one every frame).
      auto flicker = [&](bool smoothed) {
        auto kept = service->personSegmenter();
        std::optional<PixelRows<std::uint8_t>> before;
        double change = 0;
        for (const auto& frame : frames) {
          auto now = smoothed ? kept->segment(*frame) : service->personSegmenter()->segment(*frame);
          if (before) {
            const cv::Mat a(static_cast<int>(now->height), static_cast<int>(now->width), CV_8U,
                            now->data.data(), static_cast<std::size_t>(now->bytesPerRow));
            const cv::Mat b(static_cast<int>(before->height), static_cast<int>(before->width),
                            CV_8U, before->data.data(),
                            static_cast<std::size_t>(before->bytesPerRow));
            cv::Mat difference;
            cv::absdiff(a, b, difference);
            change += cv::mean(difference)[0];
          }
          before = std::move(now);
        }
        return change / static_cast<double>(frames.size() - 1);
      };
      if (frames.size() > 1) {
        std::printf("  mean change from frame to frame: %.3f smoothed, %.3f unsmoothed (of 255)\n",
                    flicker(true), flicker(false));
      }
    }
    {
      auto segmenter = service->personSegmenter();
      std::optional<PixelRows<std::uint8_t>> matte = segmenter->segment(*picture);
      const int runs = 30;
      const Stopwatch watch;
      for (int i = 0; i < runs; ++i) matte = segmenter->segment(*picture);
      const auto [ms, cpu] = watch.perRun(runs);
      std::printf(
          "person matte, 1920x1080 BGR picture: %.1f ms per frame (%.1f ms processor time) "
          "(target 15 ms: %.2fx)\n",
          ms, cpu, ms / 15.0);
      const auto png = outDir / "person-matte.png";
      if (writePng(png, *matte)) std::printf("  saved %s\n", png.c_str());
    }

    const Frame& frame = frames.front();
    for (auto [detail, name, runs, target] : {std::tuple{InstanceDetail::fast, "384", 4, 0.0},
                                              std::tuple{InstanceDetail::full, "1024", 2, 0.0}}) {
      service->foregroundInstances(*frame, detail);  // loads the network
      std::unique_ptr<InstanceObservation> observation;
      const Stopwatch watch;
      for (int i = 0; i < runs; ++i) {
        observation = service->foregroundInstances(*frame, detail);
        if (observation) {
          observation->scaledMask(1);
          observation->maskedImage(1);
        }
      }
      const auto [ms, cpu] = watch.perRun(runs);
      std::printf(
          "foreground instances at %s, decoded 1080p frame: %.0f ms per frame (%.0f ms processor "
          "time), %zu instances",
          name, ms, cpu, observation ? observation->allInstances().size() : 0);
      if (target > 0) std::printf(" (target %.0f ms: %.2fx)", target, ms / target);
      std::printf("\n");
      if (observation) {
        const auto png = outDir / (std::string("instance-1-") + name + ".png");
        if (writePng(png, observation->maskedImage(1))) {
          std::printf("  saved %s\n", png.c_str());
        }
      }
    }

    // The service runs 384 (video) and 1024 (stills); the 512 network is timed the same way
    // through the same steps: conversion, network, upsampling to the map size.
    {
      auto model = platform::loadModel("isnet-512.onnx");
      auto once = [&] {
        cv::Mat bgr = toBgr(*frame, cv::Size(512, 512));
        const cv::Mat blob = platform::inputBlob(bgr, true, 1.0 / 256.0, 128.0);
        const cv::Mat output = model->run(blob, "output");
        cv::Mat probability;
        cv::resize(cv::Mat(512, 512, CV_32F, const_cast<uchar*>(output.data)), probability,
                   cv::Size(1024, 576), 0, 0, cv::INTER_LINEAR);
        return cv::countNonZero(probability >= 0.5f);
      };
      once();
      const int runs = 3;
      const Stopwatch watch;
      for (int i = 0; i < runs; ++i) once();
      const auto [ms, cpu] = watch.perRun(runs);
      std::printf(
          "foreground network at 512, decoded 1080p frame: %.0f ms per frame (%.0f ms processor "
          "time) (target 800 ms: %.2fx)\n",
          ms, cpu, ms / 800.0);
    }

    // Memory from job to job: each round is one job's worth of work with a new segmenter (the
    // networks stay loaded); resident memory should not grow from round to round.
    std::printf("resident memory after rounds of %zu person frames and one fast instance split:",
                frames.size());
    for (int round = 0; round < 5; ++round) {
      auto segmenter = service->personSegmenter();
      for (const auto& f : frames) segmenter->segment(*f);
      if (auto observation = service->foregroundInstances(*frame, InstanceDetail::fast)) {
        observation->maskedImage(1);
      }
      std::printf(" %.0f", residentMegabytes());
    }
    std::printf(" MB\n");
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
