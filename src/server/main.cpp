// The executable: one server over standard input and output with the real job functions.
#include "server/jobs.h"
#include "server/server.h"

int main() {
  quillet::Server server(quillet::defaultJobs());
  return server.run();
}
