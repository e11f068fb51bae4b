// Reads arbitrary bytes as a Windows image's version resource. The reader
// must stay inside the data and answer either no version or a version whose
// texts are whole: every string table holds only complete strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Win32/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view image(reinterpret_cast<const char *>(data), size);
  auto info = win32::ParseVersionInfo(image);
  if (!info)
    return 0;
  // What was read came from the data: no text is longer than the image.
  for (const auto &table : info->StringTables)
    for (const auto &[key, value] : table.Strings)
      if (key.size() > size || value.size() > size)
        std::abort();
  if (info->Translations.size() > size / 4)
    std::abort();
  (void)info->FileVersion().Text();
  (void)info->String("CompanyName");
  return 0;
}
