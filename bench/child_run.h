// Running a whole program as a benchmark child: wall time, processor time of all its threads and
// its peak resident memory, from the kernel's own accounting (wait4). Shared by the job
// benchmarks, which time the real executable next to ffmpeg in the same run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace bench {

// The quillet-vision executable of this build tree (bin/ beside this program's bench/).
inline std::filesystem::path executable() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" /
         "quillet-vision";
}

struct ChildRun {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the child and its threads
  double peakMegabytes = 0;
  std::string output;
};

// Runs argv with standard input from `input` and standard output into a file; standard error is
// dropped. Throws when the program cannot start or does not exit with status 0.
inline ChildRun runChild(std::vector<std::string> argv, const std::string& input) {
  namespace fs = std::filesystem;
  const std::string unique = std::to_string(getpid());
  const fs::path in = fs::temp_directory_path() / ("quillet-bench-in-" + unique + ".jsonl");
  const fs::path out = fs::temp_directory_path() / ("quillet-bench-out-" + unique + ".jsonl");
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
  fs::remove(in);
  fs::remove(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + run.output);
  }
  return run;
}

// The final answer ("ok" true or false) among the reply lines a run of the executable printed;
// a null value when there is none.
inline quillet::Json finalAnswer(const std::string& output) {
  quillet::Json reply;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    quillet::Json value = quillet::Json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("ok")) reply = value;
  }
  return reply;
}

}  // namespace bench
