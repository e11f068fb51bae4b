// Password-protected 7z archives through Debian's 7-Zip program (7zz):
// libarchive reads 7z but cannot decrypt its AES coder. The program runs as a
// child process; the password reaches it on its standard input (never on its
// command line, where every user of the machine could read it), and what it
// prints becomes the library's results.
//
// Nothing is written outside the target: the listing refuses unsafe names
// (absolute, drive letters, "..", control characters) and files below a
// link entry; the program extracts into a private folder inside the target,
// from which only regular files are moved into place, never through a link.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Vlm/Vlm.h"

namespace vlm {

struct SzEntry {
  std::string name; // Windows form ("\" separators)
  uint64_t size = 0;
  uint64_t fileTime = 0; // FILETIME, 0 when unknown
  bool folder = false;
  bool encrypted = false;
};

// The file starts with the 7z signature.
bool Is7zFile(const char *path);
// The program's path, or empty when it is not installed.
const std::string &SevenZipProgram();

// Lists the archive (links are passed over); with encrypted entries (and
// checkPassword) the password is checked by testing an encrypted file,
// unless the names were encrypted (listing them checked it). 0 or an error
// number: VLM_ERROR_ILLEGAL_PATH for an unsafe name, VLM_ERROR_CANNOT_OPEN
// for anything the program cannot open, list or decrypt.
int32_t SevenZipList(const char *archive, const std::string &password, std::vector<SzEntry> &out,
                     bool checkPassword = true);

// Extracts the wanted entries (all when wanted is null) below base, an
// existing resolved folder. 0 or an error number.
int32_t SevenZipExtract(const char *archive, const std::string &password, const std::string &base,
                        const std::set<std::string> *wanted, bool flatten, VlmProgressCallback progress,
                        VlmFileCallback fileCallback, VlmOverwriteCallback overwriteCallback);

// Shared with the libarchive path.
bool SafeParts(const char *name, std::vector<std::string> &parts);
std::string WindowsName(const std::vector<std::string> &parts);
bool MakeFolders(const std::string &base, const std::vector<std::string> &parts, size_t count);
uint64_t ToFileTime(int64_t seconds, long nanoseconds);

} // namespace vlm
