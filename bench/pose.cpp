// Hand and body pose on 1080p frames with people: milliseconds per frame of detectHands and
// detectBodies (frame conversion, detector, one landmark pass per hand or person found), against
// the targets of 80 ms (hands) and 120 ms (bodies) per sampled frame, and against one forward
// pass of each detector network alone, measured in the same run (the landmark networks' single
// passes are printed too, so a frame's time can be read as detector + passes + overhead).
//
// Frames: a decoded 1080p frame of the walking clip (a YUV frame as the decoder hands it out,
// several small people), a 1080p BGRA frame made from the two basketball players, and a 1080p
// BGRA frame with four copies of the hand from the ball-throw clip (the most hands asked for).
//
//   bench_pose [FIXTURES]   (default: build-fixtures/ of the source tree)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/models/body_pose.h"
#include "backends/models/hand_pose.h"
#include "backends/models/inference.h"
#include "backends/pixels/frame_pixels.h"
#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "platform/video.h"

namespace {

using Clock = std::chrono::steady_clock;

double processorMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Wall-clock and processor milliseconds per run (processor time counts both cores; it shows
// the work done when the machine is shared and the wall clock is not to be trusted).
struct Timing {
  double wall, processor;
};

template <typename F>
Timing millisecondsPerRun(int runs, F&& run) {
  run();
  const auto start = Clock::now();
  const double processorStart = processorMilliseconds();
  for (int i = 0; i < runs; ++i) run();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs,
          (processorMilliseconds() - processorStart) / runs};
}

quillet::Frame decodedFrame(const std::string& path, double at) {
  auto media = quillet::makeMediaService();
  auto asset = media->openVideo(path);
  auto decoder = asset->startReading(at, at + 1);
  auto frame = decoder->next();
  if (!frame) throw std::runtime_error("no frame in " + path);
  return frame->frame;
}

quillet::MatBuffer bgra1080(const cv::Mat& bgr) {
  cv::Mat scaled, bgra;
  cv::resize(bgr, scaled, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
  return quillet::MatBuffer(bgra, quillet::MatLayout::bgra);
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  using namespace quillet;
  const std::string fixtures =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures";
  try {
    const cv::Mat basketball = cv::imread(fixtures + "/photos/basketball1.png", cv::IMREAD_COLOR);
    if (basketball.empty()) {
      std::printf("cannot read %s/photos (run scripts/fixtures)\n", fixtures.c_str());
      return 1;
    }
    const Frame walk = decodedFrame(fixtures + "/video/walk1080.mp4", 3.0);
    const cv::Mat balle = toBgr(*decodedFrame(fixtures + "/video/balle-jbart.mp4", 0.0));
    const cv::Rect around(static_cast<int>(0.05 * balle.cols), static_cast<int>(0.52 * balle.rows),
                          static_cast<int>(0.25 * balle.cols), static_cast<int>(0.32 * balle.rows));
    cv::Mat four;
    cv::hconcat(std::vector<cv::Mat>(4, balle(around)), four);
    const MatBuffer players = bgra1080(basketball);
    const MatBuffer hands = bgra1080(four);

    platform::HandPoseDetector handDetector;
    platform::BodyPoseDetector bodyDetector;
    const int runs = 20;

    auto palm = platform::loadModel("palm_detection_full.onnx");
    const cv::Mat palmBlob =
        platform::inputBlob(cv::Mat(192, 192, CV_8UC3, cv::Scalar::all(90)), true, 1.0 / 255, 0);
    const Timing palmAlone = millisecondsPerRun(runs, [&] { palm->run(palmBlob); });
    auto pose = platform::loadModel("pose_detection.onnx");
    const cv::Mat poseBlob = platform::inputBlob(cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(90)),
                                                 true, 1.0 / 127.5, 127.5);
    const Timing poseAlone = millisecondsPerRun(runs, [&] { pose->run(poseBlob); });

    auto handLandmarks = platform::loadModel("hand_landmark_full.onnx");
    const cv::Mat handBlob =
        platform::inputBlob(cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(90)), true, 1.0 / 255, 0);
    const Timing handAlone = millisecondsPerRun(runs, [&] {
      handLandmarks->run(handBlob,
                         std::vector<std::string>{"landmarks", "hand_flag", "handedness"});
    });
    auto poseLandmarks = platform::loadModel("pose_landmark_full.onnx");
    const cv::Mat bodyBlob =
        platform::inputBlob(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(90)), true, 1.0 / 255, 0);
    const Timing bodyAlone = millisecondsPerRun(runs, [&] {
      poseLandmarks->run(bodyBlob, std::vector<std::string>{"landmarks", "pose_flag"});
    });

    std::size_t found = 0;
    auto handsOf = [&](const PixelBuffer& frame) {
      return millisecondsPerRun(runs, [&] { found = handDetector.detectHands(frame, 4).size(); });
    };
    auto bodiesOf = [&](const PixelBuffer& frame) {
      return millisecondsPerRun(runs, [&] { found = bodyDetector.detectBodies(frame).size(); });
    };

    std::printf("palm detector forward alone: %.1f ms (processor %.1f ms)\n", palmAlone.wall,
                palmAlone.processor);
    std::printf("pose detector forward alone: %.1f ms (processor %.1f ms)\n", poseAlone.wall,
                poseAlone.processor);
    std::printf("hand landmark forward alone: %.1f ms (processor %.1f ms)\n", handAlone.wall,
                handAlone.processor);
    std::printf("pose landmark forward alone: %.1f ms (processor %.1f ms)\n", bodyAlone.wall,
                bodyAlone.processor);
    auto report = [&](const char* what, Timing t, const char* unit, double target,
                      const Timing& detector) {
      std::printf(
          "%s: %.1f ms (processor %.1f ms), %zu %s; %.2fx of %.0f ms, %.2fx of the "
          "detector alone\n",
          what, t.wall, t.processor, found, unit, t.wall / target, target, t.wall / detector.wall);
    };
    report("detectHands, decoded 1080p walking frame", handsOf(*walk), "hands", 80, palmAlone);
    report("detectHands, 1080p BGRA four hands", handsOf(hands), "hands", 80, palmAlone);
    report("detectBodies, decoded 1080p walking frame", bodiesOf(*walk), "bodies", 120, poseAlone);
    report("detectBodies, 1080p BGRA two players", bodiesOf(players), "bodies", 120, poseAlone);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
