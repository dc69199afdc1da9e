// A clock that moves only when a test advances it. `clock()` gives the function the server's
// progress throttle reads; it may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace quillet::fakes {

class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const { return time_point(std::chrono::nanoseconds(nanos_.load())); }
  void advance(std::chrono::nanoseconds step) { nanos_ += step.count(); }

  std::function<time_point()> clock() {
    return [this] { return now(); };
  }

 private:
  // Starts far from zero so that nothing can mistake the start for "no time yet".
  std::atomic<std::int64_t> nanos_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace quillet::fakes
