// The web media fetch: makes sure the files of a block folder are present in
// the data folder before a statement that needs them (the install actions
// whose files travel in a block, and "Apply Changes" for "OFFLINE\"). A
// block complete once has its marker file and is not fetched again; else its
// archive is taken from beside the setup or downloaded, extracted and
// placed; the folder "OFFLINE\" is copied from the setup's own data folder.
// Failed downloads and extractions are offered for retry through the retry
// dialogs of the user interface (none in silent mode).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Media/GrabMedia.h"
#include "Setuphost/WebMediaBlock.h"

namespace setuphost {
class TRunContext;
}

namespace setuphost::media {

// The fetch's errors: the caller shows the text and decides whether the
// script goes on.
inline constexpr const char *kDownloadFailed = "Unable to download installation data from the web";
inline constexpr const char *kExtractFailed = "Unable to extract installation data downloaded from the web";
inline constexpr const char *kCopyFailed = "Unable to copy installation data to local folders";

class TWebMediaError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The proxy the download goes through (the proxy retry dialog edits it).
struct TProxy {
  std::string Server, Port, User, Password;
};

// The download step; the URL-list download worker unless a test puts
// another in its place.
using TGrabFunction = std::function<web::TGrabMediaResult(TRunContext &, const web::TGrabMediaInputs &)>;

struct TFetchOptions {
  TGrabFunction Grab;
  // Whether the downloader still uses its lightweight transport (the
  // download retry dialog) or the HTTP client (the proxy retry dialog);
  // empty: ask the downloader.
  std::function<bool()> Lightweight;
  // Extraction attempts that end in a bad archive before the user is asked.
  int BadArchiveRetries = 10;
};

// Fetches the media of folder (a block folder such as "WEB1\", ending in a
// backslash) from urls / archive with password; resume and proxy are the
// run's settings, updated by the retry dialogs. Answers 1, or throws
// TWebMediaError with one of the three texts.
int FetchWebMedia(TRunContext &run, const std::string &folder, const std::vector<std::string> &urls,
                  const std::string &archive, bool &resume, TProxy &proxy, const std::string &password,
                  const TFetchOptions &options = {});

// The same with the current block and the run's fetch settings (what the
// install actions and "Apply Changes" call).
int FetchWebMedia(TRunContext &run, const std::string &folder, const TFetchOptions &options = {});

} // namespace setuphost::media
