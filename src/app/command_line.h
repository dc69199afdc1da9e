// The program's command line. Without arguments it serves requests on its standard streams;
// "--help" and "--version" print a text to standard output and end. Anything else is refused with
// a line on standard output (standard error is never written) and exit status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct CommandLineAnswer {
  std::string text;  // printed to standard output as it is
  int status;        // the process's exit status
};

// The answer to the arguments after the program's name, or nullopt when there are none and the
// program serves the protocol.
std::optional<CommandLineAnswer> answerCommandLine(const std::vector<std::string>& arguments);

}  // namespace quillet
