/*
 * Reads the version resource of a Windows PE image held in memory. The image headers are walked to
 * find the resource section. The resource directory tree is then descended through type, name and
 * language to the first version resource. Its node tree is split into the fixed version numbers,
 * translation pairs and string tables. Reads go through the bounds-checked Bytes view, so a
 * truncated or damaged image gives nullopt rather than a read past the buffer. ParseVersionInfo
 * works on bytes, GetFileVersionInfo reads the head of a file first, and the two String overloads
 * look strings up in the parsed tables.
 */
#include "Win32/VersionInfo.h"
#include "Win32/Files.h"

#include <algorithm>
#include <cstdio>

namespace win32 {
namespace {

// A bounds-checked view of the image: every read says whether it fitted.
class Bytes {
public:
  explicit Bytes(std::string_view data) : Data_(data) {}
  size_t Size() const { return Data_.size(); }
  // The check is written as a subtraction so that offset + length cannot overflow: offset is
  // tested against the size first, then length against what remains. With size 10, offset 8 and
  // length 2 fits, but length 3 does not.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= Data_.size() && length <= Data_.size() - offset;
  }
  std::optional<uint16_t> U16(uint64_t at) const {
    if (!Has(at, 2))
      return std::nullopt;
    // The value is little-endian, with the byte at at as the low one: bytes 0x34 0x12 give 0x1234.
    return uint16_t(uint8_t(Data_[at]) | uint16_t(uint8_t(Data_[at + 1])) << 8);
  }
  std::optional<uint32_t> U32(uint64_t at) const {
    if (!Has(at, 4))
      return std::nullopt;
    uint32_t v = 0;
    // Builds the little-endian value from the highest byte down, shifting each earlier byte up by
    // 8.
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | uint8_t(Data_[at + uint64_t(i)]);
    return v;
  }

private:
  std::string_view Data_;
};

// The fixed information must begin with this value, or the resource is refused.
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
// The resource type id looked for at the top level of the resource tree.
constexpr uint32_t kRtVersion = 16;
// High bit of a directory entry. On a name it marks a string name rather than an id. On a target
// it marks another directory, whose offset is the low 31 bits.
constexpr uint32_t kSubdirectory = 0x80000000u;

// Fields are filled from the section header's virtual address, virtual size, raw offset and raw
// size.
struct Section {
  uint32_t VirtualAddress, VirtualSize, RawOffset, RawSize;
};

// The file offset of an RVA range that lies inside one section's raw data.
std::optional<uint64_t> FileOffset(const std::vector<Section> &sections, uint32_t rva, uint32_t length) {
  for (const Section &s : sections) {
    // A section is matched over the larger of its virtual and raw sizes. An RVA in the tail beyond
    // the raw data still selects its section and is then refused by the raw-size check, rather
    // than falling through to a later section.
    const uint64_t size = std::max(s.VirtualSize, s.RawSize);
    if (rva >= s.VirtualAddress && uint64_t(rva) - s.VirtualAddress < size) {
      const uint64_t into = uint64_t(rva) - s.VirtualAddress;
      // The whole range must lie in raw data. With RawSize 0x200, into 0x1F0 and length 0x20, the
      // end 0x210 exceeds 0x200 and fails.
      if (into + length > s.RawSize)
        return std::nullopt; // beyond the data the file holds
      return uint64_t(s.RawOffset) + into;
    }
  }
  // No section contains the RVA.
  return std::nullopt;
}

// First entry of a resource directory at dir (an offset into the resource
// section) whose id is wanted (or any entry when wanted is empty): its
// OffsetToData field.
std::optional<uint32_t> FindEntry(const Bytes &b, uint64_t base, uint64_t sectionSize, uint32_t dir,
                                  std::optional<uint32_t> wanted) {
  // The 16-byte directory header must fit in the section. Its last two 16-bit fields count the
  // named entries and then the id entries.
  if (uint64_t(dir) + 16 > sectionSize)
    return std::nullopt;
  auto named = b.U16(base + dir + 12), ids = b.U16(base + dir + 14);
  if (!named || !ids)
    return std::nullopt;
  // Named and id entries are scanned as one array of 8-byte entries after the header. The sum is
  // taken in 32 bits, so two counts of 0xFFFF do not wrap.
  const uint32_t count = uint32_t(*named) + *ids;
  for (uint32_t i = 0; i < count; ++i) {
    // With dir 0x18 and i 2, the entry lies at 0x18 + 16 + 16 = 0x38 from the section start.
    const uint64_t entry = uint64_t(dir) + 16 + uint64_t(i) * 8;
    if (entry + 8 > sectionSize)
      return std::nullopt;
    auto name = b.U32(base + entry), target = b.U32(base + entry + 4);
    if (!name || !target)
      return std::nullopt;
    // With no wanted id, the first entry of any kind is taken. Otherwise only an id entry (high
    // bit clear) equal to wanted matches, so a named entry never matches.
    if (!wanted || (!(*name & kSubdirectory) && *name == *wanted))
      return *target;
  }
  return std::nullopt;
}

// The bytes of the first RT_VERSION resource.
std::optional<std::string_view> VersionResource(std::string_view image) {
  const Bytes b(image);
  // 0x40 bytes cover the DOS header up to the field at 0x3C that gives the PE header's offset.
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
    return std::nullopt;
  const auto peAt = b.U32(0x3C);
  // The PE signature and the 20-byte COFF header after it must be present: 24 bytes from peAt.
  if (!peAt || !b.Has(*peAt, 24) || image.compare(*peAt, 4, std::string_view("PE\0\0", 4)) != 0)
    return std::nullopt;
  const uint64_t coff = uint64_t(*peAt) + 4;
  // In the COFF header, the section count is at +2 and the optional header's size at +16. The
  // optional header follows the 20-byte COFF header.
  const auto sectionCount = b.U16(coff + 2), optionalSize = b.U16(coff + 16);
  const uint64_t optional = coff + 20;
  const auto magic = b.U16(optional);
  if (!sectionCount || !optionalSize || !magic)
    return std::nullopt;
  uint64_t directories = 0, rvaCountAt = 0;
  // The magic selects the layout: in the 64-bit form (0x20B), the directory count and the
  // directories sit 16 bytes further in than in the 32-bit form (0x10B).
  if (*magic == 0x10B) {
    rvaCountAt = optional + 92;
    directories = optional + 96;
  } else if (*magic == 0x20B) {
    rvaCountAt = optional + 108;
    directories = optional + 112;
  } else {
    return std::nullopt;
  }
  const auto rvaCount = b.U32(rvaCountAt);
  // The resource table is data directory 2; it must lie inside the
  // optional header the file declares.
  if (!rvaCount || *rvaCount < 3 || directories + 3 * 8 > optional + *optionalSize)
    return std::nullopt;
  // Directory 2 lies 16 bytes in, after two 8-byte entries. It holds the RVA first and then the
  // size.
  const auto resourceRva = b.U32(directories + 16), resourceSize = b.U32(directories + 20);
  if (!resourceRva || !resourceSize || *resourceRva == 0 || *resourceSize == 0)
    return std::nullopt;
  std::vector<Section> sections;
  // The section table follows the optional header at its declared size, not the size the magic
  // implies. Each 40-byte header has the virtual size, address, raw size and raw offset at +8,
  // +12, +16 and +20.
  const uint64_t table = optional + *optionalSize;
  for (uint32_t i = 0; i < *sectionCount; ++i) {
    const uint64_t at = table + uint64_t(i) * 40;
    auto vsize = b.U32(at + 8), va = b.U32(at + 12), rsize = b.U32(at + 16), raw = b.U32(at + 20);
    // One unreadable section header aborts the whole lookup.
    if (!vsize || !va || !rsize || !raw)
      return std::nullopt;
    sections.push_back(Section{*va, *vsize, *raw, *rsize});
  }
  // The resource section as far as the file holds it.
  uint64_t base = 0, sectionSize = 0;
  {
    bool found = false;
    for (const Section &s : sections) {
      // Unlike FileOffset, only the raw part of a section counts here. The usable size is clipped
      // to the raw bytes left after the start: with RawSize 0x1000, into 0x200 and resourceSize
      // 0x2000, sectionSize becomes 0xE00. The tree walk below is bounded by this size.
      if (*resourceRva >= s.VirtualAddress && uint64_t(*resourceRva) - s.VirtualAddress < s.RawSize) {
        const uint64_t into = uint64_t(*resourceRva) - s.VirtualAddress;
        base = uint64_t(s.RawOffset) + into;
        sectionSize = std::min<uint64_t>(*resourceSize, s.RawSize - into);
        found = true;
        break;
      }
    }
    if (!found || !b.Has(base, sectionSize))
      return std::nullopt;
  }
  // type → name → language → data entry; each level must be a directory but
  // the last.
  auto typeDir = FindEntry(b, base, sectionSize, 0, kRtVersion);
  // The type entry must point at a directory. Its low bits are an offset from the resource section
  // start.
  if (!typeDir || !(*typeDir & kSubdirectory))
    return std::nullopt;
  // The first entry is taken at the name level, and again at the language level below.
  auto nameDir = FindEntry(b, base, sectionSize, *typeDir & ~kSubdirectory, std::nullopt);
  if (!nameDir || !(*nameDir & kSubdirectory))
    return std::nullopt;
  auto dataEntry = FindEntry(b, base, sectionSize, *nameDir & ~kSubdirectory, std::nullopt);
  // The last level must be a leaf data entry whose 16 bytes fit in the section.
  if (!dataEntry || (*dataEntry & kSubdirectory) || uint64_t(*dataEntry) + 16 > sectionSize)
    return std::nullopt;
  // The data RVA is mapped through the section table, not taken as relative to the resource
  // section.
  auto dataRva = b.U32(base + *dataEntry), dataSize = b.U32(base + *dataEntry + 4);
  if (!dataRva || !dataSize)
    return std::nullopt;
  auto at = FileOffset(sections, *dataRva, *dataSize);
  if (!at || !b.Has(*at, *dataSize))
    return std::nullopt;
  return image.substr(*at, *dataSize);
}

// One node of the version tree: wLength, wValueLength, wType, a UTF-16 key,
// the value (aligned to 32 bits), then children (each aligned).
struct Node {
  // The key is narrowed by FromUtf16.
  std::string Key;
  uint16_t Type = 0;
  // Points into the resource bytes, so it is valid only while the image is.
  std::string_view Value; // raw bytes
  // Unparsed child blocks, each cut to its own wLength.
  std::vector<std::string_view> Children;
};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint64_t Align4(uint64_t n) {
  return (n + 3) & ~uint64_t(3);
}

// Reads little-endian UTF-16 units up to the first zero unit or a lone last byte. Units above 0xFF
// become '?', so only characters up to 0xFF survive, one byte each.
std::string FromUtf16(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t c = uint16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8);
    if (c == 0)
      break;
    out += c <= 0xFF ? char(c) : '?';
  }
  return out;
}

// Parses the node that starts the block (the block may be longer than it).
std::optional<Node> ParseNode(std::string_view block) {
  const Bytes b(block);
  auto length = b.U16(0), valueLength = b.U16(2), type = b.U16(4);
  // wLength must cover the 6-byte header and must not exceed the block. The block is then cut to
  // wLength, so later reads for this node stay inside it.
  if (!length || !valueLength || !type || *length < 6 || *length > block.size())
    return std::nullopt;
  block = block.substr(0, *length);
  Node node;
  node.Type = *type;
  // The key runs to its terminating zero character.
  uint64_t at = 6;
  size_t keyEnd = std::string_view::npos;
  // The search steps in 2-byte units from offset 6, so a zero pair that straddles two units is not
  // taken as the terminator.
  for (uint64_t i = at; i + 1 < block.size(); i += 2)
    if (block[i] == 0 && block[i + 1] == 0) {
      keyEnd = i;
      break;
    }
  if (keyEnd == std::string_view::npos)
    return std::nullopt;
  node.Key = FromUtf16(block.substr(at, keyEnd - at));
  // The value starts at the next 4-byte boundary after the terminator: with keyEnd 0x24, 0x26
  // rounds up to 0x28.
  at = Align4(keyEnd + 2);
  // Text values count characters, binary values bytes.
  const uint64_t valueBytes = *type == 1 ? uint64_t(*valueLength) * 2 : *valueLength;
  // Alignment may step past the end of a node that has no value. Clamping keeps the subtraction
  // below from wrapping.
  if (at > block.size())
    at = block.size();
  if (valueBytes > block.size() - at)
    return std::nullopt;
  node.Value = block.substr(at, valueBytes);
  at = Align4(at + valueBytes);
  // A child needs at least a 6-byte header. Each child is taken by its own length, and the next
  // one starts on the following 4-byte boundary.
  while (at + 6 <= block.size()) {
    auto childLength = b.U16(at);
    if (!childLength || *childLength < 6 || *childLength > block.size() - at)
      break; // the rest is padding or damaged: keep what was read
    node.Children.push_back(block.substr(at, *childLength));
    at = Align4(at + *childLength);
  }
  return node;
}

// Compares case-insensitively for ASCII only: just a–z are folded to upper case.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = char(x - 32);
    if (y >= 'a' && y <= 'z')
      y = char(y - 32);
    if (x != y)
      return false;
  }
  return true;
}

} // namespace

// Joins the four parts with dots, for example 1.2.0.15.
std::string Version4::Text() const {
  return std::to_string(Part[0]) + "." + std::to_string(Part[1]) + "." + std::to_string(Part[2]) + "." +
         std::to_string(Part[3]);
}

// Matching ignores ASCII case. If a matching table lacks the name, later tables with the same key
// are still searched.
std::optional<std::string> FileVersionInfo::String(std::string_view table, std::string_view name) const {
  for (const VersionStringTable &t : StringTables)
    if (SameKey(t.Key, table))
      for (const auto &[key, value] : t.Strings)
        if (SameKey(key, name))
          return value;
  return std::nullopt;
}

// The key is the first translation's two values as eight uppercase hex digits: 0x0409 and 0x04B0
// give "040904B0". If nothing is found under that key, the first string table is searched whatever
// its key.
std::optional<std::string> FileVersionInfo::String(std::string_view name) const {
  if (!Translations.empty()) {
    char key[9];
    std::snprintf(key, sizeof key, "%04X%04X", Translations[0].first, Translations[0].second);
    if (auto s = String(key, name))
      return s;
  }
  if (!StringTables.empty())
    for (const auto &[key, value] : StringTables[0].Strings)
      if (SameKey(key, name))
        return value;
  return std::nullopt;
}

std::optional<FileVersionInfo> ParseVersionInfo(std::string_view image) {
  auto resource = VersionResource(image);
  if (!resource)
    return std::nullopt;
  auto root = ParseNode(*resource);
  // The value must hold 52 bytes, enough for every field read below. The dereferences that follow
  // rely on this check.
  if (!root || root->Key != "VS_VERSION_INFO" || root->Value.size() < 52)
    return std::nullopt;
  const Bytes fixed(root->Value);
  // A failed read gives nullopt, which compares unequal and so is refused here too.
  if (fixed.U32(0) != kFixedSignature)
    return std::nullopt;
  FileVersionInfo info;
  info.FileVersionMS = *fixed.U32(8);
  info.FileVersionLS = *fixed.U32(12);
  info.ProductVersionMS = *fixed.U32(16);
  info.ProductVersionLS = *fixed.U32(20);
  info.FileFlagsMask = *fixed.U32(24);
  info.FileFlags = *fixed.U32(28);
  info.FileOS = *fixed.U32(32);
  info.FileType = *fixed.U32(36);
  info.FileSubtype = *fixed.U32(40);
  // Damaged children are passed over: the fixed information stands alone.
  for (std::string_view child : root->Children) {
    auto node = ParseNode(child);
    if (!node)
      continue;
    if (node->Key == "VarFileInfo") {
      for (std::string_view varBlock : node->Children) {
        auto var = ParseNode(varBlock);
        if (!var || var->Key != "Translation")
          continue;
        const Bytes v(var->Value);
        // Each translation is a pair of 16-bit values, used by String as the two halves of the
        // table key. The i + 4 bound keeps both reads in range and drops a trailing partial entry.
        for (size_t i = 0; i + 4 <= var->Value.size(); i += 4)
          info.Translations.emplace_back(*v.U16(i), *v.U16(i + 2));
      }
    } else if (node->Key == "StringFileInfo") {
      // Each child is one string table named by its key. A damaged string inside a table is
      // dropped, but the table itself is kept.
      for (std::string_view tableBlock : node->Children) {
        auto table = ParseNode(tableBlock);
        if (!table)
          continue;
        VersionStringTable t;
        t.Key = table->Key;
        for (std::string_view stringBlock : table->Children) {
          auto s = ParseNode(stringBlock);
          if (s)
            t.Strings.emplace_back(s->Key, FromUtf16(s->Value));
        }
        info.StringTables.push_back(std::move(t));
      }
    }
  }
  return info;
}

std::optional<FileVersionInfo> GetFileVersionInfo(std::string_view path) {
  // Only the head of the file is read. A resource lying beyond kMaxVersionImageBytes fails the
  // bounds checks and gives nullopt.
  auto data = ReadFileHead(path, kMaxVersionImageBytes);
  if (!data)
    return std::nullopt;
  return ParseVersionInfo(*data);
}

} // namespace win32
