// The `quillet-vision` that a host starts: it puts the settings that the program's libraries read
// only as they load into the environment and replaces itself with the program, kept in a private
// folder beside it (../lib/quillet-vision/quillet-vision from its own folder). The program would
// otherwise have to start itself again for them, loading its few hundred libraries twice; this
// file links none of them, so the host's process comes up with the settings in one load. Same
// process, same standard streams and arguments, and the same process name.
//
// When the program cannot be started (a damaged installation), the process still serves the
// protocol on its streams, as the program does when a model is missing: "hello" and "cancel"
// answer, and every job fails naming the program and the reason.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/job.h"
#include "base/load_time_environment.h"
#include "base/vision_helper_error.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;

// This launcher's own file: what the kernel ran, with links resolved, so a link to it elsewhere
// still finds the program beside the real file. Started as an argument of the dynamic loader,
// the process's executable is the loader, and the path the loader was given is used instead.
fs::path ownFile() {
  std::error_code error;
  if (getauxval(AT_BASE) != 0) {
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) return exe;
  }
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) return {};
  fs::path file = fs::canonical(path, error);
  return error ? fs::path() : file;
}

}  // namespace

int main(int, char** argv) {
  const fs::path own = ownFile();
  const fs::path program =
      own.empty() ? fs::path("quillet-vision")
                  : own.parent_path().parent_path() / "lib" / "quillet-vision" / "quillet-vision";
  // With raised privileges the dynamic loader drops GLIBC_TUNABLES anyway; the program is started
  // with the environment as it is.
  if (getauxval(AT_SECURE) == 0) {
    for (const auto& [name, value] :
         quillet::missingLoadTimeSettings([](const char* name) { return getenv(name); })) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Never through PATH: the program is the one of this installation.
  if (!own.empty()) execv(program.c_str(), argv);
  const std::string reason = own.empty() ? std::string("its own folder is unknown")
                                         : std::generic_category().message(errno);
  const std::string path = program.string();

  if (argv[0] != nullptr && argv[1] != nullptr) {
    // --help, --version or anything else: the program would answer; say why it cannot.
    std::signal(SIGPIPE, SIG_IGN);
    try {
      quillet::writeToStandardOutput("quillet-vision: could not start " + path + ": " + reason);
    } catch (const quillet::OutputClosed&) {
    }
    return 1;
  }
  // A standard descriptor the host left closed would go to the next file the server opens (its
  // own pipe): /dev/null read-only stands in, so input ends at once and writing fails, as in the
  // program.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  const quillet::JobFunction refuse = [path, reason](const quillet::Request&,
                                                     const quillet::CancelCheck&,
                                                     const quillet::ProgressFn&) -> quillet::Json {
    throw quillet::VisionHelperError("The program " + path + " could not be started: " + reason +
                                     ".");
  };
  quillet::Server server({{"matte", refuse}, {"landmarks", refuse}, {"still", refuse}});
  return server.run();
}
