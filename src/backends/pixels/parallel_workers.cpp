#include "backends/pixels/parallel_workers.h"

#include <atomic>
#include <exception>
#include <opencv2/core/utility.hpp>

namespace quillet {

void startParallelWorkers() {
  // Enough stripes, each with enough work, that every worker is asked to join in.
  const int stripes = 4 * cv::getNumberOfCPUs();
  std::atomic<int> done{0};
  try {
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        double sum = 0;
        for (int step = 0; step < 20000; ++step) sum += step;
        if (sum > 0) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  } catch (const std::exception&) {
    // No threads to be had even now: the jobs meet that with their own messages.
  }
}

}  // namespace quillet
