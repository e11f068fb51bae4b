// Patches: an installer database that carries the rows a newer build of a
// package adds or changes, and the new files in an embedded cabinet.
//
//   summary information   Template: the target product codes, ";"-separated
//                         Revision number: the patch code
//                         Subject: the patch's display name
//   tables                every table of the package that the patch changes,
//                         with the package's schema, holding only the new and
//                         changed rows (merged into the package by primary key)
//   MsiPatchMetadata      Company, Property, Value (DisplayName, TargetProductVersion,
//                         TargetPackageCode, NewPackageCode, ...)
//   Media and File        new and changed files, numbered after the package's
//                         last file sequence, in cabinet "#PATCH.cab"
//   streams               the cabinet PATCH.cab
//
// Applying a patch merges it into a copy of the installed package (which
// gets the new package code) and reinstalls the product from that copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace msi {

namespace fs = std::filesystem;

struct PatchInfo {
  std::string patchCode, displayName;
  std::vector<std::string> targets; // product codes
  std::string newPackageCode;
};

// Throws DbError (ERROR_PATCH_PACKAGE_INVALID) when the file is not a patch.
PatchInfo ReadPatchInfo(const fs::path &patch);

// Writes base + patch to out (a new file).
void BuildPatchedPackage(const fs::path &base, const fs::path &patch, const fs::path &out);

// Writes a patch turning oldPackage into newPackage. newSourceDir: where the
// new package's uncompressed files lie (empty: next to the package).
void CreatePatch(const fs::path &oldPackage, const fs::path &newPackage, const fs::path &newSourceDir,
                 const fs::path &out);

} // namespace msi
