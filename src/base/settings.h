// The process's settings from its environment: how many threads inference and decoding use, and
// where the converted models are. Read once, on first use; a value that is not set, or that does
// not make sense, leaves the default in place (the process has no channel to complain on before
// its first request, and a host that sets nothing gets the usual behaviour).
//
//   QUILLET_THREADS  threads for inference and decoding, 1 to 256; default: the machine's cores
//   QUILLET_MODELS   the folder of the converted models; default: ../share/quillet-vision/models
//                    from the executable's folder
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillet {

struct Settings {
  int threads = 1;
  std::optional<std::filesystem::path> modelsFolder;  // absent: beside the executable
};

// Settings from an environment lookup (name -> value, or nullptr when unset) and the machine's
// core count (0 when unknown).
Settings settingsFrom(const std::function<const char*(const char*)>& environment, unsigned cores);

// The settings of this process, from its own environment.
const Settings& processSettings();

}  // namespace quillet
