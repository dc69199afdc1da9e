// The program's command line: --help and --version answer on standard output and end, anything
// else is refused without serving, and the environment's settings reach the program, which adds
// the settings its libraries read as they load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/session.h"
#include "fakes/process.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

struct Finished {
  int status;
  std::string output;
  std::string errors;
};

Finished run(std::vector<std::string> arguments, fakes::ChildOptions options = {}) {
  fakes::ChildProcess child(QUILLET_EXE, std::move(arguments), std::move(options));
  const int status = child.finish();
  std::string output;
  for (const std::string& line : child.readAllLines()) output += line + "\n";
  output += child.unterminatedOutput();
  return {status, output, child.errorOutput()};
}

TEST(CommandLine, HelpNamesTheSettingsAndVersionListsEveryModelFileThereIs) {
  const Finished help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* needle : {"QUILLET_THREADS", "QUILLET_MODELS", "TESSDATA_PREFIX", "--version"}) {
    EXPECT_NE(help.output.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(help.errors, "");

  const Finished version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("quillet-vision ", 0), 0u) << version.output;
  // Each listed model is a file the build made, with its package and licence beside it.
  int listed = 0;
  for (const auto& entry : fs::directory_iterator(MODELS)) {
    const std::string name = entry.path().filename().string();
    if (version.output.find("  " + name + "  from ") != std::string::npos) ++listed;
  }
  EXPECT_GE(listed, 11) << version.output;
  EXPECT_NE(version.output.find("AGPL-3.0"), std::string::npos);
}

TEST(CommandLine, UnknownArgumentsAreRefusedWithoutServing) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--serve"}, {"--help", "--version"}, {"-"}}) {
    const Finished refused = run(arguments);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("--help"), std::string::npos);
    EXPECT_EQ(refused.output.find("\"version\""), std::string::npos);
    EXPECT_EQ(refused.errors, "");
  }
}

TEST(CommandLine, ModelsComeFromTheFolderTheEnvironmentNames) {
  TempFolder empty("no-models");
  fakes::ChildOptions options;
  options.environment = {"QUILLET_MODELS=" + empty.path().string(), "QUILLET_THREADS=1"};
  fakes::ChildProcess child(QUILLET_EXE, {}, options);
  const std::string clip = (FIXTURES / "video" / "vtest.avi").string();
  ASSERT_TRUE(child.writeLine(Json{{"id", "a"},
                                   {"op", "landmarks"},
                                   {"kind", "faces"},
                                   {"source", clip},
                                   {"end", 1},
                                   {"out", (empty.path() / "faces.json").string()}}
                                  .dump()));
  const std::optional<std::string> line = child.readLine();
  ASSERT_TRUE(line);
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer.value("error", ""),
            "The model face_detection_short_range.onnx is missing; run scripts/models.")
      << *line;
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.errorOutput(), "");
}

// The settings libraries read as they load: the process runs with them whatever the host set,
// keeping the host's own choices, and still serves on the streams it was given. (The C library
// cuts its copy of GLIBC_TUNABLES at each ':' as it reads it, so the initial environment is
// searched as raw bytes.)
TEST(CommandLine, LoadTimeSettingsAreInForceAndTheHostsOwnAreKept) {
  struct Case {
    std::vector<std::string> given;  // set by the host
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {{}, {"OMP_WAIT_POLICY=PASSIVE", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}, {}},
      {{"OMP_WAIT_POLICY=ACTIVE", "GLIBC_TUNABLES=glibc.malloc.arena_max=2"},
       {"OMP_WAIT_POLICY=ACTIVE", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "hugetlb=1"},
       {"PASSIVE"}},
      {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
       {"OMP_WAIT_POLICY=PASSIVE", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
       {"hugetlb=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.empty() ? "nothing set" : c.given.back());
    // The test's own environment would blur the first case.
    if (c.given.empty() &&
        (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr)) {
      continue;
    }
    fakes::ChildOptions options;
    options.environment = c.given;
    fakes::ChildProcess child(QUILLET_EXE, {}, options);
    // Once it answers it runs with its final environment, on the streams it was given.
    ASSERT_TRUE(child.writeLine(R"({"id":"a","op":"no-such-op"})"));
    const std::optional<std::string> answer = child.readLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer).value("id", ""), "a") << *answer;
    std::ifstream file("/proc/" + std::to_string(child.pid()) + "/environ");
    const std::string environment((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    for (const std::string& wanted : c.present) {
      EXPECT_NE(environment.find(wanted), std::string::npos) << wanted;
    }
    for (const std::string& unwanted : c.absent) {
      EXPECT_EQ(environment.find(unwanted), std::string::npos) << unwanted;
    }
    child.closeInput();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.errorOutput(), "");
  }
}

}  // namespace
}  // namespace quillet::e2e
