/*
 * Tasks run one at a time on a worker thread that starts in the constructor and sleeps on the
 * condition variable while the list is empty. The destructor only raises the flag, and the worker
 * leaves its loop once the list is empty as well.
 */
#include "server/job_queue.h"

#include <pthread.h>

#include <future>

namespace quillet {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { work(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::drain() {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  submit([&done] { done.set_value(); });
  finished.wait();
}

void SerialQueue::work() {
  ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so a task may itself submit another.
    task();
  }
}

}  // namespace quillet
