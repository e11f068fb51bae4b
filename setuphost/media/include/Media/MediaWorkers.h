// The two workers that place web media into the installer cache:
// TExtractMedia unpacks a downloaded (or local) block archive into the
// temporary folder "qrix\" and distributes its files to their target
// folders; TCopyMedia copies the "offline" and "mergemod" media of an
// uncompressed setup. Each runs on a TWorker while the main thread waits in
// WaitForWorker (after a cancel, the liveness watchdog gives up a worker
// that stops reporting progress for one watchdog period), reports through
// ReportProgress and hands back its result.
//
// Paths are Windows paths of the run's machine; the workers map them on
// their own thread through the current machine root. NTFS compression of
// the cache (QRIX_COMPRESS_INSTALLER_CACHE) has no counterpart on Linux and
// is not applied.
#pragma once

#include <string>

#include "Setuphost/Worker.h"

namespace setuphost {
class TRunContext;
}

namespace setuphost::media {

struct TExtractMediaInputs {
  std::string Archive;        // the block archive ("<block>.7zip")
  std::string Target;         // the installer cache folder (data folder)
  std::string Password;       // may be empty
  bool KeepArchive = false;   // when false the archive is deleted after a success
  std::string ProgressPrefix; // first line of the progress text
};

struct TExtractMediaResult {
  bool Result = false;
  // The listing failed with "The archive cannot be opened: unsupported
  // archive or incorrect password".
  bool BadArchive = false;
  std::string Error; // the listing text, "#" and the library's number, or why a move failed
  TWorkerOutcome Wait;
};

// Runs TExtractMedia to its end. The file table of the script (list 19:
// block name, archive-relative path, target folder key) says where single
// files go; the rest of the block's folder is moved to Target + block name.
// COPYWEBLOCK, when set, receives a copy of the archive first.
TExtractMediaResult ExtractMedia(TRunContext &run, const TExtractMediaInputs &inputs);

struct TCopyMediaInputs {
  std::string Source;      // the setup's own data folder (EXEDIR + "data\")
  std::string Destination; // the installer cache folder
};

struct TCopyMediaResult {
  bool Result = false;
  std::string Error;
  TWorkerOutcome Wait;
};

// Runs TCopyMedia to its end: the files below Source "offline\" go below
// Destination "offline\", those below Source "mergemod\" directly below
// Destination. A file already in place is kept. With #CACHESOURCES# "TRUE"
// in media mode 2 the files are copied, otherwise moved.
TCopyMediaResult CopyMedia(TRunContext &run, const TCopyMediaInputs &inputs);

// Every file below source goes to the same relative place below destination
// (folders created). Moving makes an existing destination file writable,
// deletes it and moves the file; copying overwrites. The first failure ends
// the operation with false. After a complete move the source tree is removed.
// Host paths; links below source are neither followed nor moved.
bool MoveOrCopyTree(const std::string &source, const std::string &destination, bool move);

} // namespace setuphost::media
