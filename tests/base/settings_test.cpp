// The settings taken from the environment: a thread count the host chose, the machine's cores
// otherwise, and a models folder that replaces the one beside the program.
#include "base/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillet {
namespace {

Settings from(const std::map<std::string, std::string>& environment, unsigned cores) {
  return settingsFrom(
      [&](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
      },
      cores);
}

TEST(Settings, ThreadsAreTheHostsChoiceWhenItMakesSenseAndTheCoresOtherwise) {
  struct Case {
    const char* value;  // nullptr: unset
    unsigned cores;
    int threads;
  };
  const Case cases[] = {
      {nullptr, 8, 8}, {nullptr, 0, 1}, {nullptr, 1000, 256}, {"3", 8, 3},           {"1", 2, 1},
      {"256", 2, 256}, {"257", 2, 2},   {"0", 2, 2},          {"-1", 2, 2},          {"", 2, 2},
      {"2x", 4, 4},    {" 2", 4, 4},    {"1e9", 4, 4},        {"99999999999", 4, 4},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment;
    if (c.value != nullptr) environment["QUILLET_THREADS"] = c.value;
    EXPECT_EQ(from(environment, c.cores).threads, c.threads)
        << (c.value ? c.value : "unset") << " on " << c.cores << " cores";
  }
}

TEST(Settings, ModelsFolderIsTakenOnlyWhenGiven) {
  EXPECT_FALSE(from({}, 2).modelsFolder);
  EXPECT_FALSE(from({{"QUILLET_MODELS", ""}}, 2).modelsFolder);
  EXPECT_EQ(from({{"QUILLET_MODELS", "/opt/models"}}, 2).modelsFolder, "/opt/models");
}

}  // namespace
}  // namespace quillet
