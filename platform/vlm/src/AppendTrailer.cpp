// Build step: appends a data file after the ELF image of a library, replacing
// whatever trailer it carried before.
//   vlm_append_trailer <library> <data file>

#include "Win32/ElfImage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <library> <data file>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path library = argv[1];
  auto end = win32::ElfImageEnd(library);
  if (!end) {
    std::fprintf(stderr, "%s: not an ELF image\n", argv[1]);
    return 1;
  }
  std::ifstream data(argv[2], std::ios::binary);
  if (!data) {
    std::fprintf(stderr, "%s: cannot read\n", argv[2]);
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::resize_file(library, *end, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::ofstream out(library, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}
