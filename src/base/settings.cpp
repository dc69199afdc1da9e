#include "base/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace quillet {

namespace {

constexpr int MAX_THREADS = 256;

std::optional<int> threadCount(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  int count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (count < 1 || count > MAX_THREADS) return std::nullopt;
  return count;
}

}  // namespace

Settings settingsFrom(const std::function<const char*(const char*)>& environment, unsigned cores) {
  Settings settings;
  const int machine = cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, MAX_THREADS));
  settings.threads = threadCount(environment("QUILLET_THREADS")).value_or(machine);
  if (const char* models = environment("QUILLET_MODELS"); models != nullptr && *models != '\0') {
    settings.modelsFolder = std::filesystem::path(models);
  }
  return settings;
}

const Settings& processSettings() {
  static const Settings settings = settingsFrom([](const char* name) { return std::getenv(name); },
                                                std::thread::hardware_concurrency());
  return settings;
}

}  // namespace quillet
