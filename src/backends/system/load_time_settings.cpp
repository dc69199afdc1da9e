#include "backends/system/load_time_settings.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quillet {

namespace {

bool sameFile(const char* a, const char* b) {
  struct stat first = {};
  struct stat second = {};
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

void restartWithLoadTimeSettings(char** argv) {
  // A program started with raised privileges has GLIBC_TUNABLES stripped by the loader: starting
  // again would never see it and would loop.
  if (getauxval(AT_SECURE) != 0) return;
  // Started again by the path it was started by, so the process keeps its name. When that path no
  // longer names this program (replaced since), or the program runs as an argument of the
  // dynamic loader (whose own options could not be repeated: /proc/self/exe is then the loader),
  // it is not started again.
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr || !sameFile(path, "/proc/self/exe")) return;
  bool changed = false;
  if (getenv("OMP_WAIT_POLICY") == nullptr) {
    if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    changed = true;
  }
  const char* given = getenv("GLIBC_TUNABLES");
  std::string tunables = given != nullptr ? given : "";
  if (tunables.find("glibc.malloc.hugetlb=") == std::string::npos) {
    tunables += (tunables.empty() ? "" : ":") + std::string("glibc.malloc.hugetlb=1");
    if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    changed = true;
  }
  if (changed) execv(path, argv);
}

std::optional<std::filesystem::path> programFile() {
  std::error_code error;
  // The kernel loaded the program and its interpreter (AT_BASE is the interpreter's address): the
  // process's executable is the program.
  if (getauxval(AT_BASE) != 0) {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe;
  }
  // The kernel ran the dynamic loader itself, which loaded the program from the path it was given
  // and put that path in AT_EXECFN. Relative to the working folder at the start, which this
  // process never changes.
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) return std::nullopt;
  std::filesystem::path program = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return program;
}

}  // namespace quillet
