/*
 * Finds where an ELF image ends, in a file or in memory, so that bytes appended after it can be
 * read as a trailer. ImageEnd reads the ELF header and then the program and section header tables,
 * and takes the furthest byte reached by the header, either table, any segment's file range or any
 * section with file contents. Reader serves header fields from memory or, for a file, from ranges
 * that Need loads before Get reads them, and it records every failure in ok. A bad magic, class or
 * byte order, a damaged table or an end past the file's size gives an empty result.
 */
#include "Win32/ElfImage.h"

#include <algorithm>
#include <fstream>

namespace win32 {
namespace {

// Reads header fields either from bytes in memory or, for a file, from the
// few ranges the headers occupy: the ELF header and the two header tables are
// loaded with Need() before their fields are read, so the sections themselves
// are never read.
struct Reader {
  std::span<const uint8_t> bytes; // everything, when reading from memory
  // Set from the header's data-encoding byte before any field wider than one byte is read.
  bool little = true;
  // Sticky: any failed Need or Get clears it, so a caller can run several Gets and check once
  // afterwards.
  bool ok = true;
  std::ifstream *file = nullptr;
  uint64_t fileSize = 0;
  // Find searches these ranges in order. A field must lie wholly inside one loaded range, because
  // a field that straddles two ranges is not found.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> loaded; // (offset, bytes) read from the file

  // Makes [offset, offset + size) available; false when it lies outside the data.
  bool Need(uint64_t offset, uint64_t size) {
    if (!file) {
      ok = ok && Find(offset, size) != nullptr;
      return ok;
    }
    // The comparisons are arranged so that offset + size is never computed and cannot overflow,
    // and the size cap is checked before the buffer is allocated.
    if (offset > fileSize || fileSize - offset < size || size > kMaxTable) {
      ok = false;
      return false;
    }
    std::vector<uint8_t> part(static_cast<size_t>(size));
    // Clears eof or fail flags left by an earlier read, so that the seek and the read can succeed.
    file->clear();
    file->seekg(static_cast<std::streamoff>(offset));
    if (size && !file->read(reinterpret_cast<char *>(part.data()), static_cast<std::streamsize>(size))) {
      ok = false;
      return false;
    }
    loaded.emplace_back(offset, std::move(part));
    return true;
  }

  uint64_t Get(uint64_t offset, int size) {
    const uint8_t *at = Find(offset, static_cast<uint64_t>(size));
    if (!at) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      // Puts byte i of the value's order at bit 8*i. For example, with size 2 the bytes 34 12 give
      // 0x1234 when little-endian, and the bytes 12 34 give the same value when big-endian.
      uint64_t b = at[little ? i : size - 1 - i];
      v |= b << (8 * i);
    }
    return v;
  }

private:
  // Header tables are at most 65535 entries of at most 65535 bytes each.
  static constexpr uint64_t kMaxTable = uint64_t(65535) * 65535;

  const uint8_t *Find(uint64_t offset, uint64_t size) const {
    if (!file)
      return offset <= bytes.size() && bytes.size() - offset >= size ? bytes.data() + offset : nullptr;
    for (const auto &[start, part] : loaded)
      if (offset >= start && offset - start <= part.size() && part.size() - (offset - start) >= size)
        return part.data() + (offset - start);
    return nullptr;
  }
};

// Returns false when offset + size would overflow; otherwise raises end to at least that sum. For
// example, offset 0x1000 with size 0x200 makes end at least 0x1200.
bool CheckedEnd(uint64_t offset, uint64_t size, uint64_t &end) {
  if (offset > UINT64_MAX - size)
    return false;
  end = std::max(end, offset + size);
  return true;
}

std::optional<uint64_t> ImageEnd(Reader &r) {
  const uint64_t available = r.file ? r.fileSize : r.bytes.size();
  // Loads up to 64 bytes, the size of a 64-bit header. For a shorter image, Gets past the loaded
  // bytes fail through ok. Anything under 16 bytes cannot hold the identification and is rejected.
  if (!r.Need(0, std::min<uint64_t>(available, 64)) || available < 16)
    return std::nullopt;
  uint8_t ident[6];
  for (uint64_t i = 0; i < 6; ++i)
    ident[i] = static_cast<uint8_t>(r.Get(i, 1));
  if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
    return std::nullopt;
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 is the byte order (1 for
  // little-endian, 2 for big-endian). Every later field offset and width depends on these two
  // bytes.
  const bool is64 = ident[4] == 2;
  if (ident[4] != 1 && ident[4] != 2)
    return std::nullopt;
  if (ident[5] != 1 && ident[5] != 2)
    return std::nullopt;
  r.little = ident[5] == 1;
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
  // The end starts at the header size that the header declares.
  uint64_t end = ehsize;
  if (phnum > 0) {
    // Entries smaller than the standard size are rejected, because fields are read at fixed
    // offsets inside each entry. Both counts are at most 65535, so the product cannot overflow.
    if (phentsize < (is64 ? 56u : 32u) || !CheckedEnd(phoff, phentsize * phnum, end) ||
        !r.Need(phoff, phentsize * phnum))
      return std::nullopt;
    // The file range of each segment (its offset and file size) can only push the end further out.
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t at = phoff + i * phentsize;
      const uint64_t offset = r.Get(at + (is64 ? 0x08 : 0x04), word);
      const uint64_t filesz = r.Get(at + (is64 ? 0x20 : 0x10), word);
      if (!r.ok || !CheckedEnd(offset, filesz, end))
        return std::nullopt;
    }
  }
  if (shnum > 0) {
    if (shentsize < (is64 ? 64u : 40u) || !CheckedEnd(shoff, shentsize * shnum, end) ||
        !r.Need(shoff, shentsize * shnum))
      return std::nullopt;
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t at = shoff + i * shentsize;
      const uint64_t type = r.Get(at + 4, 4);
      const uint64_t offset = r.Get(at + (is64 ? 0x18 : 0x10), word);
      const uint64_t size = r.Get(at + (is64 ? 0x20 : 0x14), word);
      if (!r.ok)
        return std::nullopt;
      const uint64_t SHT_NULL = 0, SHT_NOBITS = 8;
      // Null sections and SHT_NOBITS sections occupy no bytes in the file, so their offset and
      // size are ignored.
      if (type == SHT_NULL || type == SHT_NOBITS)
        continue;
      if (!CheckedEnd(offset, size, end))
        return std::nullopt;
    }
  }
  // Example: sections reaching to 0x5000, followed by a section table at 0x5000 with 30 entries of
  // 64 bytes, give an end of 0x5780.
  return end;
}

// End of the image of an open file and the file's size.
std::optional<uint64_t> ImageEndOfFile(std::ifstream &in, uint64_t &size) {
  // The size is found by seeking to the end; a negative position means the stream cannot tell its
  // size.
  in.seekg(0, std::ios::end);
  const auto tell = in.tellg();
  if (tell < 0)
    return std::nullopt;
  size = static_cast<uint64_t>(tell);
  Reader r;
  r.file = &in;
  r.fileSize = size;
  auto end = ImageEnd(r);
  // An end beyond the file's size means the file is truncated, so it has no image end.
  if (!end || *end > size)
    return std::nullopt;
  return end;
}

} // namespace

std::optional<uint64_t> ElfImageEnd(std::span<const uint8_t> bytes) {
  Reader r;
  r.bytes = bytes;
  return ImageEnd(r);
}

std::optional<uint64_t> ElfImageEnd(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  uint64_t size = 0;
  return ImageEndOfFile(in, size);
}

std::optional<std::string> ReadElfTrailer(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  uint64_t size = 0;
  auto end = ImageEndOfFile(in, size);
  if (!end)
    return std::nullopt;
  // Read straight into the text that holds it: one copy of the bytes.
  std::string trailer(static_cast<size_t>(size - *end), '\0');
  // ImageEndOfFile's reads may have left the stream in eof or fail state.
  in.clear();
  in.seekg(static_cast<std::streamoff>(*end));
  // When the image fills the whole file, the trailer is an empty string rather than an empty
  // result.
  if (!trailer.empty() && !in.read(trailer.data(), static_cast<std::streamsize>(trailer.size())))
    return std::nullopt;
  return trailer;
}

std::filesystem::path RunningProgramPath() {
  std::error_code ec;
  // Any error reading the link gives an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

} // namespace win32
