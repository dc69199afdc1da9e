// Server: reads request lines, answers "hello", "cancel", unreadable lines and unknown ops at
// once, and runs "matte", "landmarks" and "still" one at a time on its serial job queue. It owns
// the only shared state, the set of cancelled ids, and the only lock, which guards that set and
// each written line.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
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

// Thrown by a write operation when its output is gone for good (the host closed its end of the
// pipe). The server then stops: see Server::run.
class OutputClosed : public std::runtime_error {
 public:
  OutputClosed() : std::runtime_error("The output is closed.") {}
};

// The exit status when the output closed before the work was done.
constexpr int EXIT_OUTPUT_CLOSED = 1;

// Writes the line and a line feed to file descriptor 1 with write(2), nothing buffered, retrying
// partial and interrupted writes and waiting while a non-blocking pipe is full. Throws
// OutputClosed when the output is gone for good.
void writeToStandardOutput(const std::string& line);

std::chrono::steady_clock::time_point steadyNow();

class Server {
 public:
  explicit Server(JobTable jobs, WriteLine write = writeToStandardOutput, Clock clock = steadyNow);
  // Lets every queued job finish first.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The read loop over standard input. Returns the exit status: 0 once input has ended and every
  // queued job has answered; EXIT_OUTPUT_CLOSED as soon as the output is gone (below).
  int run();
  // The same loop over any line source; returns after the drain.
  //
  // Once a write finds the output closed, nothing can be answered any more, so the server winds
  // down without waiting for the host: it reads no further line, the running job is told it is
  // cancelled (it stops at its next check and leaves its output as a cancelled job does), queued
  // jobs are refused without running, and the loop returns.
  void serve(LineReader& lines);

  // Handles one non-empty input line.
  void receive(const std::string& line);
  // Serialises one output object and writes it as one line under the lock. Never fails: an
  // object that cannot be serialised is dropped, and so is everything once the output closed.
  void send(const Json& object);
  // Returns once every job queued so far has finished and answered.
  void drain();

  bool outputClosed() const { return outputClosed_; }

 private:
  // The job runner; runs on the job queue's worker only.
  void run(const Request& request);
  bool isCancelled(const std::string& id);

  JobTable jobTable_;
  WriteLine write_;
  Clock clock_;
  std::mutex lock_;  // guards cancelled_ and each call of write_; never held while a job works
  std::set<std::string> cancelled_;
  std::atomic<bool> outputClosed_{false};
  // A pipe whose read end ends the wait for standard input once the output closed, whichever
  // thread found it closed.
  int stop_[2] = {-1, -1};
  // Last member: its destructor runs the remaining jobs while everything above still exists.
  SerialQueue jobs_{"quillet.vision.jobs"};
};

}  // namespace quillet
