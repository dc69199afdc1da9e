// The executable: one server over standard input and output with the real job functions, or the
// answer to --help and --version.
#include <csignal>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/jobs.h"
#include "backends/pixels/parallel_workers.h"
#include "backends/system/load_time_settings.h"
#include "backends/system/process_memory.h"
#include "backends/vips/picture_codec.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (const auto answer =
          quillet::answerCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    // Through the server's own line writer: unbuffered, retried, and orderly when the output is
    // gone. It adds the final line feed itself.
    std::signal(SIGPIPE, SIG_IGN);
    std::string text = answer->text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    try {
      quillet::writeToStandardOutput(text);
    } catch (const quillet::OutputClosed&) {
      return quillet::EXIT_OUTPUT_CLOSED;
    }
    return answer->status;
  }
  quillet::restartWithLoadTimeSettings(argv);
  quillet::keepFreedBuffersForReuse();
  quillet::fitHeapGrowthToAddressSpace();
  quillet::startParallelWorkers();
  quillet::startPictureCodec();
  quillet::Server server(quillet::defaultJobs());
  return server.run();
}
