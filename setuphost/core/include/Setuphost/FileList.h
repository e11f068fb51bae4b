// The file listing of "Find All Files" and "Delete Files Recursive".
//
// EnumerateFiles(P, sub, names) lists the folder part F of P (with its
// closing backslash) and takes the file-name part M as the mask. For each
// folder of F, in the order the file system lists them: with sub, the
// listing of F + folder + "\" + M comes first; then, with names, F + folder
// itself. After all folders come the files of F that match M. So a
// folder's contents come before its own name, and a folder's files after
// all its subfolders. A link to a folder counts as a folder but is never
// descended into (a link may lead out of the tree or back into it); a
// folder that cannot be read adds nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Setuphost/Machine.h"

namespace setuphost {

struct TFileListHooks {
  // Called once at the start of every folder's listing with a counter that
  // runs 0 … 100 and starts again.
  std::function<void(int cycle)> OnFolder;
  // Called for every file before it is added.
  std::function<void(const std::string &path)> OnFile;
  // Asked after every subfolder and every file; true stops the listing.
  std::function<bool()> Stop;
};

// Appends the listing to out; false when a hook stopped it.
bool EnumerateFiles(const TFolderLister &list, const std::string &pathAndMask, bool subfolders,
                    bool folderNames, std::vector<std::string> &out, const TFileListHooks &hooks = {});

// The list as one text: entries joined by "|"; an entry that holds a blank,
// a control character, a double quote or "|" is written between double
// quotes with its double quotes doubled; a single empty entry is written as
// two double quotes.
std::string FileListText(const std::vector<std::string> &entries);

} // namespace setuphost
