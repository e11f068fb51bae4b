#include "Win32/ElfImage.h"

#include <algorithm>
#include <fstream>

namespace win32 {
namespace {

struct Reader {
  std::span<const uint8_t> bytes;
  bool little = true;
  bool ok = true;

  uint64_t Get(uint64_t offset, int size) {
    if (offset > bytes.size() || bytes.size() - offset < static_cast<uint64_t>(size)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      uint64_t b = bytes[offset + static_cast<uint64_t>(little ? i : size - 1 - i)];
      v |= b << (8 * i);
    }
    return v;
  }
};

bool CheckedEnd(uint64_t offset, uint64_t size, uint64_t &end) {
  if (offset > UINT64_MAX - size)
    return false;
  end = std::max(end, offset + size);
  return true;
}

} // namespace

std::optional<uint64_t> ElfImageEnd(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    return std::nullopt;
  const bool is64 = bytes[4] == 2;
  if (bytes[4] != 1 && bytes[4] != 2)
    return std::nullopt;
  if (bytes[5] != 1 && bytes[5] != 2)
    return std::nullopt;
  Reader r{bytes, bytes[5] == 1};
  const int word = is64 ? 8 : 4;
  const uint64_t phoff = r.Get(is64 ? 0x20 : 0x1c, word);
  const uint64_t shoff = r.Get(is64 ? 0x28 : 0x20, word);
  const uint64_t ehsize = r.Get(is64 ? 0x34 : 0x28, 2);
  const uint64_t phentsize = r.Get(is64 ? 0x36 : 0x2a, 2);
  const uint64_t phnum = r.Get(is64 ? 0x38 : 0x2c, 2);
  const uint64_t shentsize = r.Get(is64 ? 0x3a : 0x2e, 2);
  const uint64_t shnum = r.Get(is64 ? 0x3c : 0x30, 2);
  if (!r.ok)
    return std::nullopt;
  uint64_t end = ehsize;
  if (phnum > 0) {
    if (phentsize < (is64 ? 56u : 32u) || !CheckedEnd(phoff, phentsize * phnum, end))
      return std::nullopt;
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t at = phoff + i * phentsize;
      const uint64_t offset = r.Get(at + (is64 ? 0x08 : 0x04), word);
      const uint64_t filesz = r.Get(at + (is64 ? 0x20 : 0x10), word);
      if (!r.ok || !CheckedEnd(offset, filesz, end))
        return std::nullopt;
    }
  }
  if (shnum > 0) {
    if (shentsize < (is64 ? 64u : 40u) || !CheckedEnd(shoff, shentsize * shnum, end))
      return std::nullopt;
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t at = shoff + i * shentsize;
      const uint64_t type = r.Get(at + 4, 4);
      const uint64_t offset = r.Get(at + (is64 ? 0x18 : 0x10), word);
      const uint64_t size = r.Get(at + (is64 ? 0x20 : 0x14), word);
      if (!r.ok)
        return std::nullopt;
      const uint64_t SHT_NULL = 0, SHT_NOBITS = 8;
      if (type == SHT_NULL || type == SHT_NOBITS)
        continue;
      if (!CheckedEnd(offset, size, end))
        return std::nullopt;
    }
  }
  return end;
}

std::optional<uint64_t> ElfImageEnd(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  // Header tables normally sit at the start and the end of the file; reading
  // the whole file keeps this simple and files are at most a few megabytes.
  std::vector<uint8_t> bytes(size);
  if (size && !in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  auto end = ElfImageEnd(bytes);
  if (!end || *end > size)
    return std::nullopt;
  return end;
}

std::optional<std::vector<uint8_t>> ReadElfTrailer(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = ElfImageEnd(bytes);
  if (!end || *end > bytes.size())
    return std::nullopt;
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(*end), bytes.end());
}

std::filesystem::path RunningProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

} // namespace win32
