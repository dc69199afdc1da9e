// The launcher that a host starts as quillet-vision: it becomes the program kept in
// lib/quillet-vision/ beside its own folder (found from its own file, never from PATH), and when
// that program cannot be started the process still serves, failing each job with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/session.h"
#include "fakes/process.h"
#include "server/server.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

// The answer with `id` among the child's next lines.
std::optional<Json> answerTo(fakes::ChildProcess& child, const std::string& id) {
  while (const std::optional<std::string> line = child.readLine()) {
    const Json reply = Json::parse(*line, nullptr, false);
    if (reply.is_object() && reply.value("id", "") == id && reply.contains("ok")) return reply;
  }
  return std::nullopt;
}

std::string processFile(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// A copy of the launcher in bin/ of a scratch tree, with `program` (empty: nothing) as the file
// lib/quillet-vision/quillet-vision there.
struct Installation {
  explicit Installation(const std::string& name) : root(name) {
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "lib" / "quillet-vision");
    fs::copy_file(QUILLET_EXE, launcher());
  }
  fs::path launcher() const { return root.path() / "bin" / "quillet-vision"; }
  fs::path program() const { return root.path() / "lib" / "quillet-vision" / "quillet-vision"; }
  TempFolder root;
};

TEST(Launcher, BecomesTheProgramBesideItsOwnFileWhereverItIsStartedFrom) {
  // The build's launcher, and a link to it from elsewhere: both become the build's program, in
  // the same process; a program of the same name on PATH is never started.
  TempFolder elsewhere("launcher-link");
  const fs::path link = elsewhere.path() / "quillet-vision";
  fs::create_symlink(QUILLET_EXE, link);
  fakes::ChildOptions options;
  options.environment = {"PATH=" + elsewhere.path().string()};
  for (const fs::path& started : {fs::path(QUILLET_EXE), link}) {
    SCOPED_TRACE(started.string());
    fakes::ChildProcess child(started.string(), {}, options);
    ASSERT_TRUE(child.writeLine(R"({"id":"h","op":"hello"})"));
    const std::optional<Json> hello = answerTo(child, "h");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value("result", Json()), Json({{"version", 1}}));
    EXPECT_EQ(processFile(child.pid()), fs::canonical(QUILLET_PROGRAM).string());
    child.closeInput();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.errorOutput(), "");
  }
}

TEST(Launcher, WithoutItsProgramItStillServesAndEachJobNamesTheProgramAndTheReason) {
  struct Case {
    const char* name;
    bool writeProgram;  // a file at the program's place, not executable
    const char* reason;
  };
  const Case cases[] = {
      {"missing", false, "No such file or directory"},
      {"not executable", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installed(std::string("launcher-") + (c.writeProgram ? "noexec" : "missing"));
    if (c.writeProgram) {
      writeBytes(installed.program(), readBytes(QUILLET_PROGRAM));
      fs::permissions(installed.program(), fs::perms::owner_read | fs::perms::owner_write);
    }
    fakes::ChildProcess child(installed.launcher().string());
    const std::string clip = (FIXTURES / "video" / "vtest.avi").string();
    ASSERT_TRUE(child.writeLine(R"({"id":"h","op":"hello"})"));
    ASSERT_TRUE(child.writeLine(Json{{"id", "f"},
                                     {"op", "landmarks"},
                                     {"kind", "faces"},
                                     {"source", clip},
                                     {"out", (installed.root.path() / "f.json").string()}}
                                    .dump()));
    ASSERT_TRUE(child.writeLine("not json"));
    const std::optional<Json> hello = answerTo(child, "h");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value("result", Json()), Json({{"version", 1}}));
    const std::optional<Json> job = answerTo(child, "f");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->value("error", ""), "The program " + installed.program().string() +
                                           " could not be started: " + c.reason + ".");
    child.closeInput();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.errorOutput(), "");
    EXPECT_FALSE(fs::exists(installed.root.path() / "f.json"));
  }
}

// A stream the host left closed is no file of the launcher's own: with the input closed it ends at
// once, with the output closed when it first writes, as the program does.
TEST(Launcher, WithoutItsProgramAStreamClosedFromTheStartIsNoFileOfItsOwn) {
  const struct {
    const char* name;
    std::vector<int> closed;
    int status;
  } cases[] = {
      {"input", {0}, 0},
      {"output", {1}, EXIT_OUTPUT_CLOSED},
      {"input and output", {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installed("launcher-closed");
    fakes::ChildProcess child(
        installed.launcher().string(), {},
        fakes::ChildOptions{
            .environment = {}, .nonBlockingInput = false, .closedStreams = c.closed});
    // With its input open it is asked once; either way it must end without being told.
    if (c.closed == std::vector<int>{1}) {
      ASSERT_TRUE(child.writeLine(R"({"id":"h","op":"hello"})"));
    }
    EXPECT_EQ(child.waitForExit(std::chrono::seconds(10)), c.status);
    EXPECT_EQ(child.errorOutput(), "");
  }
}

TEST(Launcher, WithoutItsProgramTheCommandLineSaysWhyAndFails) {
  Installation installed("launcher-arguments");
  fakes::ChildProcess child(installed.launcher().string(), {"--version"});
  EXPECT_EQ(child.finish(), 1);
  const std::vector<std::string> lines = child.readAllLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quillet-vision: could not start " + installed.program().string() +
                          ": No such file or directory");
  EXPECT_EQ(child.errorOutput(), "");
}

}  // namespace
}  // namespace quillet::e2e
