// Runs code that must not wait on a named pipe standing where it expects a file (a reader that
// opens a pipe for reading waits until someone writes). Should the code still be busy after a
// generous limit, the pipe is opened for writing and closed again, so a reader stuck on it sees an
// end of file and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

namespace quillet::fakes {

template <typename Work>
auto withoutWaitingOn(const std::filesystem::path& pipe, Work work) {
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the named pipe " << pipe;
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return running.get();
}

}  // namespace quillet::fakes
