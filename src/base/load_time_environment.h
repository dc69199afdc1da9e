// The settings that the program's libraries read only as they load, before main, and so must be
// in the environment the program is started with: how idle OpenMP threads wait
// (OMP_WAIT_POLICY=PASSIVE with GOMP_SPINCOUNT=1000) and whether the C library puts large blocks
// on huge pages
// (glibc.malloc.hugetlb=1 in GLIBC_TUNABLES). The launcher sets them before it starts the
// program; the program, started directly, starts itself again with them
// (backends/system/load_time_settings.h says why each matters).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillet {

// The variables (name, whole new value) to set so that both settings are in force, given an
// environment lookup (name -> value, or nullptr when unset); empty when nothing is missing. A
// host's own choice is kept: an OMP_WAIT_POLICY that is set is left alone, and with it how long
// threads spin (no GOMP_SPINCOUNT is added to it); a GOMP_SPINCOUNT that is set is kept; and
// GLIBC_TUNABLES keeps its entries and gains the huge-page tunable only when it does not name it
// already.
std::vector<std::pair<std::string, std::string>> missingLoadTimeSettings(
    const std::function<const char*(const char*)>& environment);

}  // namespace quillet
