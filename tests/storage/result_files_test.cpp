/*
 * Checks readJsonObject and createFolder against real files in a scratch folder. The reading tests
 * put various things at one path and expect either the parsed object or an empty optional; the
 * folder test covers nested, existing and blocked paths.
 */
#include "storage/result_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/vision_helper_error.h"
#include "fakes/named_pipe.h"
#include "storage_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::putFile;

class ResultFilesTest : public testing::ScratchFolder {
 protected:
  void putText(const fs::path& path, const std::string& text) {
    putFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
};

// Only a regular file holding a JSON object is read; nothing else is an error or a wait.
TEST_F(ResultFilesTest, ReadsOnlyAnObjectInARegularFile) {
  const fs::path file = dir / "result.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {"an object", [&] { putText(file, R"({"a":[1,{"b":2}]})"); },
       Json::parse(R"({"a":[1,{"b":2}]})")},
      {"a link to an object",
       [&] {
         putText(dir / "target", "{}");
         fs::create_symlink(dir / "target", file);
       },
       Json::object()},
      {"nothing", [] {}, std::nullopt},
      {"an array", [&] { putText(file, "[1]"); }, std::nullopt},
      {"not JSON", [&] { putText(file, "{\"a\":"); }, std::nullopt},
      {"empty", [&] { putText(file, ""); }, std::nullopt},
      {"a folder", [&] { fs::create_directory(file); }, std::nullopt},
      {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", file); }, std::nullopt},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case puts something else at the same path, so the folder is emptied first. Otherwise
    // mkdir, mkfifo or the symlink would meet what the case before left there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    // Opening a named pipe for reading normally blocks until a writer appears, so the read goes
    // through withoutWaitingOn.
    EXPECT_EQ(fakes::withoutWaitingOn(file, [&] { return readJsonObject(file); }), c.expected);
  }
}

TEST_F(ResultFilesTest, MembersDepthKeepsTheTopLevelWithNestedValuesEmptied) {
  const fs::path file = dir / "marks.json";
  // Nested values keep their kind but lose their content: the array of two frames becomes [] and
  // the size object becomes {}. Strings and numbers at the top level stay as they are.
  putText(file, R"({"frames":[{"t":0},{"t":1}],"kind":"faces","size":{"w":1},"version":1})");
  EXPECT_EQ(readJsonObject(file, JsonDepth::members),
            Json::parse(R"({"frames":[],"kind":"faces","size":{},"version":1})"));
}

TEST_F(ResultFilesTest, CreateFolderMakesParentsAndReportsWhatStandsInTheWay) {
  createFolder(dir / "a" / "b");
  createFolder(dir / "a" / "b");  // an existing folder is fine
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  // A regular file as the parent makes creation fail. Only the start of the message is compared,
  // since the system's reason follows it.
  putText(dir / "file", "x");
  try {
    createFolder(dir / "file" / "c");
    ADD_FAILURE() << "no failure";
  } catch (const VisionHelperError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Could not create the folder " + (dir / "file" / "c").string() + ": ", 0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace quillet
