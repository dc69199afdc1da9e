// Damaged, empty, mislabelled and oversized media (build-fixtures/corrupt/, made by
// scripts/fixtures) given to every job: each request must end with a final answer (a result, or
// an error sentence ending in a full stop) within its time limit, the process must say nothing
// on standard error, keep answering "hello" afterwards, and exit with status 0 at the end of its
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/session.h"

namespace quillet::e2e {
namespace {

std::vector<std::string> corruptFiles() {
  std::vector<std::string> names;
  const fs::path folder = FIXTURES / "corrupt";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with('.')) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("");  // no fixtures: one test that skips
  return names;
}

// The requests of every job on one file, each with its own output.
std::vector<Json> requestsFor(const fs::path& source, const fs::path& work) {
  const std::string path = source.string();
  return {
      {{"id", "matte"},
       {"op", "matte"},
       {"kind", "person"},
       {"source", path},
       {"start", 0},
       {"end", 1.0},
       {"out", (work / "matte").string()}},
      {{"id", "landmarks"},
       {"op", "landmarks"},
       {"kind", "faces"},
       {"source", path},
       {"end", 1.0},
       {"sampleFps", 5},
       {"out", (work / "landmarks.json").string()}},
      {{"id", "still"}, {"op", "still"}, {"source", path}, {"out", (work / "still").string()}},
  };
}

class CorruptMedia : public ::testing::TestWithParam<std::string> {};

TEST_P(CorruptMedia, EveryJobAnswersAndTheProcessCarriesOn) {
  if (GetParam().empty() || !haveModels()) {
    GTEST_SKIP() << "no corrupt media or models; run scripts/fixtures and scripts/models";
  }
  TempFolder work("corrupt");
  Session session;
  for (const Json& request : requestsFor(FIXTURES / "corrupt" / GetParam(), work.path())) {
    const std::string op = request["op"];
    SCOPED_TRACE(op);
    const std::optional<Json> answer = session.ask(request, std::chrono::seconds(120));
    ASSERT_TRUE(answer) << session.noAnswer();
    EXPECT_EQ(answer->value("id", ""), request["id"]);
    EXPECT_TRUE(isFinalAnswer(*answer, op));
  }
  const std::optional<Json> hello = session.ask({{"id", "after"}, {"op", "hello"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Json{{"id", "after"}, {"ok", true}, {"result", {{"version", 1}}}}));
  session.finishCleanly();
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptMedia, ::testing::ValuesIn(corruptFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.empty() ? "none" : info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillet::e2e
