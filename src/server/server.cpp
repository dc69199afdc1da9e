/*
 * Two threads meet here. The reading thread takes lines in serve and receive, answers the quick
 * ops itself and queues the jobs; the queue's worker executes them in run. Both write through
 * send, whose lock keeps lines whole, and share the set of cancelled ids under that same lock. The
 * first write that finds the output closed sets a flag and puts a byte into a pipe, which wakes
 * the reader and makes each later cancel check answer true.
 */
#include "server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <optional>
#include <system_error>

#include "base/vision_helper_error.h"

namespace quillet {

namespace {

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

Json failure(const std::string& id, const std::string& error) {
  return Json{{"id", id}, {"ok", false}, {"error", error}};
}

}  // namespace

void writeToStandardOutput(const std::string& line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      // Reached when write returns 0 or fails with any other error, such as EPIPE.
      throw OutputClosed();
    }
  }
}

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

Server::Server(JobTable jobs, WriteLine write, Clock clock)
    : jobTable_(std::move(jobs)), write_(std::move(write)), clock_(std::move(clock)) {
  // Non-blocking, so the wake-up write in send can never hang. If no pipe can be made, both ends
  // stay -1 and the reader waits on standard input alone.
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
}

Server::~Server() {
  jobs_.drain();  // the jobs may still write to stop_
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

int Server::run() {
  // Writing to a pipe that the host closed must fail with EPIPE instead of killing the process,
  // so that the server ends in its own way.
  std::signal(SIGPIPE, SIG_IGN);
  LineReader lines(fileSource(STDIN_FILENO, stop_[0]));
  serve(lines);
  return outputClosed_ ? EXIT_OUTPUT_CLOSED : 0;
}

void Server::serve(LineReader& lines) {
  while (!outputClosed_) {
    const std::optional<std::string> line = lines.next();
    if (!line) break;
    if (!line->empty()) receive(*line);
  }
  drain();
}

void Server::drain() { jobs_.drain(); }

void Server::receive(const std::string& line) {
  std::optional<Request> decoded = decodeRequest(line);
  if (!decoded) {
    send(Json{{"ok", false}, {"error", "Unreadable request."}});
    return;
  }
  Request& request = *decoded;
  if (request.op == "hello") {
    send(Json{{"id", request.id}, {"ok", true}, {"result", Json{{"version", 1}}}});
  } else if (request.op == "cancel") {
    if (request.target) {
      std::lock_guard<std::mutex> guard(lock_);
      // Marked on the reading thread, so the mark reaches a job that is still queued as well as
      // the running one. The op is answered with ok whether or not a job has that id.
      cancelled_.insert(*request.target);
    }
    send(Json{{"id", request.id}, {"ok", true}, {"result", Json::object()}});
  } else if (request.op == "matte" || request.op == "landmarks" || request.op == "still") {
    // The task owns its request, because the decoded one ends with this call while the job may
    // start much later.
    jobs_.submit([this, request = std::move(request)] { run(request); });
  } else {
    send(failure(request.id, "Unknown op " + request.op + "."));
  }
}

void Server::send(const Json& object) {
  // Tested before the lock is taken, so a line that was already past this point can still reach
  // write_ after the output closed.
  if (outputClosed_) return;
  std::string line;
  try {
    line = compactJson(object);
  } catch (...) {
    return;
  }
  try {
    std::lock_guard<std::mutex> guard(lock_);
    write_(line);
  } catch (const OutputClosed&) {
    // Set before the byte is written, so the reader, once woken, finds the flag already true and
    // leaves its loop.
    outputClosed_ = true;
    if (stop_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t ignored = ::write(stop_[1], &byte, 1);
    }
  }
}

bool Server::isCancelled(const std::string& id) {
  if (outputClosed_) return true;  // nobody is left to take the result
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_.contains(id);
}

void Server::run(const Request& request) {
  std::optional<std::chrono::steady_clock::time_point> lastSent;  // none yet: the distant past
  const ProgressFn progress = [&](std::int64_t done, std::int64_t total) {
    const auto now = clock_();
    // The first report and the one with done equal to total always pass; others need 250 ms since
    // the last one sent. Reports at 0, 100, 260 and 300 ms with the work finishing at 300 go out
    // at 0, 260 and 300.
    if (lastSent && now - *lastSent < PROGRESS_INTERVAL && done != total) return;
    lastSent = now;
    send(Json{{"id", request.id}, {"progress", Json{{"done", done}, {"total", total}}}});
  };
  const CancelCheck cancelled = [&] { return isCancelled(request.id); };

  std::optional<Json> answer;
  try {
    // A job cancelled while it waited in the queue is answered here without ever starting.
    if (cancelled()) throw VisionHelperError("Cancelled.");
    const std::string op =
        request.op == "matte" || request.op == "still" ? request.op : std::string("landmarks");
    auto job = jobTable_.find(op);
    if (job == jobTable_.end() || !job->second) {
      throw VisionHelperError("This op is not available.");
    }
    Json result = job->second(request, cancelled, progress);
    answer = Json{{"id", request.id}, {"ok", true}, {"result", std::move(result)}};
  } catch (const VisionHelperError& error) {
    answer = failure(request.id, error.description());
  } catch (const std::bad_alloc&) {
    answer = failure(request.id, "There is not enough memory.");
  } catch (const std::system_error& error) {
    // So std::thread reports a thread it could not start: no room for its stack.
    const bool noRoom = error.code() == std::errc::resource_unavailable_try_again;
    answer = failure(request.id, noRoom ? "There is not enough memory." : "The job failed.");
  } catch (...) {
    // The back ends turn their libraries' failures into sentences of their own. Anything else
    // carries text meant for a developer (source paths, codes, several lines), not for the host.
    answer = failure(request.id, "The job failed.");
  }
  send(*answer);

  // Locked only after send has returned, since send takes the same non-recursive mutex. Dropping
  // the mark lets a later request reuse the id without being cancelled at once.
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_.erase(request.id);
}

}  // namespace quillet
