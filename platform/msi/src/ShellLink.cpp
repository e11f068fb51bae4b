/*
 * Builds and parses Windows shell link (.lnk) bytes. WriteShellLink sets one flag bit for each
 * part it will emit. It then writes the fixed header, a link-info block when the target is a drive
 * path, each present string as a 16-bit count followed by UTF-16 units, and a zero terminal block.
 * ReadShellLink walks the same layout with a bounds-checked Reader whose failure flag becomes an
 * empty result. It skips parts this writer never emits.
 */
#include "ShellLink.h"

#include <cstring>
#include <vector>

#include "WinText/Cp1252.h"

namespace msi {
namespace {

// Bits of the header's flags field. The writer always sets IsUnicode and never sets
// HasLinkTargetIDList. The reader honours every bit listed here.
enum : uint32_t {
  HasLinkTargetIDList = 0x1,
  HasLinkInfo = 0x2,
  HasName = 0x4,
  HasRelativePath = 0x8,
  HasWorkingDir = 0x10,
  HasArguments = 0x20,
  HasIconLocation = 0x40,
  IsUnicode = 0x80,
};

const uint8_t kClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Little-endian, low byte first. For example, Put16(out, 0x1234) appends 34 12.
void Put16(std::string &out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Put32(out, 0x4C) appends 4C 00 00 00.
void Put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string &out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// The count is in 16-bit units. It equals s.size() because each code page 1252 byte maps to
// exactly one unit.
void PutString(std::string &out, const std::string &s) {
  Put16(out, static_cast<uint16_t>(s.size()));
  for (unsigned char c : s)
    Put16(out, wintext::Cp1252ToUnicode(c));
}

// b is only referenced, so the string must outlive the Reader. ok turns false at the first read
// that would run past the end.
struct Reader {
  const std::string &b;
  size_t pos = 0;
  bool ok = true;
  // Assembles n bytes (at most 4) little-endian. A read past the end returns 0, clears ok and
  // leaves pos where it was.
  uint32_t U(size_t n) {
    if (pos + n > b.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(b[pos + i])) << (8 * i);
    pos += n;
    return v;
  }
  // Reads the 16-bit count, then that many units (or bytes when not unicode). The loop stops at
  // the first failed read, leaving a partial string that the caller rejects through ok.
  std::string Text(bool unicode) {
    uint32_t n = U(2);
    std::string s;
    for (uint32_t i = 0; ok && i < n; ++i)
      s += unicode ? wintext::UnicodeToCp1252(static_cast<uint16_t>(U(2))) : static_cast<char>(U(1));
    return s;
  }
};

} // namespace

std::string WriteShellLink(const ShellLink &link) {
  // A drive path such as "C:\App\a.exe" gets a link-info block. A path like "\\srv\share\a.exe" or
  // "a.exe" does not.
  const bool local = link.target.size() >= 2 && link.target[1] == ':';
  uint32_t flags = IsUnicode;
  if (local)
    flags |= HasLinkInfo;
  if (!link.description.empty())
    flags |= HasName;
  // Without a link-info block, the target itself becomes the relative path. ReadShellLink copies
  // it back into target.
  std::string relative = link.relativePath.empty() && !local ? link.target : link.relativePath;
  if (!relative.empty())
    flags |= HasRelativePath;
  if (!link.workingDir.empty())
    flags |= HasWorkingDir;
  if (!link.arguments.empty())
    flags |= HasArguments;
  if (!link.iconLocation.empty())
    flags |= HasIconLocation;

  std::string out;
  // The fields from here through the last reserved zero add up to 76 bytes, the value of this
  // first field. ReadShellLink checks this value and then jumps to offset 0x4C.
  Put32(out, 0x4C);
  out.append(reinterpret_cast<const char *>(kClsid), 16);
  Put32(out, flags);
  Put32(out, link.fileAttributes);
  // The one writeTime fills all three timestamps. The reader keeps only the last one.
  Put64(out, link.writeTime); // created
  Put64(out, link.writeTime); // accessed
  Put64(out, link.writeTime); // written
  Put32(out, link.fileSize);
  Put32(out, static_cast<uint32_t>(link.iconIndex));
  Put32(out, link.showCommand);
  Put16(out, link.hotKey);
  Put16(out, 0);
  Put32(out, 0);
  Put32(out, 0);

  // Link-info layout: a 28-byte header of seven fields, then the volume block, the NUL-ended
  // target, and an empty suffix.
  if (local) {
    std::string volume;
    Put32(volume, 0); // size, set below
    Put32(volume, link.driveType);
    Put32(volume, link.driveSerial);
    // 16 is the offset within the volume block of the label byte, which comes right after the
    // block's four 4-byte fields.
    Put32(volume, 0x10); // label offset
    volume += '\0';      // empty label
    uint32_t vsize = static_cast<uint32_t>(volume.size());
    // Patches the placeholder with the finished block size, which is 17 (four fields plus one
    // label byte).
    std::memcpy(volume.data(), &vsize, 4);
    const uint32_t header = 0x1C;
    const uint32_t basePath = header + vsize;
    // For target "C:\a.exe" (8 chars): basePath = 28 + 17 = 45, suffix = 45 + 8 + 1 = 54, total =
    // 55.
    const uint32_t suffix = basePath + static_cast<uint32_t>(link.target.size()) + 1;
    const uint32_t total = suffix + 1;
    std::string info;
    Put32(info, total);
    Put32(info, header);
    Put32(info, 1); // VolumeIDAndLocalBasePath
    Put32(info, header);
    Put32(info, basePath);
    Put32(info, 0);
    Put32(info, suffix);
    info += volume;
    info += link.target;
    info += '\0';
    info += '\0'; // empty common path suffix
    out += info;
  }
  // The strings must follow this fixed order, because ReadShellLink reads them back in the same
  // sequence.
  if (flags & HasName)
    PutString(out, link.description);
  if (flags & HasRelativePath)
    PutString(out, relative);
  if (flags & HasWorkingDir)
    PutString(out, link.workingDir);
  if (flags & HasArguments)
    PutString(out, link.arguments);
  if (flags & HasIconLocation)
    PutString(out, link.iconLocation);
  Put32(out, 0); // terminal block
  return out;
}

std::optional<ShellLink> ReadShellLink(const std::string &bytes) {
  Reader r{bytes};
  // Checks the header-size field and the 16 CLSID bytes. The size check makes sure the whole
  // header exists before pos jumps past it.
  if (r.U(4) != 0x4C || bytes.size() < 0x4C || std::memcmp(bytes.data() + 4, kClsid, 16) != 0)
    return std::nullopt;
  r.pos = 20;
  ShellLink link;
  uint32_t flags = r.U(4);
  link.fileAttributes = r.U(4);
  // These four reads skip the creation and access timestamps, two 64-bit values.
  r.U(4);
  r.U(4);
  r.U(4);
  r.U(4);
  link.writeTime = r.U(4);
  link.writeTime |= static_cast<uint64_t>(r.U(4)) << 32;
  link.fileSize = r.U(4);
  link.iconIndex = static_cast<int>(r.U(4));
  link.showCommand = r.U(4);
  link.hotKey = static_cast<uint16_t>(r.U(2));
  // Skips the reserved fields that follow the hot key.
  r.pos = 0x4C;
  // An ID list is only skipped, using its own 16-bit size.
  if (flags & HasLinkTargetIDList) {
    uint32_t n = r.U(2);
    r.pos += n;
  }
  if (flags & HasLinkInfo) {
    size_t start = r.pos;
    uint32_t size = r.U(4);
    r.U(4);
    uint32_t infoFlags = r.U(4);
    uint32_t volume = r.U(4);
    uint32_t base = r.U(4);
    // Bit 1 marks a volume and local base path. The target runs up to its NUL or to the end of the
    // buffer, whichever comes first.
    if ((infoFlags & 1) && base && start + base < bytes.size()) {
      const char *p = bytes.data() + start + base;
      link.target = std::string(p, strnlen(p, bytes.size() - start - base));
    }
    if ((infoFlags & 1) && volume && start + volume + 8 <= bytes.size()) {
      // Adding 4 skips the volume block's size field to land on the drive type.
      Reader v{bytes, start + volume + 4};
      link.driveType = v.U(4);
      link.driveSerial = v.U(4);
    }
    // Continues after the block's own declared size, so any fields inside it that were not read
    // are skipped.
    r.pos = start + size;
  }
  const bool unicode = flags & IsUnicode;
  if (flags & HasName)
    link.description = r.Text(unicode);
  if (flags & HasRelativePath)
    link.relativePath = r.Text(unicode);
  if (flags & HasWorkingDir)
    link.workingDir = r.Text(unicode);
  if (flags & HasArguments)
    link.arguments = r.Text(unicode);
  if (flags & HasIconLocation)
    link.iconLocation = r.Text(unicode);
  if (!r.ok)
    return std::nullopt;
  // Links without a local base path keep their target in the relative path, as WriteShellLink
  // writes them.
  if (link.target.empty())
    link.target = link.relativePath;
  return link;
}

} // namespace msi
