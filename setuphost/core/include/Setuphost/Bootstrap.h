// The product's identity and installed state at the start of a run, the
// engine cache that follows from them, and what an older build left behind.
//
// TEngineCache keeps ENGINECACHE and UNINSTALLLINK up to date: the cache
// root is OVERRIDECACHE, else the folder the product's installer cache is
// registered in (when its last name is the revision), else the common or the
// user's application-data folder; below it a folder per revision.
//
// TBootstrap sets PRODUCTCODE, REVISIONCODE (instance.dat first), DATADIR,
// NEEDSUPGRADE, MAINTENANCE and NEWINSTANCE, the default product folder, the
// component table (from the installer cache in maintenance), and
// finds the previous build's selection file and shortcut list (and loads its
// choices for an upgrade that asks for them with LOADOLDDATA).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Setuphost/Run.h"
#include "Setuphost/SelectionFile.h"

namespace setuphost {

class TEngineCache {
public:
  explicit TEngineCache(TRunContext &run) : Run_(run) {}

  // Sets ENGINECACHE and UNINSTALLLINK; the root is looked up again only
  // when one of its inputs changed since the last call.
  void Compute();
  // Forgets what Compute found (the next call looks up everything).
  void Invalidate() { Valid_ = false; }
  // Moves the cache below a new root (OVERRIDECACHE changed); rebootstrap
  // runs the bootstrap again once the cache has moved.
  void Relocate(const std::string &target, const std::function<void()> &rebootstrap);
  // The OVERRIDECACHE value last applied.
  const std::string &AppliedOverride() const { return AppliedOverride_; }
  void ClearAppliedOverride() { AppliedOverride_.clear(); }

private:
  TRunContext &Run_;
  bool Valid_ = false;
  std::string Root_, Link_;
  std::string CachedOverride_, CachedProduct_, CachedRevision_, CachedAllUsers_;
  std::string AppliedOverride_;
};

class TBootstrap {
public:
  TBootstrap(TRunContext &run, TEngineCache &cache) : Run_(run), Cache_(cache) {}

  // The bootstrap. resetDefaults false (the cache moved): the product
  // folder, start menu and all-users choice and what was taken from the
  // previous build stay.
  void Run(bool resetDefaults = true);
  // Below Program Files for an administrator, else beside the user's
  // documents; the title and a backslash appended.
  std::string DefaultProductFolder(bool admin) const;

  const std::string &ProductCode() const { return ProductCode_; }
  const std::string &RevisionCode() const { return RevisionCode_; }
  const std::string &PreviousDataFile() const { return PreviousDataFile_; }
  const TSelectionFile &PreviousSelection() const { return PreviousSelection_; }
  const std::string &PreviousDataFolder() const { return PreviousDataFolder_; }
  const std::vector<std::string> &ShortcutList() const { return ShortcutList_; }
  void ClearPreviousBuild() {
    PreviousDataFile_.clear();
    PreviousDataFolder_.clear();
    PreviousSelection_ = TSelectionFile();
    ShortcutList_.clear();
  }

private:
  // The component table at the start of a run: the compiled sizes, then the
  // placeholder component (first installation) or the cached selection file
  // and the installed base (maintenance).
  void LoadComponents(bool maintenance);
  void LoadPreviousBuild(bool needsUpgrade);

  TRunContext &Run_;
  TEngineCache &Cache_;
  std::string ProductCode_, RevisionCode_;
  bool HasInstanceFile_ = false;
  std::string PreviousDataFile_, PreviousDataFolder_;
  TSelectionFile PreviousSelection_;
  std::vector<std::string> ShortcutList_;
};

} // namespace setuphost
