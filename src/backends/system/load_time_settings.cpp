#include "backends/system/load_time_settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/load_time_environment.h"

namespace quillet {

namespace {

// Variables whose only effect is to make a library print, read where no setting of ours can come
// first: libgomp reads the OMP_ ones as it loads (then prints its settings once, and each thread's
// placement whenever it starts a team), oneTBB reads TBB_VERSION when OpenCV first runs a parallel
// loop, libvips VIPS_PROGRESS (progress lines on standard output) with every picture it computes.
// oneDNN's verbose mode has a switch of its own, turned off as the program loads.
constexpr const char* CHATTER[] = {"OMP_DISPLAY_ENV", "OMP_DISPLAY_AFFINITY", "TBB_VERSION",
                                   "VIPS_PROGRESS"};

// Standard output and error as the host gave them, while the libraries' initialisers run.
int givenOutput = -1;
int givenError = -1;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Removes NAME=... from the environment block, in place.
void removeVariable(char** environment, std::string_view name) {
  char** kept = environment;
  for (char** entry = environment; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!(variable.starts_with(name) && variable.substr(name.size()).starts_with('='))) {
      *kept++ = *entry;
    }
  }
  *kept = nullptr;
}

// Runs from the program's .preinit_array: before the initialiser of any library, the C library's
// own included (the loader runs those later, and the program's own constructors last). System
// calls work; the C library's environment is not set up yet, so the block the loader hands to
// every initialiser is edited instead.
void beforeLibrariesLoad(int, char**, char** environment) {
  // A descriptor of 0 to 2 that the host left closed would go to the next file opened, and
  // whatever is meant for that stream would land there: replies in a result file, the request
  // stream read from a pipe of our own. /dev/null read-only stands in for each: input ends at
  // once, and writing fails as it did on the closed descriptor.
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  if (environment != nullptr) {
    for (const char* name : CHATTER) removeVariable(environment, name);
  }
  // Whatever else a library prints as it loads (libgomp about a malformed OMP_ variable,
  // OpenBLAS its processor under OPENBLAS_VERBOSE) goes nowhere.
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return;
  givenOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  givenError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (givenOutput >= 0) ::dup2(nowhere, STDOUT_FILENO);
  if (givenError >= 0) ::dup2(nowhere, STDERR_FILENO);
  ::close(nowhere);
}

[[gnu::used,
  gnu::section(".preinit_array")]] void (*beforeLibrariesLoadEntry)(int, char**,
                                                                    char**) = beforeLibrariesLoad;

// The first of the program's own constructors: every library has initialised by now.
[[gnu::constructor(101)]] void afterLibrariesLoad() {
  // What a library left in the C streams' buffers was written while they pointed nowhere.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto restore = [](int& given, int fd) {
    if (given < 0) return;
    ::dup2(given, fd);
    ::close(given);
    given = -1;
  };
  restore(givenOutput, STDOUT_FILENO);
  restore(givenError, STDERR_FILENO);
}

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
  const auto missing = missingLoadTimeSettings([](const char* name) { return getenv(name); });
  if (missing.empty()) return;
  for (const auto& [name, value] : missing) {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) return;
  }
  execv(path, argv);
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
