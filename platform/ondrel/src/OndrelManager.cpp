/*
 * Keeps one catalogue of enabled indicator names and owned strategies, filled from the compiled-in
 * set or from manifest files. loadIndicators and loadStrategies read a manifest through
 * readManifest and loadManifest, then pass each name to a check that either enables it or records
 * an error text. Strategies go through enableBuiltin, which accepts one only when every indicator
 * it lists is already in indicators_, so indicators must be loaded first. Every load returns a
 * fresh errors object that the caller hands back to releaseErrors.
 */
#include "Ondrel/OndrelManager.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace Ondrel {

// An index outside [0, size()) yields null rather than throwing.
const char *OndrelManagerErrors::getError(int i) const {
  return i < 0 || i >= size() ? nullptr : errors_[static_cast<std::size_t>(i)].c_str();
}

// The language and flags are not read; each call makes a new, separate, empty catalogue that
// release() destroys.
OndrelManager *OndrelManager::getInstance(const char * /*language*/, int /*flags*/) {
  return new OndrelManager();
}

void OndrelManager::release() {
  delete this;
}

void OndrelManager::releaseErrors(OndrelManagerErrors *errors) {
  delete errors;
}

bool OndrelManager::hasIndicator(const std::string &name) const {
  return std::find(indicators_.begin(), indicators_.end(), name) != indicators_.end();
}

// Indicators are enabled before strategies so that enableBuiltin's indicator check passes for
// every built-in strategy; failures are dropped, and strategies already present are kept as they
// are.
void OndrelManager::loadDefaultIndicators() {
  for (const char *const *n = builtinIndicatorNames(); *n != nullptr; ++n) {
    if (!hasIndicator(*n)) {
      indicators_.emplace_back(*n);
    }
  }
  for (const char *const *id = builtinStrategyIds(); *id != nullptr; ++id) {
    std::string ignored;
    enableBuiltin(*id, ignored);
  }
}

namespace {

// Names of a manifest file; false when it cannot be read.
bool readManifest(const char *path, std::vector<std::string> &names) {
  if (path == nullptr) {
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  // Each line loses everything from its first '#' and its surrounding spaces, tabs and carriage
  // returns; for example "  RSI  # oscillator\r" gives "RSI", and a blank or comment-only line
  // gives no name.
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
      line.erase(hash);
    }
    const std::size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
      continue;
    }
    const std::size_t e = line.find_last_not_of(" \t\r");
    names.push_back(line.substr(b, e - b + 1));
  }
  // Reaching the end of the file ends the loop normally; only a hard read error counts as failure,
  // and the names read before it are then discarded by the caller.
  return !in.bad();
}

// A load of the `kind` names listed in a manifest: `take` handles each name
// and adds the errors it meets. A file that cannot be read is the load's one
// error.
template <typename Take> OndrelManagerErrors *loadManifest(const char *path, const char *kind, Take take) {
  // Always returns a new object, empty when everything loaded, even when the file cannot be read.
  auto *errors = new OndrelManagerErrors();
  std::vector<std::string> names;
  if (!readManifest(path, names)) {
    errors->errors_.push_back(std::string("Cannot read ") + kind + " list '" + (path ? path : "") + "'");
    return errors;
  }
  for (const std::string &name : names) {
    take(name, errors->errors_);
  }
  return errors;
}

} // namespace

OndrelManagerErrors *OndrelManager::loadIndicators(const char *path, const char * /*mode*/) {
  // path is non-null here, since readManifest rejects null before any name reaches this lambda. A
  // name already loaded is skipped without an error, so a manifest may list one twice.
  return loadManifest(path, "indicator", [&](const std::string &name, std::vector<std::string> &errors) {
    bool known = false;
    for (const char *const *n = builtinIndicatorNames(); *n != nullptr; ++n) {
      known = known || name == *n;
    }
    if (!known) {
      errors.push_back("Unknown indicator '" + name + "' in '" + path + "'");
    } else if (!hasIndicator(name)) {
      indicators_.push_back(name);
    }
  });
}

OndrelManagerErrors *OndrelManager::loadStrategies(const char *path, const char * /*mode*/) {
  return loadManifest(path, "strategy", [&](const std::string &id, std::vector<std::string> &errors) {
    std::string error;
    // A strategy already enabled counts as success, so repeated identifiers produce no error.
    if (!enableBuiltin(id, error)) {
      errors.push_back(error + " ('" + path + "')");
    }
  });
}

bool OndrelManager::enableBuiltin(const std::string &id, std::string &error) {
  if (getStrategy(id.c_str()) != nullptr) {
    return true;
  }
  // If the indicator check fails, the unique_ptr destroys the strategy just created.
  std::unique_ptr<IStrategy> s(createBuiltinStrategy(id));
  if (!s) {
    error = "Unknown strategy '" + id + "'";
    return false;
  }
  for (const char *const *n = s->getIndicators(); *n != nullptr; ++n) {
    if (!hasIndicator(*n)) {
      error = "Strategy '" + id + "' needs indicator '" + *n + "', which is not loaded";
      return false;
    }
  }
  strategies_.push_back(std::move(s));
  return true;
}

// Ownership is taken first, so a null, a duplicate identifier or a refused strategy never leaks.
bool OndrelManager::addStrategy(IStrategy *strategy) {
  std::unique_ptr<IStrategy> owned(strategy);
  if (!owned || getStrategy(owned->getId()) != nullptr) {
    return false;
  }
  strategies_.push_back(std::move(owned));
  return true;
}

int OndrelManager::size() const {
  return static_cast<int>(strategies_.size());
}

IStrategy *OndrelManager::getStrategy(int i) const {
  return i < 0 || i >= size() ? nullptr : strategies_[static_cast<std::size_t>(i)].get();
}

// Linear search comparing identifiers as strings; the first match wins.
IStrategy *OndrelManager::getStrategy(const char *id) const {
  if (id == nullptr) {
    return nullptr;
  }
  for (const auto &s : strategies_) {
    if (std::string(s->getId()) == id) {
      return s.get();
    }
  }
  return nullptr;
}

} // namespace Ondrel
