// Frames per second of FrameReader over a 10 s 1080p30 H.264 clip, upright and rotated (turned
// into BGRA), next to FFmpeg's own decode-only rate measured in the same run:
//   ffmpeg -threads 2 -i CLIP -f null -
// Each figure is the best of a few rounds. Clips come from scripts/fixtures.
#include "frames/frame_reader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/system/process_memory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kVideo = std::string(QUILLET_SOURCE_DIR) + "/build-fixtures/video/";
constexpr int kRounds = 3;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Frames per second of the ffmpeg CLI decoding the clip, timed with its process.
double ffmpegRate(const std::string& clip, int frames) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "quiet", "-threads", "2",
                                   "-i",     clip,       "-f", "null",  "-"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames / elapsed : 0;
}

struct Run {
  int frames = 0;
  double rate = 0;
};

Run readerRate(quillet::MediaService& media, const std::string& clip) {
  auto start = Clock::now();
  quillet::FrameReader reader(media, clip, 0, std::nullopt);
  Run run;
  while (auto frame = reader.next()) ++run.frames;
  run.rate = run.frames / seconds(start);
  return run;
}

}  // namespace

int main() {
  quillet::keepFreedBuffersForReuse();  // as the executable does
  auto media = quillet::makeMediaService();
  struct Clip {
    const char* label;
    std::string file;
    double target;
  };
  std::vector<Clip> clips = {{"upright", "walk1080.mp4", 0.9},
                             {"rotated", "walk1080-rotate270.mp4", 0.6}};
  for (const Clip& clip : clips) {
    std::string path = kVideo + clip.file;
    if (!std::filesystem::exists(path)) {
      std::printf("%s: %s missing; run scripts/fixtures\n", clip.label, path.c_str());
      return 1;
    }
    double best = 0, bestBaseline = 0;
    int frames = 0;
    for (int round = 0; round < kRounds; ++round) {
      Run run = readerRate(*media, path);
      frames = run.frames;
      best = std::max(best, run.rate);
      bestBaseline = std::max(bestBaseline, ffmpegRate(path, run.frames));
    }
    double ratio = bestBaseline > 0 ? best / bestBaseline : 0;
    std::printf(
        "frame_reader %-8s %d frames 1080p: FrameReader %.1f fps, ffmpeg -threads 2 decode %.1f "
        "fps, ratio %.2f (target >= %.1f) %s\n",
        clip.label, frames, best, bestBaseline, ratio, clip.target,
        ratio >= clip.target ? "ok" : "BELOW TARGET");
  }
  return 0;
}
