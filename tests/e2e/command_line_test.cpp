// The program's command line: --help and --version answer on standard output and end, anything
// else is refused without serving, and the environment's settings reach the program, which adds
// the settings its libraries read as they load.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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
      {{},
       {"OMP_WAIT_POLICY=PASSIVE", "GOMP_SPINCOUNT=1000", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
       {}},
      {{"OMP_WAIT_POLICY=ACTIVE", "GLIBC_TUNABLES=glibc.malloc.arena_max=2"},
       {"OMP_WAIT_POLICY=ACTIVE", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "hugetlb=1"},
       {"PASSIVE", "GOMP_SPINCOUNT=1000"}},
      {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
       {"OMP_WAIT_POLICY=PASSIVE", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
       {"hugetlb=1"}},
  };
  // The launcher sets them before the program starts; the program started directly sets them and
  // starts itself again.
  for (const char* exe : {QUILLET_EXE, QUILLET_PROGRAM})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(exe) + ": " + (c.given.empty() ? "nothing set" : c.given.back()));
      // The test's own environment would blur the first case.
      if (c.given.empty() &&
          (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr ||
           std::getenv("GLIBC_TUNABLES") != nullptr)) {
        continue;
      }
      fakes::ChildOptions options;
      options.environment = c.given;
      fakes::ChildProcess child(exe, {}, options);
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

// The dynamic loader that runs this test, and so the program (the path its PT_INTERP names).
std::string dynamicLoader() {
  struct Search {
    ElfW(Addr) base;
    std::string path;
  } search{getauxval(AT_BASE), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* wanted = static_cast<Search*>(data);
        if (info->dlpi_addr != wanted->base) return 0;
        wanted->path = info->dlpi_name;
        return 1;
      },
      &search);
  return search.path;
}

std::string processName(pid_t pid) {
  std::string name = readBytes("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Starting again for the load-time settings keeps the program's name (a host finds its child by
// it), and a start as an argument of the dynamic loader, where the process's executable is the
// loader, serves without starting again and finds the models beside the program.
TEST(CommandLine, TheProgramKeepsItsNameAndServesWhenStartedThroughTheLoader) {
  if (!haveMedia() || !fs::exists(MODELS / "face_detection_short_range.onnx")) {
    GTEST_SKIP() << "run scripts/fixtures and scripts/models";
  }
  const std::string loader = dynamicLoader();
  ASSERT_FALSE(loader.empty());
  TempFolder work("started-by");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> arguments;
    bool named;  // runs under the program's own name (not the loader's)
  };
  const Case cases[] = {
      {"directly", QUILLET_EXE, {}, true},
      {"the program directly", QUILLET_PROGRAM, {}, true},
      {"through the loader", loader, {QUILLET_PROGRAM}, false},
      // The launcher then starts the program itself.
      {"the launcher through the loader", loader, {QUILLET_EXE}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ChildProcess child(c.path, c.arguments);
    const fs::path out = work.path() / (std::string(c.name) + ".json");
    ASSERT_TRUE(child.writeLine(Json{
        {"id", "faces"},
        {"op", "landmarks"},
        {"kind", "faces"},
        {"source", (FIXTURES / "video" / "marked30.mp4").string()},
        {"end", 0.2},
        {"out", out.string()}}.dump()));
    std::optional<Json> answer;
    while (const std::optional<std::string> line = child.readLine(std::chrono::seconds(120))) {
      const Json reply = Json::parse(*line, nullptr, false);
      if (reply.is_object() && reply.contains("ok")) {
        answer = reply;
        break;
      }
    }
    ASSERT_TRUE(answer) << "no answer; exit status " << child.finish() << ", standard error "
                        << child.errorOutput();
    EXPECT_TRUE(answer->value("ok", false)) << answer->dump();
    if (c.named) {
      EXPECT_EQ(processName(child.pid()), "quillet-vision");
    }
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.errorOutput(), "");
  }
}

}  // namespace
}  // namespace quillet::e2e
