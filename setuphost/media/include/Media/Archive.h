// Extraction and listing of setup archives through the archive library
// "vlm.lib".
//
// Archive and target are Windows paths of the machine root whose paths are
// given; they are mapped on the calling thread, so a worker's own
// file-system redirection guard applies. The library's callbacks run on the
// calling thread. Failures come back as a status whose detail is the
// listing text or "#" and the library's error number.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Setuphost/Status.h"

namespace win32 {
class PathMapper;
}

namespace setuphost::media {

// Progress of an extraction: current file name, bytes done and total;
// answers false to stop.
using ProgressCallback = std::function<bool(const std::string &fileName, uint64_t done, uint64_t total)>;

// Listing error texts.
inline constexpr const char *kArchiveNotFound = "The archive file was not found";
inline constexpr const char *kIllegalWildcardPath = "Illegal path used in a wildcard expression";
inline constexpr const char *kCannotOpenArchive =
    "The archive cannot be opened: unsupported archive or incorrect password";
inline constexpr const char *kGeneralOpenFailure = "General failure opening archive";

// The listing text of an error number.
std::string ListErrorText(int errorNumber);

// Lists the archive's entry names.
TResult<std::vector<std::string>> ListArchive(const win32::PathMapper &paths, const std::string &archive,
                                              const std::string &password);

// Extracts every entry of the archive below target. progress may be empty
// (then extraction always goes on). overwriteAnswer: non-zero replaces
// existing files, 0 keeps them. optionFlag: 0 drops the archive's folder
// names (every file lands directly in target), non-zero keeps them.
// Failures: the listing text, or "#" and the library's error number.
TStatus ExtractAll(const win32::PathMapper &paths, const std::string &archive, const std::string &password,
                   const std::string &target, const ProgressCallback &progress, int overwriteAnswer,
                   int optionFlag);

} // namespace setuphost::media
