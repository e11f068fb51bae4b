/*
 * Wraps the archive library's C-style calls behind status results. Archive and target paths are
 * mapped to host paths first. ExtractAll lists the archive through ListArchive and then passes
 * every listed name as the selection to extract. The library's callbacks get no context pointer,
 * so each call installs a thread_local CallbackState through StateScope, and the password,
 * progress and overwrite callbacks read it. The scope puts back the previous state when it ends.
 */
#include "Media/Archive.h"

#include "Vlm/Vlm.h"
#include "Win32/Paths.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace setuphost::media {
namespace {

// The library's callbacks carry no context: the extraction in progress on
// this thread keeps it here.
struct CallbackState {
  std::string password;
  // Set by the first password request, so a later request in the same call answers 0 instead of
  // handing over the same password again.
  bool passwordGiven = false;
  int overwriteAnswer = 0;
  const ProgressCallback *progress = nullptr;
};
// Points at the state of the call in progress on this thread, or is null outside ListArchive and
// ExtractAll. Callbacks then fall back to their defaults.
thread_local CallbackState *tState = nullptr;

int32_t PasswordCallback(char *buffer) {
  if (!tState || tState->passwordGiven)
    return 0;
  tState->passwordGiven = true;
  // At most VLM_PASSWORD_BUFFER_SIZE - 1 bytes are copied, so the terminating zero always fits; a
  // longer password is cut.
  const size_t n = std::min(tState->password.size(), static_cast<size_t>(VLM_PASSWORD_BUFFER_SIZE - 1));
  std::memcpy(buffer, tState->password.data(), n);
  buffer[n] = 0;
  return 1;
}

int32_t ProgressThunk(const char *fileName, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow,
                      uint32_t totalHigh) {
  // With no state or an empty callback the answer is 1, so extraction goes on, matching the
  // header's rule for an empty progress.
  if (!tState || !tState->progress || !*tState->progress)
    return 1;
  // The library passes 64-bit counts as two 32-bit halves: for example high 1 and low 5 give
  // 4294967301.
  const uint64_t done = (static_cast<uint64_t>(doneHigh) << 32) | doneLow;
  const uint64_t total = (static_cast<uint64_t>(totalHigh) << 32) | totalLow;
  return (*tState->progress)(fileName ? fileName : "", done, total) ? 1 : 0;
}

int32_t SecondCallback(int32_t, int32_t) {
  return 1;
}

int32_t OverwriteCallback(const char *, uint32_t, uint32_t, uint32_t, uint32_t, const char *, uint32_t,
                          uint32_t, uint32_t, uint32_t) {
  // A non-zero overwriteAnswer replaces every existing file; 0, or no state, skips them.
  return tState && tState->overwriteAnswer ? VLM_OVERWRITE_ALL : VLM_OVERWRITE_SKIP;
}

struct StateScope {
  CallbackState state;
  CallbackState *previous;
  // Saves the outer pointer so that a nested scope on the same thread restores it on destruction,
  // even when an exception leaves the call.
  StateScope() : previous(tState) { tState = &state; }
  ~StateScope() { tState = previous; }
};

// The kind of a listing error.
EError ListErrorKind(int errorNumber) {
  // Matches ListErrorText case by case, so a status's kind and text always describe the same error
  // number.
  switch (errorNumber) {
  case VLM_ERROR_NOT_FOUND:
    return EError::FileNotFound;
  case VLM_ERROR_ILLEGAL_PATH:
    return EError::InvalidName;
  case VLM_ERROR_CANNOT_OPEN:
    return EError::Damaged;
  default:
    return EError::Failed;
  }
}

} // namespace

std::string ListErrorText(int errorNumber) {
  switch (errorNumber) {
  case VLM_ERROR_NOT_FOUND:
    return kArchiveNotFound;
  case VLM_ERROR_ILLEGAL_PATH:
    return kIllegalWildcardPath;
  case VLM_ERROR_CANNOT_OPEN:
    return kCannotOpenArchive;
  default:
    return kGeneralOpenFailure;
  }
}

TResult<std::vector<std::string>> ListArchive(const win32::PathMapper &paths, const std::string &archive,
                                              const std::string &password) {
  // A wildcard in the archive path is refused before mapping, with the same text the library's
  // illegal-path error gives.
  if (archive.find_first_of("*?") != std::string::npos)
    return TStatus(EError::InvalidName, kIllegalWildcardPath);
  auto host = paths.TryToHost(archive);
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + archive);
  try {
    StateScope scope;
    scope.state.password = password;
    VlmListEntry *entries = nullptr;
    int32_t count = 0;
    uintptr_t handle =
        OpenListArchive(host->c_str(), 0, PasswordCallback, 0, 0, 0, password.c_str(), &entries, &count);
    // A zero handle means the open failed; the error number is then fetched and turned into both a
    // kind and a listing text.
    if (!handle) {
      const int error = GetLastArchiveError(0);
      return TStatus(ListErrorKind(error), ListErrorText(error));
    }
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    // The names are copied into strings before CloseListArchive, so the result does not rely on
    // the library's entry array after the handle is closed.
    for (int32_t i = 0; i < count; ++i)
      names.emplace_back(entries[i].name);
    CloseListArchive(handle);
    return names;
  } catch (const std::exception &e) {
    return TStatus(EError::Failed, e.what());
  }
}

TStatus ExtractAll(const win32::PathMapper &paths, const std::string &archive, const std::string &password,
                   const std::string &target, const ProgressCallback &progress, int overwriteAnswer,
                   int optionFlag) {
  // Listing first lets open errors come back with the listing text. Its names also become the
  // selection, which is how every entry gets extracted.
  auto list = ListArchive(paths, archive, password);
  if (!list)
    return list.Status();
  auto hostArchive = paths.TryToHost(archive);
  auto hostTarget = paths.TryToHost(target);
  if (!hostArchive || !hostTarget)
    return TStatus(EError::InvalidName, "cannot map " + (hostArchive ? target : archive));
  try {
    // These pointers refer into *list, which lives to the end of the function, so the selection
    // stays valid while ExtractArchive runs.
    std::vector<const char *> names;
    names.reserve(list->size());
    for (const auto &n : *list)
      names.push_back(n.c_str());
    VlmFileSelection selection{names.data(), static_cast<int32_t>(names.size())};
    StateScope scope;
    scope.state.password = password;
    scope.state.overwriteAnswer = overwriteAnswer;
    scope.state.progress = &progress;
    const int32_t ok =
        ExtractArchive(hostArchive->c_str(), 1, hostTarget->c_str(), &selection, optionFlag == 0 ? 1 : 0,
                       password.c_str(), PasswordCallback, ProgressThunk, SecondCallback, OverwriteCallback);
    if (ok)
      return TStatus::Success();
    // A failed extraction reports "#" and the library's error number, for example "#7" for error
    // 7.
    return TStatus(EError::Failed, "#" + std::to_string(GetLastArchiveError(0)));
  } catch (const std::exception &e) {
    return TStatus(EError::Failed, e.what());
  }
}

} // namespace setuphost::media
