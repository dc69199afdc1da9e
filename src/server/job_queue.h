// SerialQueue: a first-in, first-out list of tasks run one at a time on one dedicated thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillet {

class SerialQueue {
 public:
  // `label` names the worker thread in diagnostics (cut to the system's limit of 15 bytes).
  explicit SerialQueue(std::string label);
  // Runs every task still queued, then stops the thread.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void submit(std::function<void()> task);
  // Returns once every task submitted before the call has run.
  void drain();

  const std::string& label() const { return label_; }

 private:
  void work();

  std::string label_;
  std::mutex mutex_;  // guards tasks_ and stopping_ only
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillet
