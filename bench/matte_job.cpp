// The whole "matte" job through the real executable: frames per second of kind "person" and kind
// "subject" on a 1080p30 H.264 clip of people walking, next to ffmpeg's decode-only rate on the
// same clip in the same run, and the peak resident memory of each child process.
//
// Usage: bench_matte_job [CLIP [SUBJECT_SECONDS]]
//   CLIP defaults to build-fixtures/video/walk1080.mp4 (scripts/fixtures makes it);
//   SUBJECT_SECONDS (default 2) limits the subject run, which takes about a second per frame.
// Targets on the 2-core machine: person >= 45 fps, subject >= 2 fps, peak memory < 1.5 GB. The
// processor time per frame (all threads) is printed too: on a machine busy with other work the
// wall-clock rates drop, while 2 cores / CPU per frame still bounds what an idle machine gives.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "child_run.h"

namespace {

namespace fs = std::filesystem;

using bench::ChildRun;
using bench::runChild;

// One matte request; prints and returns frames per second of the job's own "seconds".
double matte(const fs::path& exe, const std::string& clip, quillet::Json request,
             const std::string& label, double decodeFps) {
  const fs::path folder = fs::temp_directory_path() / ("quillet-bench-matte-" + label);
  fs::remove_all(folder);
  request["id"] = label;
  request["op"] = "matte";
  request["source"] = clip;
  request["out"] = folder.string();
  const ChildRun run = runChild({exe.string()}, request.dump() + "\n");
  const quillet::Json reply = bench::finalAnswer(run.output);
  if (!reply.value("ok", false)) throw std::runtime_error(label + ": " + reply.dump());
  const quillet::Json& result = reply.at("result");
  const double seconds = result.at("seconds").get<double>();
  const double frames = result.at("framesWorked").get<double>();
  const double fps = frames / seconds;
  std::printf(
      "matte %-8s %4.0f frames %7.2f s  %7.2f fps  (%.2fx real time, %.3f of decode-only)  "
      "process %.2f s, CPU %.1f ms/frame, peak RSS %.0f MB\n",
      label.c_str(), frames, seconds, fps, fps / result.at("fps").get<double>(), fps / decodeFps,
      run.seconds, 1000 * run.cpuSeconds / frames, run.peakMegabytes);
  fs::remove_all(folder);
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

    const double person = matte(exe, clip, {{"kind", "person"}}, "person", decodeFps);
    // The man on the left of the street clip, tapped in its first frame.
    const double subject =
        matte(exe, clip,
              {{"kind", "subject"}, {"point", {0.349, 0.46}}, {"at", 0}, {"end", subjectSeconds}},
              "subject", decodeFps);
    std::printf("targets: person >= 45 fps (%s), subject >= 2 fps (%s), peak < 1536 MB\n",
                person >= 45 ? "met" : "missed", subject >= 2 ? "met" : "missed");
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
