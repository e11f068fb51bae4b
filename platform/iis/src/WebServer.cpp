/*
 * Chooses the back end by version: above 69 the config subfolder, otherwise the metabase.
 */
#include "Iis/WebServer.h"

namespace iis {

std::unique_ptr<WebServer> Open(const std::filesystem::path &inetsrvFolder, uint32_t version,
                                const std::string &computerName) {
  if (version > 69)
    return OpenApplicationHost(inetsrvFolder / "config");
  return OpenMetabase(inetsrvFolder, computerName);
}

} // namespace iis
