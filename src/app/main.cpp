// The executable: one server over standard input and output with the real job functions, or the
// answer to --help and --version.
#include <unistd.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/jobs.h"
#include "backends/system/process_memory.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (const auto answer =
          quillet::answerCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    // Written with write(2), like every other line of the process, so nothing is buffered.
    std::size_t written = 0;
    while (written < answer->text.size()) {
      const ssize_t n = ::write(1, answer->text.data() + written, answer->text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    return answer->status;
  }
  quillet::keepFreedBuffersForReuse();
  quillet::Server server(quillet::defaultJobs());
  return server.run();
}
