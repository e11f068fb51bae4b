// The current web media block and the run's fetch settings: what the
// "Web Media Block" statement sets and every later fetch of the block's
// files reads (the fetch itself is Media/WebMedia.h). The block passwords
// travel scrambled in the script's web media block table.
#pragma once

#include <string>
#include <vector>

namespace setuphost {

struct TWebMediaBlock {
  // Set by "Web Media Block".
  std::vector<std::string> Urls;
  std::string Archive;  // data folder + block name + ".7zip"
  std::string Password; // unscrambled
  // Fetch settings of the run: the resume choice of the download retry
  // dialog and the proxy of the proxy retry dialog.
  bool Resume = true;
  std::string ProxyServer, ProxyPort, ProxyUser, ProxyPassword;
  // The data folder of the earlier fetches of this run (media mode 2 moves
  // the block folders when it changes), and the upper-cased paths of local
  // archives that failed to extract and were replaced by a download.
  std::string PreviousDataFolder;
  std::vector<std::string> RejectedLocalArchives;
};

// The scrambled password of a block: the line after the first line at an
// even position of the table that equals name (ignoring case); empty when
// there is none.
std::string LookupBlockPassword(const std::vector<std::string> &table, const std::string &name);
// Each character XOR its position (mod 256), then pairs of hexadecimal
// digits written low digit first ("1A" is 0xA1). A pair that is not
// hexadecimal ends the password there.
std::string UnscramblePassword(const std::string &text);
// The inverse, for authoring tools and tests.
std::string ScramblePassword(const std::string &password);

} // namespace setuphost
