// The pipes a host may hand over: a standard input set to O_NONBLOCK, which the process must wait
// on like any other, and a standard output that the host closes while the process still has
// something to say, after which the process must end by itself with its own exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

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
