#include "client/psn/psn_config.h"

#include <mutex>
#include <utility>

namespace orvane {
namespace {

// Written by the main thread, read by the sign-in tasks and the game-detection thread.
std::mutex gConfigMutex;

PsnConfig& Config() {
  static PsnConfig config;
  return config;
}

}  // namespace

PsnConfig CurrentPsnConfig() {
  std::lock_guard<std::mutex> lock(gConfigMutex);
  return Config();
}

void SetPsnConfig(PsnConfig config) {
  std::lock_guard<std::mutex> lock(gConfigMutex);
  Config() = std::move(config);
}

}  // namespace orvane
