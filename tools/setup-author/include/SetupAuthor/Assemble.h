// Assembles a runnable setup folder from a compiled script.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Setuphost/ScriptText.h"

namespace setupauthor {

class AssembleError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TAssembleOptions {
  std::filesystem::path Engine;  // the setuphost program
  std::filesystem::path Out;     // the setup folder (created)
  std::filesystem::path Support; // folder packed into <name>.res (may be empty)
  std::string Name = "setup";    // base name of the program
  bool WithMsi = true;           // write <name>.msi
  bool WithMsp = false;          // write <name>.msp
  bool WithRes = true;           // write <name>.res
};

// Writes <out>/<name> (the engine with the script appended), <name>.res,
// <name>.msi and the archive library vlm.lib, which the engine loads from its
// folder.
void AssembleSetup(const setuphost::TScriptLists &script, const TAssembleOptions &options);

// Packs a folder into a zip archive (an empty folder gives an archive
// without entries).
void PackFolder(const std::filesystem::path &folder, const std::filesystem::path &archive);

} // namespace setupauthor
