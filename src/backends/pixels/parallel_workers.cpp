#include "backends/pixels/parallel_workers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <set>
#include <thread>

#include "base/settings.h"

namespace quillet {
namespace {

// A little work for each stripe, and the threads that took one. The loop's body and what it
// writes live for the whole process, not on the caller's stack: the workers' last touches of them
// are ordered only by OpenCV's threading library, which a thread checker cannot see, and the
// stack is soon reused.
class WarmUp : public cv::ParallelLoopBody {
 public:
  void operator()(const cv::Range& range) const override {
    double sum = 0;
    for (int i = range.start; i < range.end; ++i) {
      for (int step = 0; step < 20000; ++step) sum += step;
    }
    if (sum < 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }

  std::size_t threadsSeen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> threads_;
};

WarmUp warmUp;

}  // namespace

void startParallelWorkers() {
  try {
    // As many threads as inference and decoding use: the library's own default is every core,
    // whatever the host asked for.
    const int threads = processSettings().threads;
    cv::setNumThreads(threads);
    // The pool starts its workers one by one as work comes; on a busy machine one loop could end
    // before all of them were up, and the rest would be started by some job's loop, under the
    // host's cap, where a worker that cannot be set up ends the process. So the loop is run again
    // until every worker has taken part (or a few hundred times, about a second at most).
    const std::size_t wanted = static_cast<std::size_t>(std::max(1, cv::getNumThreads()));
    for (int round = 0; round < 256 && warmUp.threadsSeen() < wanted; ++round) {
      cv::parallel_for_(cv::Range(0, 16 * static_cast<int>(wanted)), warmUp);
    }
  } catch (const std::exception&) {
    // No threads to be had even now: the jobs meet that with their own messages.
  }
}

}  // namespace quillet
