// The executable: one server over standard input and output with the real job functions.
#include "app/jobs.h"
#include "backends/system/process_memory.h"
#include "server/server.h"

int main() {
  quillet::keepFreedBuffersForReuse();
  quillet::Server server(quillet::defaultJobs());
  return server.run();
}
