#include "Setuphost/Bootstrap.h"

#include "Setuphost/Names.h"

namespace setuphost {

namespace {

// The folder registered for a product's installer cache (HKEY_LOCAL_MACHINE
// first), as stored.
std::optional<std::string> RegisteredCache(const IRegistry &registry, const std::string &productCode) {
  auto folder = ReadRegistryString(registry, registry::Root::LocalMachine, key::IdentCache + productCode, "");
  if (!folder || folder->empty())
    folder = ReadRegistryString(registry, registry::Root::CurrentUser, key::IdentCache + productCode, "");
  return folder;
}

} // namespace

void TEngineCache::Compute() {
  TVariableManager &store = Run_.Store;
  if (Valid_ && store.Holds(var::OverrideCache, CachedOverride_) &&
      store.Holds(var::ProductCode, CachedProduct_) && store.Holds(var::RevisionCode, CachedRevision_) &&
      store.Holds(var::AllUsers, CachedAllUsers_)) {
    if (!store.Holds(var::EngineCache, Root_))
      store.Put(var::EngineCache, Root_);
    if (!store.Holds(var::UninstallLink, Link_))
      store.Put(var::UninstallLink, Link_);
    return;
  }
  const std::string overrideCache = store.Get(var::OverrideCache);
  const std::string productCode = store.Get(var::ProductCode);
  const std::string revision = store.Get(var::RevisionCode);
  const std::string allUsers = store.Get(var::AllUsers);
  CachedOverride_ = overrideCache;
  CachedProduct_ = productCode;
  CachedRevision_ = revision;
  CachedAllUsers_ = allUsers;
  Valid_ = true;
  std::string root;
  if (!overrideCache.empty()) {
    root = WithSlash(overrideCache);
  } else {
    // A cache registered for the product counts when its last name is the
    // revision: its parent is the root.
    if (auto known = RegisteredCache(Run_.Machine.Registry, productCode)) {
      const std::string path = wintext::WithoutBackslash(*known);
      if (!path.empty() && SameText(FileNameOf(path), revision))
        root = FolderOf(path);
    }
    if (root.empty()) {
      IFacts &facts = Run_.Machine.Facts;
      if (IsTrue(allUsers)) {
        root = facts.SpecialFolder(csidl::CommonAppData);
      } else {
        root = facts.SpecialFolder(csidl::LocalAppData);
        if (root.empty())
          root = facts.SpecialFolder(csidl::AppData);
      }
    }
  }
  Root_ = WithSlash(root) + revision + "\\";
  Link_ = Root_ + FileNameOf(Run_.Engine.ProgramPath);
  store.Put(var::EngineCache, Root_);
  store.Put(var::UninstallLink, Link_);
}

void TEngineCache::Relocate(const std::string &target, const std::function<void()> &rebootstrap) {
  IFiles &files = Run_.Machine.Files;
  const std::string folder = WithSlash(target);
  const std::string revision = Run_.Store.Get(var::RevisionCode);
  // The cache as it is now, from the root that applied before the change.
  const std::string old = Valid_ ? Root_ : Run_.Store.Get(var::EngineCache);
  const std::string moved = folder + revision + "\\";
  bool ok = true;
  if (!old.empty() && !SameText(old, moved) && files.DirectoryExists(old))
    ok = files.MoveFolder(old, moved).Ok();
  if (!ok) {
    Run_.Vars.SetVariable(var::OverrideCache, "", "Failed Cache Override");
    AppliedOverride_.clear();
    Valid_ = false;
    return;
  }
  const std::string previousOverride = AppliedOverride_;
  Run_.Vars.SetVariable(var::OverrideCache, folder, context::Override);
  AppliedOverride_ = folder;
  rebootstrap();
  // Remove the folders the move left empty, deepest first: the old cache
  // folder and the root of an earlier relocation (never a system folder).
  if (files.DirectoryExists(old))
    files.RemoveEmptyFolder(old);
  if (!previousOverride.empty() && !SameText(previousOverride, folder) &&
      files.DirectoryExists(previousOverride))
    files.RemoveEmptyFolder(previousOverride);
}

std::string TBootstrap::DefaultProductFolder(bool admin) const {
  IFacts &facts = Run_.Machine.Facts;
  if (admin)
    return facts.SpecialFolder(csidl::ProgramFiles) + Run_.Title + "\\";
  const std::string docs = facts.SpecialFolder(csidl::Personal);
  return FolderOf(docs.substr(0, docs.empty() ? 0 : docs.size() - 1)) + Run_.Title + "\\";
}

void TBootstrap::Run(bool resetDefaults) {
  TRunContext &run = Run_;
  IFiles &files = run.Machine.Files;
  ProductCode_ = run.Script.ProductCode;
  RevisionCode_ = run.Script.RevisionCode;
  const std::string instance = run.Engine.ExeDir + "instance.dat";
  HasInstanceFile_ = false;
  if (files.FileExists(instance)) {
    HasInstanceFile_ = true;
    // Three short lines are all it can hold; what follows them is not read.
    std::vector<std::string> lines = SplitLines(files.ReadFileHead(instance, 64 * 1024).ValueOr(""));
    if (lines.size() > 0)
      ProductCode_ = lines[0];
    if (lines.size() > 1)
      RevisionCode_ = lines[1];
    if (lines.size() > 2)
      run.Title = lines[2];
  }
  auto set = [&](const char *name, const std::string &value) {
    run.Vars.SetVariable(name, value, context::Bootstrap);
  };
  set(var::ProductCode, ProductCode_);
  set(var::RevisionCode, RevisionCode_);
  Cache_.Invalidate();
  Cache_.Compute();
  set(var::DataDir,
      run.Script.MediaMode == 2 ? run.Store.Get(var::EngineCache) : run.Engine.ExeDir + "data\\");

  bool needsUpgrade = false, installed = false;
  try {
    installed = run.Installer.ProductState(ProductCode_) == EInstallState::Default;
    needsUpgrade = installed && run.Installer.ProductRevision(ProductCode_) != RevisionCode_;
  } catch (...) {
    installed = needsUpgrade = false;
  }
  const bool maintenance = !needsUpgrade && installed;
  set(var::NeedsUpgrade, TruthText(needsUpgrade));
  set(var::Maintenance, TruthText(maintenance));
  if (!maintenance && resetDefaults) {
    const bool admin = run.Machine.Facts.IsAdministrator();
    set(var::TargetDir, DefaultProductFolder(admin));
    set(var::StartMenu, run.Title);
    set(var::AllUsers, TruthText(admin));
  }
  if (resetDefaults)
    LoadComponents(maintenance);
  // Bootstrapping again (the engine cache moved) keeps what the first pass
  // took from the previous build and the choices made since.
  if (resetDefaults)
    LoadPreviousBuild(needsUpgrade);
  set(var::NewInstance, TruthText(!HasInstanceFile_ && (maintenance || needsUpgrade)));
}

void TBootstrap::LoadComponents(bool maintenance) {
  TRunContext &run = Run_;
  TComponentTable &table = run.State.Components;
  // The table starts from the sizes known at build time.
  table = TComponentTable();
  table.AddCompiledSizes(run.Script.Components);
  if (!maintenance) {
    table.Define(TComponentTable::Placeholder, "", "TRUE");
    return;
  }
  // Maintenance starts from the choices cached at installation; what they
  // selected is the installed base that the selected total grows from.
  table.FullLoad(run, run.Store.Get(var::EngineCache) + run.Engine.BaseName + ".dat", ELoadSizes::Keep);
  table.SetInstalledBase(table.SelectedTotal());
}

void TBootstrap::LoadPreviousBuild(bool needsUpgrade) {
  TRunContext &run = Run_;
  IFiles &files = run.Machine.Files;
  PreviousDataFile_.clear();
  // the data folder named by the cached selection file of a maintenance run
  PreviousDataFolder_ = run.State.Components.PreviousDataFolder();
  PreviousSelection_ = TSelectionFile();
  // The installer cache of the build registered for this product.
  std::optional<std::string> folder = RegisteredCache(run.Machine.Registry, ProductCode_);
  if (!folder || folder->empty() || !files.DirectoryExists(WithSlash(*folder)))
    return;
  const std::string dir = WithSlash(*folder);
  // Its selection file: the only data file there, or else the first one
  // that has the rest of a cached build beside it.
  std::vector<std::string> candidates;
  for (const std::string &name : files.ListFiles(dir, "*.dat"))
    if (!SameText(name, "instance.dat"))
      candidates.push_back(name);
  std::string chosen;
  if (candidates.size() == 1) {
    chosen = candidates[0];
  } else {
    for (const std::string &name : candidates) {
      const std::string base = dir + name.substr(0, name.size() - 4);
      bool complete = true;
      for (const char *ext : {".exe", ".res", ".msi", ".par"})
        complete = complete && files.FileExists(base + ext);
      if (complete) {
        chosen = name;
        break;
      }
    }
  }
  if (chosen.empty())
    return;
  PreviousDataFile_ = dir + chosen;
  const std::string base = dir + chosen.substr(0, chosen.size() - 4);
  if (auto shortcuts = files.ReadFile(base + ".lnk"))
    ShortcutList_ = SplitLines(*shortcuts);

  // An upgrade takes the old build's choices over when the script asks so.
  if (!needsUpgrade || run.Vars.CompilerVariable("#LOADOLDDATA#") != "TRUE")
    return;
  auto text = files.ReadFile(PreviousDataFile_);
  if (!text)
    return;
  PreviousSelection_ = ParseSelectionFile(*text);
  // The old build's components and choices join the table; its sizes are
  // never used (the new build's sizes stay).
  run.State.Components.Load(run, PreviousSelection_, ELoadSizes::Drop);
  PreviousDataFolder_ = run.State.Components.PreviousDataFolder();
}

} // namespace setuphost
