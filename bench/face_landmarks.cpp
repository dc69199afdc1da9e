// Face landmarks on 1080p frames: milliseconds per frame of detectFaces (conversion, the tiled
// face detector, the face mesh on every candidate) against the 120 ms target, on decoded frames
// of the 1080p street clip (people walking, YUV as the decoder gives them) and on a group
// picture of 12 faces each 3% of the frame's width (the smallest faces looked for). Wall time and
// processor time of all threads are both printed: on a busy machine the second tells what the
// work costs (on an idle one, wall time is about processor time / 2). Saves the group picture
// and the astronaut with their faces drawn beside the program so a person can look at them.
//
//   bench_face_landmarks [CLIP]   (default: build-fixtures/video/walk1080.mp4)
#include "backends/models/face_landmarks.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "backends/pixels/frame_pixels.h"
#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "decoded_frames.h"
#include "platform/video.h"
#include "stopwatch.h"

namespace {

using bench::Stopwatch;

// 12 copies of the astronaut's face, each 3% of the frame's width, on a grey ground.
cv::Mat groupPicture(const cv::Mat& astronaut) {
  cv::Mat face;
  const double scale = 0.03 * 1920 / 94;  // the face is about 94 pixels wide in the photo
  cv::resize(astronaut(cv::Rect(150, 55, 150, 150)), face, cv::Size(), scale, scale,
             cv::INTER_AREA);
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(120, 128, 136));
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 6; ++column) {
      const cv::Point place(150 + column * 290 + row * 120, 300 + row * 380 + (column % 2) * 40);
      face.copyTo(canvas(cv::Rect(place, face.size())));
    }
  }
  return canvas;
}

// The faces' rectangles and regions drawn on a copy of `bgr`.
cv::Mat drawn(const cv::Mat& bgr, const std::vector<quillet::FaceObservation>& faces) {
  cv::Mat out = bgr.clone();
  const double w = bgr.cols, h = bgr.rows;
  for (const auto& face : faces) {
    const auto& box = face.boundingBox;
    cv::rectangle(out, cv::Point2d(box.x * w, box.y * h),
                  cv::Point2d((box.x + box.width) * w, (box.y + box.height) * h),
                  cv::Scalar(0, 255, 0));
    if (!face.landmarks) continue;
    for (const auto& [name, points] : *face.landmarks) {
      // The person's left side in red, right side in blue, the rest in yellow.
      const cv::Scalar colour = name.rfind("left", 0) == 0    ? cv::Scalar(0, 0, 255)
                                : name.rfind("right", 0) == 0 ? cv::Scalar(255, 0, 0)
                                                              : cv::Scalar(0, 255, 255);
      std::vector<cv::Point> line;
      for (const auto& p : points) {
        line.emplace_back(static_cast<int>((box.x + p.x * box.width) * w),
                          static_cast<int>((box.y + p.y * box.height) * h));
      }
      cv::polylines(out, line, false, colour);
      if (!line.empty()) cv::circle(out, line.front(), 2, colour, cv::FILLED);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::restartWithLoadTimeSettings(argv);  // as the executable does
  quillet::keepFreedBuffersForReuse();         // as the executable does
  using namespace quillet;
  const std::string fixtures = std::string(QUILLET_SOURCE_DIR) + "/build-fixtures";
  const std::string clip = argc > 1 ? argv[1] : fixtures + "/video/walk1080.mp4";
  const std::filesystem::path outDir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  try {
    // Every tenth frame from 1 s to 7 s, decoded beforehand so only the faces are timed.
    const std::vector<Frame> frames = bench::decodedFrames(clip, 1.0, 7.0, 10);
    const cv::Mat astronaut = cv::imread(fixtures + "/photos/astronaut.png", cv::IMREAD_COLOR);
    if (frames.empty() || astronaut.empty()) {
      std::printf("missing %s or astronaut.png (run scripts/fixtures)\n", clip.c_str());
      return 1;
    }
    platform::FaceLandmarker landmarker;
    landmarker.detectFaces(*frames.front());  // loads the networks and warms their buffers

    std::size_t found = 0;
    Stopwatch watch;
    for (const Frame& frame : frames) found += landmarker.detectFaces(*frame).size();
    auto [ms, cpu] = watch.perRun(static_cast<double>(frames.size()));
    std::printf(
        "faces, decoded %lldx%lld YUV frames of the street clip: %.1f ms per frame (%.1f ms "
        "processor time) over %zu frames, %zu faces in all (target 120 ms: %.2fx)\n",
        static_cast<long long>(frames.front()->width()),
        static_cast<long long>(frames.front()->height()), ms, cpu, frames.size(), found,
        ms / 120.0);

    const cv::Mat group = groupPicture(astronaut);
    const MatBuffer groupFrame(group, MatLayout::bgr);
    std::vector<FaceObservation> faces = landmarker.detectFaces(groupFrame);
    const int runs = 10;
    watch = Stopwatch();
    for (int i = 0; i < runs; ++i) faces = landmarker.detectFaces(groupFrame);
    std::tie(ms, cpu) = watch.perRun(runs);
    std::printf(
        "faces, 1920x1080 group picture of 12 faces 58 pixels wide: %.1f ms per frame (%.1f ms "
        "processor time), %zu faces found (target 120 ms: %.2fx)\n",
        ms, cpu, faces.size(), ms / 120.0);
    const auto groupPng = outDir / "faces-group.png";
    if (cv::imwrite(groupPng.string(), drawn(group, faces)))
      std::printf("  saved %s\n", groupPng.c_str());

    const auto astronautPng = outDir / "faces-astronaut.png";
    if (cv::imwrite(astronautPng.string(), drawn(astronaut, landmarker.detectFaces(MatBuffer(
                                                                astronaut, MatLayout::bgr))))) {
      std::printf("  saved %s\n", astronautPng.c_str());
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
