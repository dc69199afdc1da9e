// The load-time settings a start adds: only what is missing, keeping a host's own choices.
#include "base/load_time_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillet {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

TEST(LoadTimeEnvironment, AddsOnlyWhatIsMissingAndKeepsTheHostsEntries) {
  struct Case {
    std::map<std::string, std::string> given;
    Variables added;
  };
  const Case cases[] = {
      {{},
       {{"OMP_WAIT_POLICY", "PASSIVE"},
        {"GOMP_SPINCOUNT", "1000"},
        {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}},
      // A host's own wait policy, even an empty one, is its choice, and so is how long its threads
      // spin then.
      {{{"OMP_WAIT_POLICY", "ACTIVE"}}, {{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}},
      {{{"OMP_WAIT_POLICY", ""}}, {{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}},
      {{{"OMP_WAIT_POLICY", "PASSIVE"}, {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}, {}},
      // A host's own spin count stays beside the policy added.
      {{{"GOMP_SPINCOUNT", "0"}, {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}},
       {{"OMP_WAIT_POLICY", "PASSIVE"}}},
      // Other tunables stay, in their order, with ours after them.
      {{{"OMP_WAIT_POLICY", "PASSIVE"},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"}},
       {{"GLIBC_TUNABLES",
         "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1"}}},
      // An empty GLIBC_TUNABLES gains no stray separator.
      {{{"OMP_WAIT_POLICY", "PASSIVE"}, {"GLIBC_TUNABLES", ""}},
       {{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}}},
      // The host chose the huge-page tunable itself, whatever its value or place.
      {{{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=0"}},
       {{"OMP_WAIT_POLICY", "PASSIVE"}, {"GOMP_SPINCOUNT", "1000"}}},
      {{{"OMP_WAIT_POLICY", "PASSIVE"},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1:glibc.malloc.hugetlb=2"}},
       {}},
  };
  for (const Case& c : cases) {
    const Variables added = missingLoadTimeSettings([&](const char* name) -> const char* {
      const auto found = c.given.find(name);
      return found == c.given.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(added, c.added) << testing::PrintToString(c.given);
  }
}

}  // namespace
}  // namespace quillet
