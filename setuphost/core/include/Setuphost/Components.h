// The component table: the optional parts a setup offers, in the order they
// were defined, which of them are selected, how large they are and which of
// them the user may see or change; and the selection file that carries the
// table (with the product folder, the persisted variables, the 64-bit mode
// and the cache override) from one run to the next.
//
// A name divides into levels at each backslash: Tools\Samples is the child
// Samples of Tools. Names compare without regard to case (code page 1252
// letters included). Besides the records the table keeps four name lists:
// the sizes (name, decimal byte count; the first pair of a name counts), the
// deleted components (kept in the table but never selected, counted or
// shown), the hidden ones (a component is shown only when neither it nor an
// ancestor is hidden) and the locked ones (the user may not change a
// component when it or an ancestor is locked).
//
// Everything runs on the interpreter's thread; the dialogs read and change
// the table from the same thread. No locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Setuphost/SelectionFile.h"
#include "Setuphost/Status.h"

namespace setuphost {

class TMessages;
class TRunContext;

// One component of the table.
struct TComponent {
  std::string Name;
  // "TRUE" or "FALSE" as written; read with the truth test. Empty: not set
  // yet (the next "Define Component" sets it).
  std::string Selected;
  // Shown by the dialogs for the focused component; never stored in a file.
  std::string Description;
};

// Trailer line 4 of a full write.
enum class ETrailerLine4 {
  Empty,        // "Save Feature Selections"
  ShortDataDir, // the installer cache: the short (8.3) form of DATADIR
};

// What a full load does with the file's size list.
enum class ELoadSizes {
  Keep, // appended to the size list (the start of a maintenance run)
  Drop, // read and dropped: an upgrade keeps the new build's sizes
};

class TComponentTable {
public:
  // Defined and selected before the script runs on a first installation; it
  // carries the size of everything that belongs to no named component and
  // is never shown.
  static constexpr const char *Placeholder = "QRIX-PREDEF-COMPONENT";

  // -- Queries ------------------------------------------------------------
  const std::vector<TComponent> &Components() const { return Components_; }
  size_t Count() const { return Components_.size(); }
  // Position of a component, -1 when there is none.
  long IndexOf(std::string_view name) const;
  bool Exists(std::string_view name) const { return IndexOf(name) >= 0; }
  bool IsDeleted(std::string_view name) const;
  // In the hidden list itself / itself or one of its ancestors.
  bool IsHidden(std::string_view name) const;
  bool IsHiddenWithAncestors(std::string_view name) const;
  // In the locked list itself / itself or one of its ancestors.
  bool IsLocked(std::string_view name) const;
  bool IsLockedWithAncestors(std::string_view name) const;
  // Exists, is not deleted and its state passes the truth test.
  bool IsSelected(std::string_view name) const;
  // Whether a dialog shows the component: it exists, is not deleted, is
  // not the placeholder and neither it nor an ancestor is hidden.
  bool IsShown(std::string_view name) const;
  // The size in bytes of the first size pair of the name; 0 without one (or
  // with a size text that is not a number).
  int64_t Size(std::string_view name) const;
  // The sizes of the selected components that are not deleted, less the
  // installed base; negative when the user deselected more than was added.
  int64_t SelectedTotal() const;
  // The sizes of what the cached selection file marked as installed
  // (maintenance); 0 on a first installation.
  int64_t InstalledBase() const { return InstalledBase_; }
  void SetInstalledBase(int64_t bytes) { InstalledBase_ = bytes; }

  const std::vector<std::string> &DeletedList() const { return Deleted_; }
  const std::vector<std::string> &HiddenList() const { return Hidden_; }
  const std::vector<std::string> &LockedList() const { return Locked_; }
  const std::vector<std::pair<std::string, std::string>> &SizeList() const { return Sizes_; }

  // A byte count for the dialogs: "1,048,575 bytes", "2,048 KB", "1,024 MB";
  // a negative count in bytes ("-512 bytes"). The unit words come from the
  // message table.
  static std::string FormatSize(int64_t bytes, const TMessages &messages);

  // -- Changes ------------------------------------------------------------
  // Empties the records and the deleted, hidden and locked lists; the size
  // list stays.
  void Clear();
  // The size list of the compiled script: four lines per component (name,
  // size, state word, number); appends (name, size) for each.
  void AddCompiledSizes(const std::vector<std::string> &components);
  // Defines a component, or redefines one: a deleted component comes back,
  // the description is replaced, an existing selection is kept (state only
  // fills an empty one). A name without a size pair gets (name, "0"). A name
  // that a selection file cannot hold (a line break in it, or the separator
  // "$") is ignored.
  void Define(std::string_view name, std::string_view description, std::string_view state);
  // Define with a translated name: a non-zero size of the untranslated name
  // is carried over to the translated one first, so that the size known at
  // build time survives translation.
  void DefineTranslated(std::string_view untranslated, std::string_view name, std::string_view description,
                        std::string_view state);
  // "TRUE" or "FALSE"; nothing for an unknown component.
  void SetState(std::string_view name, bool selected);
  // A size text that is a 64-bit integer sets the size of an existing
  // component (the first pair of the name, else a new pair); false when
  // nothing changed.
  bool SetSpace(std::string_view name, std::string_view sizeText);
  // true: the first locked entry of the name goes; false: the name is
  // locked when the component exists and is not itself locked already.
  void SetChoice(std::string_view name, bool userMayChange);
  // true: the first hidden entry of the name goes; false: the name is
  // hidden when the component exists and is not itself hidden already.
  void SetVisibility(std::string_view name, bool visible);
  // The name joins the deleted list when it exists and is not deleted yet.
  void Delete(std::string_view name);

  // -- Selection files ----------------------------------------------------
  // The file text of the table with a trailer made of the given values.
  struct TTrailer {
    std::string TargetDir, AllUsers, StartMenu, Line4;
    // Persisted variables: name, current value.
    std::vector<std::pair<std::string, std::string>> Variables;
    std::string Mode64 = "Win32";
    std::string OverrideCache;
  };
  std::string SelectionText(const TTrailer &trailer) const;
  // The trailer of the run as it stands: TARGETDIR, ALLUSERS, STARTMENU,
  // line 4 as asked, the persisted variables, the 64-bit mode, OVERRIDECACHE.
  static TTrailer CurrentTrailer(TRunContext &run, ETrailerLine4 line4);

  // Creates or overwrites path with the table and the run's trailer.
  TStatus FullWrite(TRunContext &run, const std::string &path, ETrailerLine4 line4) const;
  // Refreshes the trailer of an existing file: its component sections and
  // the first four trailer lines stay, the persisted variables, the 64-bit
  // mode and OVERRIDECACHE are written anew. The file is replaced as a
  // whole (never left half written). Nothing happens when there is no file.
  static TStatus UpdateWrite(TRunContext &run, const std::string &path);
  // Reads a file into the table (the start of a maintenance run, or an
  // upgrade that takes the old build's choices) and applies its trailer;
  // false when there is no readable file.
  bool FullLoad(TRunContext &run, const std::string &path, ELoadSizes sizes);
  // Merges a file ("Load Feature Selections"): components of the table take
  // the loaded states, the deleted, hidden and locked lists are replaced,
  // sizes and trailer line 4 are dropped, the rest of the trailer applies;
  // false when there is no readable file.
  bool MergeLoad(TRunContext &run, const std::string &path);
  // The same on a parsed file.
  void Load(TRunContext &run, const TSelectionFile &file, ELoadSizes sizes);
  void Merge(TRunContext &run, const TSelectionFile &file);
  // The component sections of a full load alone (sections 1 to 6).
  void LoadSections(const TSelectionFile &file, ELoadSizes sizes);
  // Trailer line 4 of the last full load: the data folder of the build
  // that wrote the file.
  const std::string &PreviousDataFolder() const { return PreviousDataFolder_; }

private:
  long SizeIndex(std::string_view name) const;
  static void ApplyTrailer(TRunContext &run, const TSelectionFile &file);

  std::vector<TComponent> Components_;
  std::vector<std::string> Deleted_, Hidden_, Locked_;
  std::vector<std::pair<std::string, std::string>> Sizes_;
  int64_t InstalledBase_ = 0;
  std::string PreviousDataFolder_;
};

// Names of components compare so: case ignored for the letters of code page
// 1252.
bool SameComponentName(std::string_view a, std::string_view b);

} // namespace setuphost
