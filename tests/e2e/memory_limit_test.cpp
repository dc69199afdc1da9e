// A host may cap the process's address space (ulimit -v, prlimit, a service manager's limits). A
// job that needs more than the cap allows must be answered "There is not enough memory." and the
// process must go on serving: a job that fits under a cap, and the first job again once the cap
// is lifted.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/session.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::ChildOptions;
using fakes::ChildProcess;

// The sanitizers map terabytes of shadow memory at the start: any cap is exceeded from the outset.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::int64_t MB = 1 << 20;

// The size of the process's address space (VmSize), in bytes.
std::int64_t addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  }
  return -1;
}

// Caps the process's address space at `bytes` (the soft limit; the hard one stays, so the cap can
// be lifted again).
void capAddressSpace(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

std::string outcome(const std::optional<Json>& answer) {
  if (!answer) return "no answer";
  if (answer->value("ok", false)) return "ok";
  return answer->value("error", answer->dump());
}

TEST(MemoryLimit, AJobBeyondTheCapIsAnsweredAndTheProcessServesTheNext) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory exceeds any cap";
  if (!haveMedia() || !haveModels()) GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  TempFolder work("memory-limit");
  // One thread for inference and decoding: the memory the jobs take then does not grow with the
  // machine's cores (each thread has its stack and its allocator arena).
  ChildProcess child(QUILLET_EXE, {},
                     ChildOptions{.environment = {"QUILLET_THREADS=1"}, .nonBlockingInput = false});
  ASSERT_TRUE(child.writeLine(R"({"id":"hello","op":"hello"})"));
  ASSERT_TRUE(child.readLine(60s)) << "no answer; exit status " << child.finish();
  const auto ask = [&](const Json& request) -> std::optional<Json> {
    if (!child.writeLine(request.dump())) return std::nullopt;
    while (const std::optional<std::string> line = child.readLine(300s)) {
      Json reply = Json::parse(*line, nullptr, false);
      if (reply.is_object() && reply.contains("ok")) return reply;
    }
    return std::nullopt;
  };
  const auto still = [&](const std::string& id) {
    return Json{{"id", id},
                {"op", "still"},
                {"source", (FIXTURES / "photos" / "person.jpg").string()},
                {"out", (work.path() / id).string()}};
  };

  // A still (text detection, Tesseract, ISNet at 1024 pixels) takes more than a gigabyte of
  // address space beyond what the process has at its start; the cap leaves it 600 MB.
  const std::int64_t started = addressSpace(child.pid());
  ASSERT_GT(started, 0);
  capAddressSpace(child.pid(), static_cast<rlim_t>(started + 600 * MB));
  const std::optional<Json> refused = ask(still("capped"));
  EXPECT_EQ(outcome(refused), "There is not enough memory.")
      << "exit status " << (refused ? 0 : child.waitForExit(1s)) << ", signal "
      << child.endingSignal() << ", standard error " << child.errorOutput();

  // What the failed job loaded stays loaded; a faces pass takes some tens of megabytes more.
  const std::int64_t afterwards = addressSpace(child.pid());
  ASSERT_GT(afterwards, 0) << "the process ended";
  capAddressSpace(child.pid(), static_cast<rlim_t>(afterwards + 300 * MB));
  EXPECT_EQ(outcome(ask(Json{{"id", "faces"},
                             {"op", "landmarks"},
                             {"kind", "faces"},
                             {"source", (FIXTURES / "video" / "marked30.mp4").string()},
                             {"end", 0.5},
                             {"out", (work.path() / "faces.json").string()}})),
            "ok");

  capAddressSpace(child.pid(), RLIM_INFINITY);
  EXPECT_EQ(outcome(ask(still("uncapped"))), "ok");
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorOutput(), "");
}

}  // namespace
}  // namespace quillet::e2e
