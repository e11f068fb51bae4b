#pragma once

#include "Ondrel/Strategy.h"

#include <memory>
#include <string>
#include <vector>

namespace Ondrel {

class IStrategies {
public:
  virtual int size() const = 0;
  virtual IStrategy *getStrategy(int i) const = 0;
  // Strategy by identifier, or null.
  virtual IStrategy *getStrategy(const char *id) const = 0;

protected:
  ~IStrategies() = default;
};

// Error texts of a load; given back with OndrelManager::releaseErrors.
class OndrelManagerErrors {
public:
  int size() const { return static_cast<int>(errors_.size()); }
  const char *getError(int i) const;
  std::vector<std::string> errors_;
};

// The indicator and strategy catalogue.
//
// Indicators and strategies are compiled in; a catalogue starts empty and
// enables them by loading:
//  - loadDefaultIndicators() enables every built-in indicator and every
//    built-in strategy (whose indicators are then all present);
//  - loadIndicators(path) / loadStrategies(path) read a manifest file: one
//    indicator name or strategy identifier per line ('#' starts a comment).
//    A strategy is enabled only when the indicators it uses are loaded.
//    Problems (unreadable file, unknown names, missing indicators) come
//    back as error texts; what could be loaded is loaded.
// Host-defined strategies are added with addStrategy.
class OndrelManager final : public IStrategies {
public:
  // language: "enu" is the only one; flags: reserved, 0.
  static OndrelManager *getInstance(const char *language, int flags);
  void release();

  void loadDefaultIndicators();
  OndrelManagerErrors *loadIndicators(const char *path, const char *mode);
  OndrelManagerErrors *loadStrategies(const char *path, const char *mode);
  void releaseErrors(OndrelManagerErrors *errors);
  IStrategies *getStrategies() { return this; }
  // Takes ownership. Fails (false, and the strategy is destroyed) when the
  // identifier is already taken.
  bool addStrategy(IStrategy *strategy);
  bool hasIndicator(const std::string &name) const;

  int size() const override;
  IStrategy *getStrategy(int i) const override;
  IStrategy *getStrategy(const char *id) const override;

  OndrelManager(const OndrelManager &) = delete;
  OndrelManager &operator=(const OndrelManager &) = delete;

private:
  OndrelManager() = default;
  ~OndrelManager() = default;
  bool enableBuiltin(const std::string &id, std::string &error);

  std::vector<std::string> indicators_;
  std::vector<std::unique_ptr<IStrategy>> strategies_;
};

} // namespace Ondrel
