// The pipes a host may hand over: a standard input set to O_NONBLOCK, which the process must wait
// on like any other, a standard output that the host closes while the process still has
// something to say, after which the process must end by itself with its own exit status, and
// standard streams that are closed from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"
#include "server/server.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::ChildOptions;
using fakes::ChildProcess;

TEST(HostStreams, ANonBlockingInputIsWaitedFor) {
  const auto hello = [](const std::string& id) {
    return Json{{"id", id}, {"ok", true}, {"result", {{"version", 1}}}};
  };
  ChildProcess child(QUILLET_EXE, {}, ChildOptions{.environment = {}, .nonBlockingInput = true});
  // A first answer shows the read loop running; the pipe is empty when it reads next, and again
  // in the middle of the second line.
  ASSERT_TRUE(child.writeLine(R"({"id":"first","op":"hello"})"));
  std::optional<std::string> line = child.readLine(60s);
  ASSERT_TRUE(line) << "no first answer; exit status " << child.finish();
  EXPECT_EQ(Json::parse(*line), hello("first"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.write(R"({"id":"late",)"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.write("\"op\":\"hello\"}\n"));
  line = child.readLine(20s);
  ASSERT_TRUE(line) << "no answer to the late line; exit status " << child.finish();
  EXPECT_EQ(Json::parse(*line), hello("late"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorOutput(), "");
}

TEST(HostStreams, AClosedOutputEndsTheProcessWithItsOwnStatus) {
  ChildProcess child(QUILLET_EXE);
  child.closeOutput();
  ASSERT_TRUE(child.writeLine(R"({"id":"a","op":"hello"})"));
  // The input stays open: nothing is left to answer, so the process must not wait for more.
  EXPECT_EQ(child.waitForExit(20s), EXIT_OUTPUT_CLOSED)
      << "ended by signal " << child.endingSignal();
  EXPECT_EQ(child.errorOutput(), "");
}

// A standard descriptor closed from the start stays the stream it was: a closed input ends at
// once like an empty one, and the process never takes the slot for a file or pipe of its own, so
// nothing meant for a closed output lands in a result file (or the request stream in a pipe).
TEST(HostStreams, AStreamClosedFromTheStartIsNoFileOfOurs) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  struct Case {
    const char* name;
    std::vector<int> closed;
    int status;
  };
  const Case cases[] = {
      {"input", {0}, 0},
      {"input and error", {0, 2}, 0},
      {"every stream", {0, 1, 2}, 0},
      {"output", {1}, EXIT_OUTPUT_CLOSED},
      {"output and error", {1, 2}, EXIT_OUTPUT_CLOSED},
      {"error", {2}, 0},
  };
  const auto has = [](const std::vector<int>& closed, int fd) {
    return std::find(closed.begin(), closed.end(), fd) != closed.end();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder work("closed-stream");
    const fs::path result = work.path() / "faces.json";
    // libgomp reports each thread it starts to standard error when told to.
    ChildProcess child(QUILLET_EXE, {},
                       ChildOptions{.environment = {"OMP_DISPLAY_AFFINITY=TRUE"},
                                    .nonBlockingInput = false,
                                    .closedStreams = c.closed});
    if (!has(c.closed, 0)) {
      // The job opens and writes its result file before its first progress line.
      ASSERT_TRUE(child.writeLine(Json{
          {"id", "faces"},
          {"op", "landmarks"},
          {"kind", "faces"},
          {"source", (FIXTURES / "video" / "marked30.mp4").string()},
          {"end", 0.5},
          {"out", result.string()}}.dump()));
    }
    std::optional<Json> answer;
    while (const std::optional<std::string> line = child.readLine(120s)) {
      const Json reply = Json::parse(*line, nullptr, false);
      EXPECT_TRUE(reply.is_object()) << *line;
      if (reply.is_object() && reply.contains("ok")) {
        answer = reply;
        break;
      }
    }
    if (!has(c.closed, 0) && !has(c.closed, 1)) {
      ASSERT_TRUE(answer) << "no answer; exit status " << child.finish();
      EXPECT_TRUE(answer->value("ok", false)) << answer->dump();
      child.closeInput();
    }
    // Else the process must end by itself, the input closed or open: a process that took a pipe
    // of its own for its input would not.
    EXPECT_EQ(child.waitForExit(has(c.closed, 0) ? 20s : 120s), c.status)
        << "ended by signal " << child.endingSignal();
    EXPECT_EQ(child.errorOutput(), "");
    // A closed output ends the job at its first progress line, before its result is complete.
    if (fs::exists(result) || answer) {
      const Json written = Json::parse(readBytes(result), nullptr, false);
      EXPECT_TRUE(written.is_object() && written.contains("frames") && !written.contains("ok"))
          << readBytes(result).substr(0, 200);
    }
  }
}

TEST(HostStreams, AClosedOutputStopsTheRunningJobAndRunsNoQueuedOne) {
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  TempFolder work("closed-output");
  const auto matte = [&](const std::string& id) {
    return Json{{"id", id},
                {"op", "matte"},
                {"kind", "person"},
                {"source", (FIXTURES / "video" / "marked30.mp4").string()},
                {"out", (work.path() / id).string()}};
  };
  Session session;
  session.send(matte("running"));
  session.send(matte("queued"));
  const std::optional<Json> first = session.nextLine(60s);
  ASSERT_TRUE(first && first->contains("progress")) << (first ? first->dump() : "no line");
  session.child().closeOutput();
  // The job's next progress line fails; the input stays open all along.
  EXPECT_EQ(session.child().waitForExit(60s), EXIT_OUTPUT_CLOSED)
      << "ended by signal " << session.child().endingSignal();
  EXPECT_EQ(session.child().errorOutput(), "");
  EXPECT_FALSE(fs::exists(work.path() / "running" / "manifest.json")) << "the job ran to its end";
  EXPECT_FALSE(fs::exists(work.path() / "queued")) << "the queued job ran";
}

}  // namespace
}  // namespace quillet::e2e
