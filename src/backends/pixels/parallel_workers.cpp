#include "backends/pixels/parallel_workers.h"

#include <atomic>
#include <exception>
#include <opencv2/core/utility.hpp>

namespace quillet {
namespace {

// A little work for each stripe. The loop's body and what it writes live for the whole process,
// not on the caller's stack: the workers' last touches of them are ordered only by OpenCV's
// threading library, which a thread checker cannot see, and the stack is soon reused.
class WarmUp : public cv::ParallelLoopBody {
 public:
  void operator()(const cv::Range& range) const override {
    for (int i = range.start; i < range.end; ++i) {
      double sum = 0;
      for (int step = 0; step < 20000; ++step) sum += step;
      if (sum > 0) stripes_.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  mutable std::atomic<int> stripes_{0};
};

const WarmUp warmUp;

}  // namespace

void startParallelWorkers() {
  // Enough stripes, each with enough work, that every worker is asked to join in.
  try {
    cv::parallel_for_(cv::Range(0, 4 * cv::getNumberOfCPUs()), warmUp);
  } catch (const std::exception&) {
    // No threads to be had even now: the jobs meet that with their own messages.
  }
}

}  // namespace quillet
