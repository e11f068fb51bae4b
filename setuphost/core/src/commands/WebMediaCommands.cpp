// "Web Media Block": makes a block the current one (its download URLs, its
// archive path and its password) for the fetches that follow.
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"
#include "Setuphost/WebMediaBlock.h"

namespace setuphost {

// Reads the table as flat name/value pairs and returns the value after the first name that matches
// by SameText. An odd entry left at the end is never read as a name, because each step needs i +
// 1. Returns empty when nothing matches.
std::string LookupBlockPassword(const std::vector<std::string> &table, const std::string &name) {
  for (size_t i = 0; i + 1 < table.size(); i += 2)
    if (SameText(table[i], name))
      return table[i + 1];
  return {};
}

namespace {
// Gives the value of one hex digit in either case, or -1 so that UnscramblePassword stops at the
// first character that is not a digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace

// Reverses ScramblePassword. Each character is XORed with its position mod 256, then pairs are
// read with the low digit first. For example, "15" becomes "14" after the XOR, and high 4 with low
// 1 gives 0x41, which is "A". Decoding stops at the first pair that is not two hex digits, and an
// odd last character is dropped.
std::string UnscramblePassword(const std::string &text) {
  std::string plain(text);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<char>(static_cast<unsigned char>(plain[i]) ^ static_cast<unsigned char>(i % 256));
  std::string password;
  for (size_t i = 0; i + 1 < plain.size(); i += 2) {
    const int high = HexDigit(plain[i + 1]), low = HexDigit(plain[i]);
    if (high < 0 || low < 0)
      break;
    password += static_cast<char>(high * 16 + low);
  }
  return password;
}

// Writes each byte as two uppercase hex digits, swapped so the low digit comes first, then XORs
// every character with its position mod 256. For example, "A" (0x41) gives "41", then "14", then
// "15".
std::string ScramblePassword(const std::string &password) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : password) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
    std::swap(hex[hex.size() - 1], hex[hex.size() - 2]);
  }
  for (size_t i = 0; i < hex.size(); ++i)
    hex[i] = static_cast<char>(static_cast<unsigned char>(hex[i]) ^ static_cast<unsigned char>(i % 256));
  return hex;
}

namespace {

// Replaces the whole current block: the URL list is cleared first, so no URLs from an earlier
// block remain, and the archive path is the data folder plus the block name plus ".7zip".
void WebMediaBlock(TCommandContext &c) {
  TWebMediaBlock &block = c.Run.State.WebMedia;
  const std::string name = c.Raw(1);
  block.Urls.clear();
  for (const std::string &line : SplitLines(c.Text(2)))
    block.Urls.push_back(line);
  block.Archive = c.Store().Get(var::DataDir) + name + ".7zip";
  const std::vector<std::string> &table = c.Run.Script.WebMediaBlocks;
  std::string scrambled = LookupBlockPassword(table, name);
  // An empty result, whether the name is missing or its stored value is empty, falls back to the
  // entry named "offline".
  if (scrambled.empty())
    scrambled = LookupBlockPassword(table, "offline");
  block.Password = UnscramblePassword(scrambled);
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Web Media Block", .Params = {Raw, Expanded}, .Run = WebMediaBlock},
};

} // namespace

std::span<const TCommandSpec> WebMediaCommands() {
  return kCommands;
}

} // namespace setuphost
