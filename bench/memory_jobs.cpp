// Memory from job to job in one long-lived process: 50 mixed jobs (person and subject mattes,
// faces, hands and pose landmarks, stills) sent one after another to the real executable, each
// writing to a folder of its own so none is answered from a cache. Prints the resident memory
// after every job, after job 5 and after job 50 (growth at most 5%), and the peak resident memory
// during each kind of job (the kernel's high-water mark, reset before every job).
//
// Usage: bench_memory_jobs [JOBS]   (default 50; fixtures from scripts/fixtures)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/fakes/process.h"
#include "base/json.h"
#include "child_run.h"

namespace {

namespace fs = std::filesystem;
using quillet::Json;

// A field of /proc/PID/status in megabytes ("VmRSS", "VmHWM").
double statusMegabytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw std::runtime_error("no " + field + " for the process");
}

// Makes the kernel's high-water mark start again from the present resident memory.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Sends one job and waits for its final answer; throws when it fails.
void runJob(quillet::fakes::ChildProcess& child, const Json& request, const std::string& label) {
  if (!child.writeLine(request.dump())) throw std::runtime_error("the process stopped");
  Json answer;
  while (!answer.contains("ok")) {
    const auto line = child.readLine(std::chrono::minutes(5));
    if (!line) throw std::runtime_error("no answer to " + label);
    answer = Json::parse(*line, nullptr, false);
  }
  if (!answer.value("ok", false)) throw std::runtime_error(label + " failed: " + answer.dump());
}

struct Kind {
  std::string label;
  Json request;  // without id and out
};

std::vector<Kind> kinds(const std::string& fixtures) {
  const std::string video = fixtures + "/video/";
  const std::string photos = fixtures + "/photos/";
  // The heaviest kinds come first: by job 5 every network but the person and hand ones (a few MB)
  // is loaded.
  return {
      {"still text", {{"op", "still"}, {"source", photos + "imageTextN.png"}}},
      {"matte subject",
       {{"op", "matte"},
        {"kind", "subject"},
        {"source", video + "walk1080.mp4"},
        {"point", {0.349, 0.46}},
        {"at", 0},
        {"end", 0.3}}},
      {"landmarks faces",
       {{"op", "landmarks"},
        {"kind", "faces"},
        {"source", video + "walk1080.mp4"},
        {"end", 2},
        {"sampleFps", 5}}},
      {"landmarks pose",
       {{"op", "landmarks"},
        {"kind", "pose"},
        {"source", video + "walk1080.mp4"},
        {"end", 2},
        {"sampleFps", 5}}},
      {"still", {{"op", "still"}, {"source", photos + "astronaut.png"}}},
      {"matte person",
       {{"op", "matte"}, {"kind", "person"}, {"source", video + "walk1080.mp4"}, {"end", 2}}},
      {"landmarks hands",
       {{"op", "landmarks"},
        {"kind", "hands"},
        {"source", video + "balle-jbart.mp4"},
        {"start", 3.5},
        {"end", 4.5},
        {"sampleFps", 5}}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::stoi(argv[1]) : 50;
  const std::string fixtures = std::string(QUILLET_SOURCE_DIR) + "/build-fixtures";
  const fs::path exe = bench::executable();
  const fs::path work = fs::temp_directory_path() / "quillet-bench-memory";
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    const std::vector<Kind> mix = kinds(fixtures);
    quillet::fakes::ChildProcess child(exe.string());
    const pid_t pid = child.pid();
    std::map<std::string, double> peaks;
    std::vector<double> resident;
    std::printf("resident MB after each job:");
    for (int n = 1; n <= jobs; ++n) {
      const Kind& kind = mix[static_cast<std::size_t>(n - 1) % mix.size()];
      Json request = kind.request;
      request["id"] = std::to_string(n);
      request["out"] =
          (work / ("job-" + std::to_string(n) + (request["op"] == "landmarks" ? ".json" : "")))
              .string();
      resetPeak(pid);
      runJob(child, request, kind.label);
      peaks[kind.label] = std::max(peaks[kind.label], statusMegabytes(pid, "VmHWM"));
      resident.push_back(statusMegabytes(pid, "VmRSS"));
      std::printf(" %.0f", resident.back());
      std::fflush(stdout);
      fs::remove_all(request["out"].get<std::string>());
    }
    std::printf("\n");
    child.closeInput();
    child.finish();
    if (resident.size() >= 5) {
      const double after5 = resident[4], afterAll = resident.back();
      std::printf(
          "resident after job 5: %.0f MB, after job %d: %.0f MB, growth %+.1f%% (at most 5%%: "
          "%s)\n",
          after5, jobs, afterAll, 100 * (afterAll / after5 - 1),
          afterAll <= 1.05 * after5 ? "met" : "missed");
    }
    std::printf(
        "peak resident MB of each kind of job: in the long process, and alone in a new one\n");
    for (const Kind& kind : mix) {
      quillet::fakes::ChildProcess fresh(exe.string());
      Json request = kind.request;
      request["id"] = "alone";
      request["out"] = (work / (request["op"] == "landmarks" ? "alone.json" : "alone")).string();
      runJob(fresh, request, kind.label);
      const double alone = statusMegabytes(fresh.pid(), "VmHWM");
      fresh.closeInput();
      fresh.finish();
      fs::remove_all(request["out"].get<std::string>());
      std::printf("  %-16s %6.0f %6.0f\n", kind.label.c_str(), peaks[kind.label], alone);
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
