// The whole "landmarks" job through the real executable: seconds for each kind ("faces", "hands",
// "pose") at 5 samples per second over a 10 s 1080p30 clip of people in a street, next to
// ffmpeg's decode-only time of the same clip in the same run, and the milliseconds per sampled
// frame beyond decoding: (job - decode) / samples. The job decodes every frame of the range, so
// decoding is its floor; what is left is detection (and, for faces, salient regions on frames
// without a face). Job time is the process's wall time from start to exit: models are loaded by
// the job, so their loading counts.
//
// Usage: bench_landmarks_job [CLIP]
//   CLIP defaults to build-fixtures/video/walk1080.mp4 (scripts/fixtures makes it).
// Targets per sampled frame on the 2-core machine: faces <= 120 ms while still finding faces of
// 3% of the frame's width, hands <= 80 ms, pose <= 120 ms. The processor time of each process
// (all threads) is printed too, with the same subtraction: on a machine busy with other work the
// wall-clock figures grow, while processor time per sample barely does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the child and its threads
  double peakMegabytes = 0;
  std::string output;
};

// Runs argv with standard input from `input` and standard output into a file; standard error is
// dropped. Wall time, processor time and peak resident set of the child (wait4).
ChildRun runChild(std::vector<std::string> argv, const std::string& input) {
  const fs::path in = fs::temp_directory_path() / "quillet-bench-landmarks-in.jsonl";
  const fs::path out = fs::temp_directory_path() / "quillet-bench-landmarks-out.jsonl";
  std::ofstream(in) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  std::ifstream result(out);
  std::ostringstream text;
  text << result.rdbuf();
  run.output = text.str();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + run.output);
  }
  return run;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct KindResult {
  double msPerSample = 0;
  double smallestFace = 0;  // width of the narrowest face found, as a fraction of the frame's
};

KindResult landmarks(const fs::path& exe, const std::string& clip, const std::string& kind,
                     const ChildRun& decode) {
  const fs::path out = fs::temp_directory_path() / ("quillet-bench-landmarks-" + kind + ".json");
  fs::remove(out);
  const quillet::Json request = {{"id", kind},     {"op", "landmarks"},   {"kind", kind},
                                 {"source", clip}, {"out", out.string()}, {"sampleFps", 5}};
  const ChildRun run = runChild({exe.string()}, request.dump() + "\n");
  quillet::Json reply;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    quillet::Json value = quillet::Json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("ok")) reply = value;
  }
  if (!reply.value("ok", false)) throw std::runtime_error(kind + ": " + reply.dump());
  const double samples = reply.at("result").at("frames").get<double>();

  const quillet::Json file = quillet::Json::parse(readText(out));
  std::size_t detections = 0, framesWithAny = 0, salient = 0;
  KindResult result;
  result.smallestFace = 1;
  for (const quillet::Json& record : file.at("frames")) {
    const quillet::Json& found = record.at(kind);
    detections += found.size();
    framesWithAny += found.empty() ? 0 : 1;
    if (record.contains("salient")) ++salient;
    if (kind == "faces") {
      for (const quillet::Json& face : found) {
        result.smallestFace = std::min(result.smallestFace, face.at("box")[2].get<double>());
      }
    }
  }
  result.msPerSample = 1000 * (run.seconds - decode.seconds) / samples;
  std::printf(
      "%-5s %3.0f samples  job %6.2f s  beyond decode %6.1f ms/sample  |  CPU job %6.2f s, "
      "beyond decode %6.1f ms/sample  |  peak RSS %4.0f MB  |  %zu found on %zu samples",
      kind.c_str(), samples, run.seconds, result.msPerSample, run.cpuSeconds,
      1000 * (run.cpuSeconds - decode.cpuSeconds) / samples, run.peakMegabytes, detections,
      framesWithAny);
  if (kind == "faces") {
    std::printf(", narrowest face %.4f of the width, salient regions on %zu samples",
                detections ? result.smallestFace : 0.0, salient);
  }
  std::printf("\n");
  fs::remove(out);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string clip =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/video/walk1080.mp4";
  if (!fs::exists(clip)) {
    std::printf("no clip %s; run scripts/fixtures\n", clip.c_str());
    return 1;
  }
  const fs::path exe =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "quillet-vision";
  try {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0)
      std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    const ChildRun decode = runChild(
        {"ffmpeg", "-nostdin", "-hide_banner", "-threads", "2", "-i", clip, "-f", "null", "-"}, "");
    std::printf("ffmpeg decode-only  %6.2f s  CPU %6.2f s\n", decode.seconds, decode.cpuSeconds);
    const KindResult faces = landmarks(exe, clip, "faces", decode);
    const KindResult hands = landmarks(exe, clip, "hands", decode);
    const KindResult pose = landmarks(exe, clip, "pose", decode);
    std::printf(
        "targets per sample: faces <= 120 ms with faces of 3%% width found (%s, %s), hands <= 80 "
        "ms (%s), pose <= 120 ms (%s)\n",
        faces.msPerSample <= 120 ? "met" : "missed",
        faces.smallestFace <= 0.03 ? "found" : "none that small found",
        hands.msPerSample <= 80 ? "met" : "missed", pose.msPerSample <= 120 ? "met" : "missed");
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
