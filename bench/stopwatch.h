// Wall time and the processor time of all threads since construction, per run. On a busy machine
// the second still tells what the work costs (on an idle one, wall time is about processor time /
// 2 with both cores).
#pragma once

#include <chrono>
#include <ctime>
#include <utility>

namespace bench {

struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  // Milliseconds of wall time and of processor time per run.
  std::pair<double, double> perRun(double runs) const {
    return {
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count() /
            runs,
        static_cast<double>(std::clock() - cpu) * 1000.0 / CLOCKS_PER_SEC / runs};
  }
};

}  // namespace bench
