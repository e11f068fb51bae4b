#include "Ledra/Session.h"
#include "Ledra/Transport.h"

#include <algorithm>
#include <mutex>
#include <vector>

void ConParams::setOptionalParameter(const char *name, const char *value) {
  if (!name)
    return;
  optional_[name] = value ? value : "";
}

const char *ConParams::getOptionalParameter(const char *name, const char *defaultValue) const {
  if (!name)
    return defaultValue;
  auto it = optional_.find(name);
  return it == optional_.end() ? defaultValue : it->second.c_str();
}

namespace {
std::mutex registryMutex;
// Never destroyed: a provider library that is still loaded when the process
// exits takes itself off the registry from its own unload code, which may
// run after this library's static objects are gone.
std::vector<ITransportProvider *> &registry() {
  static auto *providers = new std::vector<ITransportProvider *>();
  return *providers;
}
} // namespace

void ConnectionManagerEx::registerTransportProvider(ITransportProvider *provider) {
  if (!provider)
    return;
  std::lock_guard<std::mutex> lock(registryMutex);
  auto &r = registry();
  if (std::find(r.begin(), r.end(), provider) == r.end())
    r.push_back(provider);
}

bool ConnectionManagerEx::unloadTransportProvider(ITransportProvider *provider) {
  if (!provider)
    return false;
  std::lock_guard<std::mutex> lock(registryMutex);
  auto &r = registry();
  auto it = std::find(r.begin(), r.end(), provider);
  if (it == r.end())
    return false;
  r.erase(it);
  return true;
}

bool ConnectionManagerEx::isRegistered(ITransportProvider *provider) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto &r = registry();
  return std::find(r.begin(), r.end(), provider) != r.end();
}
