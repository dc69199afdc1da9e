// The whole "matte" job through the real executable: frames per second of kind "person" and kind
// "subject" on a 1080p30 H.264 clip of people walking, next to ffmpeg's decode-only rate on the
// same clip in the same run, and the peak resident memory of each child process.
//
// Usage: bench_matte_job [CLIP [SUBJECT_SECONDS [OTHER_EXECUTABLE]]]
//   CLIP defaults to build-fixtures/video/walk1080.mp4 (scripts/fixtures makes it);
//   SUBJECT_SECONDS (default 2) limits the subject run, which takes about a second per frame;
//   OTHER_EXECUTABLE, when given, is another build of quillet-vision whose person matte is timed
//   in the same run (an earlier version, to set a change beside it).
// For kind "person" the people per frame are counted too: separate blobs of the matte (alpha at
// least one half) of at least 0.03% of the frame, a person a tenth of the frame's height being
// about 0.1%.
// Targets on the 2-core machine: person >= 30 fps (45 with the whole-frame pass alone, before
// people too small for it were matted from crops of their own), subject >= 2 fps, peak memory < 1.5
// GB. The processor time per frame (all threads) is printed too: on a machine busy with other work
// the wall-clock rates drop, while 2 cores / CPU per frame still bounds what an idle machine gives.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/compression/chunk_codec.h"
#include "backends/system/uuid.h"
#include "base/json.h"
#include "child_run.h"
#include "storage/matte_chunks.h"

namespace {

namespace fs = std::filesystem;

using bench::ChildRun;
using bench::runChild;

// People per frame of a person matte: its separate blobs of at least 0.03% of the frame.
double peoplePerFrame(const fs::path& folder, const quillet::Json& result) {
  const std::int64_t frames = result.at("frames").get<std::int64_t>();
  const int width = result.at("width").get<int>(), height = result.at("height").get<int>();
  const quillet::ZlibCompression compression;
  const quillet::LibuuidSource uuids;
  const quillet::MatteChunks store(
      folder, width, height, result.at("chunkFrames").get<std::int64_t>(), compression, uuids);
  const double smallest = 0.0003 * width * height;
  double people = 0;
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    std::vector<std::uint8_t> plane = store.read(frame, frames);
    const cv::Mat alpha(height, width, CV_8U, plane.data());
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(alpha >= 128, labels, stats, centroids);
    for (int c = 1; c < count; ++c) people += stats.at<int>(c, cv::CC_STAT_AREA) >= smallest;
  }
  return people / static_cast<double>(frames);
}

// One matte request; prints and returns frames per second of the job's own "seconds".
double matte(const fs::path& exe, const std::string& clip, quillet::Json request,
             const std::string& label, double decodeFps) {
  // A folder of its own: two runs at once (two builds measured apart) would write into each
  // other's mattes and fail on a chunk the other removed.
  std::string pattern = (fs::temp_directory_path() / ("quillet-bench-matte-" + label + "-XXXXXX"));
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(label + ": no temporary folder");
  const fs::path folder = fs::path(pattern) / "matte";
  request["id"] = label;
  request["op"] = "matte";
  request["source"] = clip;
  request["out"] = folder.string();
  const ChildRun run = runChild({exe.string()}, request.dump() + "\n");
  const quillet::Json reply = bench::finalAnswer(run.output);
  if (!reply.value("ok", false)) {
    fs::remove_all(folder.parent_path());
    throw std::runtime_error(label + ": " + reply.dump());
  }
  const quillet::Json& result = reply.at("result");
  const double seconds = result.at("seconds").get<double>();
  const double frames = result.at("framesWorked").get<double>();
  const double fps = frames / seconds;
  std::printf(
      "matte %-8s %4.0f frames %7.2f s  %7.2f fps  (%.2fx real time, %.3f of decode-only)  "
      "process %.2f s, CPU %.1f ms/frame, peak RSS %.0f MB\n",
      label.c_str(), frames, seconds, fps, fps / result.at("fps").get<double>(), fps / decodeFps,
      run.seconds, 1000 * run.cpuSeconds / frames, run.peakMegabytes);
  if (request.at("kind") == "person") {
    std::printf("matte %-8s %.2f people per frame\n", label.c_str(),
                peoplePerFrame(folder, result));
  }
  fs::remove_all(folder.parent_path());
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string clip =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/video/walk1080.mp4";
  const double subjectSeconds = argc > 2 ? std::stod(argv[2]) : 2.0;
  if (!fs::exists(clip)) {
    std::printf("no clip %s; run scripts/fixtures\n", clip.c_str());
    return 1;
  }
  const fs::path exe = bench::executable();
  try {
    // Baseline: decode only, 2 threads, as a player would.
    const ChildRun decode = runChild(
        {"ffmpeg", "-nostdin", "-hide_banner", "-threads", "2", "-i", clip, "-f", "null", "-"}, "");
    const ChildRun probe =
        runChild({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", clip},
                 "");
    const double clipFrames = std::stod(probe.output);
    const double decodeFps = clipFrames / decode.seconds;
    std::printf(
        "ffmpeg decode-only   %4.0f frames %7.2f s  %7.2f fps  CPU %.1f ms/frame, peak RSS %.0f "
        "MB\n",
        clipFrames, decode.seconds, decodeFps, 1000 * decode.cpuSeconds / clipFrames,
        decode.peakMegabytes);

    if (argc > 3) matte(argv[3], clip, {{"kind", "person"}}, "other", decodeFps);
    const double person = matte(exe, clip, {{"kind", "person"}}, "person", decodeFps);
    // The man on the left of the street clip, tapped in its first frame.
    const double subject =
        matte(exe, clip,
              {{"kind", "subject"}, {"point", {0.349, 0.46}}, {"at", 0}, {"end", subjectSeconds}},
              "subject", decodeFps);
    std::printf("targets: person >= 30 fps (%s), subject >= 2 fps (%s), peak < 1536 MB\n",
                person >= 30 ? "met" : "missed", subject >= 2 ? "met" : "missed");
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
