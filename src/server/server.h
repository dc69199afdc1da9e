// Server: reads request lines, answers "hello", "cancel", unreadable lines and unknown ops at
// once, and runs "matte", "landmarks" and "still" one at a time on its serial job queue. It owns
// the only shared state, the set of cancelled ids, and the only lock, which guards that set and
// each written line.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/job.h"
#include "base/json.h"
#include "base/request.h"
#include "server/job_queue.h"
#include "server/line_reader.h"

namespace quillet {

// Puts one line (without terminator) on the output. Called under the server's lock, so it must
// not call back into the server.
using WriteLine = std::function<void(const std::string& line)>;

// Writes the line and a line feed to file descriptor 1 with write(2), nothing buffered, retrying
// partial and interrupted writes. If the output is gone for good, it ends the process.
void writeToStandardOutput(const std::string& line);

std::chrono::steady_clock::time_point steadyNow();

class Server {
 public:
  explicit Server(JobTable jobs, WriteLine write = writeToStandardOutput, Clock clock = steadyNow);
  // Lets every queued job finish first.
  ~Server() = default;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The read loop over standard input. Returns the exit status, 0, once input has ended and every
  // queued job has answered.
  int run();
  // The same loop over any line source; returns after the drain.
  void serve(LineReader& lines);

  // Handles one non-empty input line.
  void receive(const std::string& line);
  // Serialises one output object and writes it as one line under the lock. Never fails: an
  // object that cannot be serialised is dropped.
  void send(const Json& object);
  // Returns once every job queued so far has finished and answered.
  void drain();

 private:
  // The job runner; runs on the job queue's worker only.
  void run(const Request& request);
  bool isCancelled(const std::string& id);

  JobTable jobTable_;
  WriteLine write_;
  Clock clock_;
  std::mutex lock_;  // guards cancelled_ and each call of write_; never held while a job works
  std::set<std::string> cancelled_;
  // Last member: its destructor runs the remaining jobs while everything above still exists.
  SerialQueue jobs_{"quillet.vision.jobs"};
};

}  // namespace quillet
