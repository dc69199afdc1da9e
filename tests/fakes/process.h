// ChildProcess: runs an executable with pipes on its standard input, output and error, for tests
// that drive the real quillet-vision. Writing and reading never deadlock: while a write waits,
// whatever the child prints is collected. Every wait has a time limit so a hung child fails the
// test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillet::fakes {

// How the child is started, beyond its arguments.
struct ChildOptions {
  // Variables ("NAME=value") set on top of the test's own environment.
  std::vector<std::string> environment;
  // The child's standard input is a pipe set to O_NONBLOCK, as some hosts hand it over.
  bool nonBlockingInput = false;
  // Standard descriptors (0 to 2) the child starts with closed instead of on a pipe; the test's
  // end of such a pipe sees end of output, or fails to write.
  std::vector<int> closedStreams = {};
};

class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{60000};

  explicit ChildProcess(const std::string& path, std::vector<std::string> arguments = {},
                        ChildOptions options = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail a write, not kill the test
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    // The flag belongs to the pipe end's open file description, which the child shares.
    if (options.nonBlockingInput) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const int childEnds[3] = {in[0], out[1], err[1]};
    for (int fd = 0; fd < 3; ++fd) {
      const auto& closed = options.closedStreams;
      if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
        ::posix_spawn_file_actions_addclose(&actions, fd);
      } else {
        ::posix_spawn_file_actions_adddup2(&actions, childEnds[fd], fd);
      }
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The added variables come first: a lookup takes the first entry of a name.
    std::vector<char*> envp;
    for (std::string& variable : options.environment) envp.push_back(variable.data());
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    envp.push_back(nullptr);
    // The test ignores SIGPIPE (above), and an ignored signal stays ignored across exec; the
    // child starts with the default, as under a host, so that it must deal with it itself.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int failed =
        ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + path);
    }
    ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  }

  ~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes the bytes as they are (add the "\n" yourself). False when the child stopped reading.
  bool write(std::string_view bytes, std::chrono::milliseconds limit = DEFAULT_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty() && stdin_ >= 0) {
      const ssize_t count = ::write(stdin_, bytes.data(), bytes.size());
      if (count > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!pump(deadline, true)) return false;
    }
    return bytes.empty();
  }

  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }

  // Ends the child's input.
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Closes the test's end of the child's standard output, as a host that goes away does; the
  // child's next write then fails.
  void closeOutput() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    outputEnded_ = true;
  }

  // The next line of standard output without its line feed; nullopt at end of output or when
  // the limit passes.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = DEFAULT_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t feed = output_.find('\n');
      if (feed != std::string::npos) {
        std::string line = output_.substr(0, feed);
        output_.erase(0, feed + 1);
        return line;
      }
      if (outputEnded_ || !pump(deadline, false)) return std::nullopt;
    }
  }

  // Every remaining line until the child closes its output.
  std::vector<std::string> readAllLines(std::chrono::milliseconds limit = DEFAULT_WAIT) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = readLine(limit)) lines.push_back(std::move(*line));
    return lines;
  }

  // Bytes left after the last line feed (only meaningful once output has ended).
  const std::string& unterminatedOutput() const { return output_; }

  // Closes the input, collects the rest of the output and waits for the child to end. Returns the
  // exit status, or -1 when it did not exit normally within the limit (then it is killed).
  int finish(std::chrono::milliseconds limit = DEFAULT_WAIT) {
    closeInput();
    return waitForExit(limit);
  }

  // Collects the rest of the output and waits for the child to end, leaving its input as it is.
  // Returns as finish() does.
  int waitForExit(std::chrono::milliseconds limit = DEFAULT_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(outputEnded_ && errorEnded_)) {
      if (!pump(deadline, false)) break;
    }
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return -1;
      }
      ::usleep(1000);
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  // How the child stands, for the message of a test whose answer did not come: its exit status,
  // the signal that ended it, or that it still runs after `limit`, whether its output is closed,
  // and what it wrote to standard error. Leaves its input as it is and kills nothing.
  std::string describe(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (!pump(
              std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
              false)) {
        ::usleep(1000);
      }
    }
    // What it wrote to standard error before it ended may still be in the pipe.
    while (status_ && !errorEnded_ && pump(deadline, false)) {
    }
    std::string text;
    if (!status_) {
      text = "is still running";
    } else if (WIFEXITED(*status_)) {
      text = "exited with status " + std::to_string(WEXITSTATUS(*status_));
    } else if (WIFSIGNALED(*status_)) {
      text = "was ended by signal " + std::to_string(WTERMSIG(*status_)) + " (" +
             ::strsignal(WTERMSIG(*status_)) + ")";
    } else {
      text = "ended with wait status " + std::to_string(*status_);
    }
    text += outputEnded_ ? ", its output closed" : ", its output open";
    text += "; standard error: " + (error_.empty() ? std::string("(nothing)") : error_);
    return text;
  }

  // The signal that ended the child, 0 when it exited by itself or has not ended.
  int endingSignal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

  // Sends a signal to the child (for tests that kill it mid-job).
  void signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }

  // Everything the child wrote to standard error so far.
  const std::string& errorOutput() const { return error_; }

  pid_t pid() const { return pid_; }

 private:
  // Waits for output (and, when `writing`, for room in the input pipe), collecting what arrives.
  // False when the deadline passed or nothing more can happen.
  bool pump(std::chrono::steady_clock::time_point deadline, bool writing) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t count = 0;
    if (!outputEnded_) fds[count++] = {stdout_, POLLIN, 0};
    if (!errorEnded_) fds[count++] = {stderr_, POLLIN, 0};
    if (writing && stdin_ >= 0) fds[count++] = {stdin_, POLLOUT, 0};
    if (count == 0) return false;
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdin_) {
        if (fds[i].revents & (POLLERR | POLLHUP)) return false;
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      const bool isOutput = fds[i].fd == stdout_;
      if (got > 0) {
        (isOutput ? output_ : error_).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (isOutput ? outputEnded_ : errorEnded_) = true;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string output_;
  std::string error_;
  bool outputEnded_ = false;
  bool errorEnded_ = false;
  std::optional<int> status_;
};

}  // namespace quillet::fakes
