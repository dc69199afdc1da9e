// The whole "landmarks" job through the real executable: seconds for each kind ("faces", "hands",
// "pose") at 5 samples per second over a 10 s 1080p30 clip of people in a street, next to
// ffmpeg's decode-only time of the same clip in the same run, and the milliseconds per sampled
// frame beyond decoding: (job - decode) / samples. The job decodes every frame of the range, so
// decoding is its floor; what is left is detection (and, for faces, salient regions on frames
// without a face). Job time is the process's wall time from start to exit: models are loaded by
// the job, so their loading counts; a one-sample run of each kind is timed as well, to tell
// loading apart from what each further sample costs. A group clip of 18 faces each 3% of the
// frame's width, made with ffmpeg at run time, shows whether the faces job still finds them.
//
// Usage: bench_landmarks_job [CLIP]
//        bench_landmarks_job --baseline OTHER_EXECUTABLE [CLIP [KIND]]
//   CLIP defaults to build-fixtures/video/walk1080.mp4 (scripts/fixtures makes it). With
//   --baseline, only KIND (default "faces") is timed, on CLIP (and for faces the group clip), by
//   this build's executable and by OTHER_EXECUTABLE (an earlier build) alternately, three rounds,
//   with the range of each.
// Targets per sampled frame on the 2-core machine: faces <= 120 ms while still finding faces of
// 3% of the frame's width, hands <= 80 ms, pose <= 120 ms. The processor time of each process
// (all threads) is printed too, with the same subtraction: on a machine busy with other work the
// wall-clock figures grow, while processor time per sample barely does.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "child_run.h"

namespace {

namespace fs = std::filesystem;

using bench::ChildRun;
using bench::runChild;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct KindResult {
  double msPerSample = 0;
  double samples = 0;
  double detections = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  double cpuMsPerSample = 0;
  double smallestFace = 0;  // width of the narrowest face found, as a fraction of the frame's
};

KindResult landmarks(const fs::path& exe, const std::string& clip, const std::string& kind,
                     const ChildRun& decode, const std::string& label, double end = -1) {
  const fs::path out = fs::temp_directory_path() / ("quillet-bench-landmarks-" + kind + ".json");
  fs::remove(out);
  quillet::Json request = {{"id", kind},     {"op", "landmarks"},   {"kind", kind},
                           {"source", clip}, {"out", out.string()}, {"sampleFps", 5}};
  if (end > 0) request["end"] = end;
  const ChildRun run = runChild({exe.string()}, request.dump() + "\n");
  const quillet::Json reply = bench::finalAnswer(run.output);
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
  result.cpuMsPerSample = 1000 * (run.cpuSeconds - decode.cpuSeconds) / samples;
  result.samples = samples;
  result.seconds = run.seconds;
  result.cpuSeconds = run.cpuSeconds;
  result.detections = static_cast<double>(detections);
  std::printf(
      "%-12s %3.0f samples  job %6.2f s  beyond decode %6.1f ms/sample  |  CPU job %6.2f s, "
      "beyond decode %6.1f ms/sample  |  peak RSS %4.0f MB  |  %zu found on %zu samples",
      label.c_str(), samples, run.seconds, result.msPerSample, run.cpuSeconds,
      result.cpuMsPerSample, run.peakMegabytes, detections, framesWithAny);
  if (kind == "faces") {
    std::printf(", narrowest face %.4f of the width, salient regions on %zu samples",
                detections ? result.smallestFace : 0.0, salient);
  }
  std::printf("\n");
  fs::remove(out);
  return result;
}

ChildRun decodeOnly(const std::string& clip) {
  return runChild(
      {"ffmpeg", "-nostdin", "-hide_banner", "-threads", "2", "-i", clip, "-f", "null", "-"}, "");
}

// The smallest faces looked for: 18 copies of the astronaut, each face 3% of the width of a
// 1080p30 frame (her face is about 94 pixels wide in the 512-pixel photo), 2 seconds long.
fs::path groupClip() {
  const fs::path group = fs::temp_directory_path() / "quillet-bench-landmarks-group.mp4";
  const std::string photo =
      std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/photos/astronaut.png";
  const int side = static_cast<int>(std::lround(512 * 0.03 * 1920 / 94));
  runChild({"ffmpeg",
            "-nostdin",
            "-y",
            "-loglevel",
            "error",
            "-loop",
            "1",
            "-i",
            photo,
            "-filter_complex",
            "[0]scale=" + std::to_string(side) + ":" + std::to_string(side) +
                ",split=6[a][b][c][d][e][f];[a][b][c][d][e][f]hstack=6,split=3[r][s][t];"
                "[r][s][t]vstack=3,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:gray",
            "-t",
            "2",
            "-r",
            "30",
            "-pix_fmt",
            "yuv420p",
            "-c:v",
            "libx264",
            group.string()},
           "");
  return group;
}

// One kind, this build's executable against `baseline` (an earlier build, beside its own
// models), on the street clip (and for faces the group clip), alternately for `rounds` rounds so
// that both meet the same load of a shared machine; prints every run and the range of each:
// milliseconds per sample beyond decoding, and per further sample (beyond decoding and a one-sample
// run, which holds the process start and model loading), wall and processor time.
int compareKind(const fs::path& exe, const fs::path& baseline, const std::string& clip,
                const std::string& kind, int rounds) {
  struct Clip {
    std::string clip, label;
  };
  std::vector<Clip> clips = {{clip, "street"}};
  const fs::path group = kind == "faces" ? groupClip() : fs::path();
  if (!group.empty()) clips.push_back({group.string(), "group x18"});
  struct Figures {
    double wall, cpu, furtherWall, furtherCpu, found;
  };
  std::map<std::string, std::vector<Figures>> results;
  const ChildRun none{};
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : clips) {
      const ChildRun decode = decodeOnly(c.clip);
      for (const auto& [which, program] :
           {std::pair{"before", baseline}, std::pair{"after", exe}}) {
        const std::string label = std::string(which) + " " + c.label;
        const KindResult whole = landmarks(program, c.clip, kind, decode, label);
        const KindResult one = landmarks(program, c.clip, kind, none, label + " 1", 0.2);
        const double further = std::max(1.0, whole.samples - 1);
        results[label].push_back(
            {whole.msPerSample, whole.cpuMsPerSample,
             1000 * (whole.seconds - decode.seconds - one.seconds) / further,
             1000 * (whole.cpuSeconds - decode.cpuSeconds - one.cpuSeconds) / further,
             whole.detections / std::max(1.0, whole.samples)});
      }
    }
  }
  if (!group.empty()) fs::remove(group);
  std::printf("ms per sample beyond decoding, over %d rounds (range):\n", rounds);
  for (const auto& [label, runs] : results) {
    const auto range = [&](double Figures::*field) {
      double low = INFINITY, high = -INFINITY;
      for (const Figures& f : runs) {
        low = std::min(low, f.*field);
        high = std::max(high, f.*field);
      }
      return std::pair{low, high};
    };
    const auto [wallLow, wallHigh] = range(&Figures::wall);
    const auto [cpuLow, cpuHigh] = range(&Figures::cpu);
    const auto [fwLow, fwHigh] = range(&Figures::furtherWall);
    const auto [fcLow, fcHigh] = range(&Figures::furtherCpu);
    const auto [foundLow, foundHigh] = range(&Figures::found);
    std::printf(
        "  %-16s wall %6.1f-%6.1f  CPU %6.1f-%6.1f  |  further samples: wall %6.1f-%6.1f  CPU "
        "%6.1f-%6.1f  |  %s per sample %.2f-%.2f\n",
        label.c_str(), wallLow, wallHigh, cpuLow, cpuHigh, fwLow, fwHigh, fcLow, fcHigh,
        kind.c_str(), foundLow, foundHigh);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) {
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  if (argc > 2 && std::string(argv[1]) == "--baseline") {
    const std::string clip =
        argc > 3 ? argv[3] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/video/walk1080.mp4";
    try {
      return compareKind(bench::executable(), argv[2], clip, argc > 4 ? argv[4] : "faces", 3);
    } catch (const std::exception& error) {
      std::printf("failed: %s\n", error.what());
      return 1;
    }
  }
  const std::string clip =
      argc > 1 ? argv[1] : std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/video/walk1080.mp4";
  if (!fs::exists(clip)) {
    std::printf("no clip %s; run scripts/fixtures\n", clip.c_str());
    return 1;
  }
  const fs::path exe = bench::executable();
  try {
    const ChildRun decode = decodeOnly(clip);
    std::printf("ffmpeg decode-only  %6.2f s  CPU %6.2f s  (%s)\n", decode.seconds,
                decode.cpuSeconds, clip.c_str());
    const KindResult faces = landmarks(exe, clip, "faces", decode, "faces");
    const KindResult hands = landmarks(exe, clip, "hands", decode, "hands");
    const KindResult pose = landmarks(exe, clip, "pose", decode, "pose");
    // The same job over its first 0.2 s (one sample) holds the process start and model loading;
    // taking it away as well leaves what each further sample costs.
    const ChildRun none{};
    for (const KindResult* whole : {&faces, &hands, &pose}) {
      const std::string kind = whole == &faces ? "faces" : whole == &hands ? "hands" : "pose";
      const KindResult one = landmarks(exe, clip, kind, none, kind + " 1 sample", 0.2);
      std::printf(
          "%-12s further samples: %6.1f ms each beyond decode and loading, CPU %6.1f ms\n",
          kind.c_str(),
          1000 * (whole->seconds - decode.seconds - one.seconds) / (whole->samples - 1),
          1000 * (whole->cpuSeconds - decode.cpuSeconds - one.cpuSeconds) / (whole->samples - 1));
    }

    const fs::path group = groupClip();
    const ChildRun groupDecode = decodeOnly(group.string());
    std::printf("ffmpeg decode-only  %6.2f s  CPU %6.2f s  (18 faces of 3%% width, 2 s)\n",
                groupDecode.seconds, groupDecode.cpuSeconds);
    const KindResult small = landmarks(exe, group.string(), "faces", groupDecode, "faces 3% x18");
    fs::remove(group);
    const double smallFound = small.detections / std::max(1.0, small.samples);
    std::printf(
        "targets per sample: faces <= 120 ms (street %s, group %s) finding faces of 3%% width "
        "(%.1f of 18 per sample), hands <= 80 ms (%s), pose <= 120 ms (%s)\n",
        faces.msPerSample <= 120 ? "met" : "missed", small.msPerSample <= 120 ? "met" : "missed",
        smallFound, hands.msPerSample <= 80 ? "met" : "missed",
        pose.msPerSample <= 120 ? "met" : "missed");
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
