/*
 * Turns the colour and picture values of a form definition into Qt objects. ColorFromValue passes
 * integers to FromNumber, and passes names or strings to ColorFromText, which searches NamedColors
 * before parsing a decimal or $hex number. Both paths end in FromNumber, which gives no colour, a
 * palette colour through SystemColor, or an RGB colour. DecodePicture works on raw bytes on its
 * own: it drops an optional class-name prefix, then tries Qt's loaders on the rest, then on a
 * block behind a 4-byte length.
 */
#include "Graphics.h"

#include <QApplication>
#include <QPalette>

#include <cstring>

namespace vcl {

namespace {

struct NamedColor {
  const char *Name;
  uint32_t Value; // $00BBGGRR, or $FF0000nn for system colour nn
};

// ColorFromText matches these names case-insensitively, in table order; clSilver and clLtGray
// share a value, as do clGray and clDkGray.
const NamedColor NamedColors[] = {
    {"clBlack", 0x000000},
    {"clMaroon", 0x000080},
    {"clGreen", 0x008000},
    {"clOlive", 0x008080},
    {"clNavy", 0x800000},
    {"clPurple", 0x800080},
    {"clTeal", 0x808000},
    {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},
    {"clLime", 0x00FF00},
    {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},
    {"clFuchsia", 0xFF00FF},
    {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0},
    {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF},
    {"clMedGray", 0xA4A0A0},
    {"clLtGray", 0xC0C0C0},
    {"clDkGray", 0x808080},
    {"clScrollBar", 0xFF000000},
    {"clBackground", 0xFF000001},
    {"clActiveCaption", 0xFF000002},
    {"clInactiveCaption", 0xFF000003},
    {"clMenu", 0xFF000004},
    {"clWindow", 0xFF000005},
    {"clWindowFrame", 0xFF000006},
    {"clMenuText", 0xFF000007},
    {"clWindowText", 0xFF000008},
    {"clCaptionText", 0xFF000009},
    {"clActiveBorder", 0xFF00000A},
    {"clInactiveBorder", 0xFF00000B},
    {"clAppWorkSpace", 0xFF00000C},
    {"clHighlight", 0xFF00000D},
    {"clHighlightText", 0xFF00000E},
    {"clBtnFace", 0xFF00000F},
    {"clBtnShadow", 0xFF000010},
    {"clGrayText", 0xFF000011},
    {"clBtnText", 0xFF000012},
    {"clInactiveCaptionText", 0xFF000013},
    {"clBtnHighlight", 0xFF000014},
    {"cl3DDkShadow", 0xFF000015},
    {"cl3DLight", 0xFF000016},
    {"clInfoText", 0xFF000017},
    {"clInfoBk", 0xFF000018},
    {"clHotLight", 0xFF00001A},
    {"clGradientActiveCaption", 0xFF00001B},
    {"clGradientInactiveCaption", 0xFF00001C},
    {"clMenuHighlight", 0xFF00001D},
    {"clMenuBar", 0xFF00001E},
};

// The index is the low byte of a system colour value, so clBtnFace (15) maps to QPalette::Button;
// any index without a case, 0xFF among them, falls back to QPalette::Window. The application
// palette is read again on each call.
QColor SystemColor(unsigned index) {
  QPalette p = QApplication::palette();
  switch (index) {
  case 5: // window
    return p.color(QPalette::Base);
  case 7:
  case 8:
  case 9:
    return p.color(QPalette::Text);
  case 13:
    return p.color(QPalette::Highlight);
  case 14:
    return p.color(QPalette::HighlightedText);
  case 4:
  case 15:
  case 30:
    return p.color(QPalette::Button);
  case 16:
    return p.color(QPalette::Mid);
  case 17:
    return p.color(QPalette::PlaceholderText);
  case 18:
    return p.color(QPalette::ButtonText);
  case 20:
  case 22:
    return p.color(QPalette::Light);
  case 21:
    return p.color(QPalette::Shadow);
  case 23:
    return p.color(QPalette::ToolTipText);
  case 24:
    return p.color(QPalette::ToolTipBase);
  case 26:
    return p.color(QPalette::Link);
  default:
    return p.color(QPalette::Window);
  }
}

// Only the low 32 bits count, so -16777201 becomes 0xFF00000F, system colour 15. A high byte other
// than 0 or 0xFF, e.g. 0x01000000, gives no colour; otherwise the bytes from low to high are red,
// green and blue, so 0x0080FF is red 255, green 128, blue 0.
std::optional<QColor> FromNumber(int64_t v) {
  auto u = static_cast<uint32_t>(v);
  if (u == 0x1FFFFFFF || u == 0x20000000) // clNone, clDefault
    return std::nullopt;
  if ((u & 0xFF000000) == 0xFF000000)
    return SystemColor(u & 0xFF);
  if (u & 0xFF000000)
    return std::nullopt;
  return QColor(int(u & 0xFF), int((u >> 8) & 0xFF), int((u >> 16) & 0xFF));
}

} // namespace

std::optional<QColor> ColorFromValue(const Value &value) {
  if (value.Kind == ValueKind::Integer)
    return FromNumber(value.Integer);
  if (value.Kind == ValueKind::Identifier || value.Kind == ValueKind::String)
    return ColorFromText(value.Text);
  return std::nullopt;
}

// Names are tried before numbers; '$FF' parses as hexadecimal 255 and '255' as decimal, and both
// give pure red.
std::optional<QColor> ColorFromText(const std::string &text) {
  for (const NamedColor &c : NamedColors)
    if (EqualsIgnoreCase(text, c.Name))
      return FromNumber(c.Value);
  if (text.empty())
    return std::nullopt;
  bool ok = false;
  qlonglong n = text[0] == '$' ? QString::fromStdString(text.substr(1)).toLongLong(&ok, 16)
                               : QString::fromStdString(text).toLongLong(&ok, 10);
  if (!ok)
    return std::nullopt;
  return FromNumber(n);
}

QImage DecodePicture(const std::vector<uint8_t> &bytes) {
  size_t start = 0;
  // A class name is taken only when its length byte exceeds 1, the name fits in the data, starts
  // with 'T' and has only letters, digits or underscores; 7 followed by 'TBitmap' puts start at 8.
  if (!bytes.empty() && bytes[0] > 1 && size_t(bytes[0]) + 1 <= bytes.size() && bytes[1] == 'T') {
    bool name = true;
    for (size_t i = 1; i <= bytes[0]; ++i) {
      uint8_t c = bytes[i];
      name = name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (name)
      start = size_t(bytes[0]) + 1;
  }
  auto tryLoad = [&](size_t from, size_t length) {
    return QImage::fromData(reinterpret_cast<const uchar *>(bytes.data() + from), int(length));
  };
  // QImage::fromData takes an int length, so a larger payload is refused.
  if (start >= bytes.size() || bytes.size() - start > size_t(0x7FFFFFFF))
    return {};
  QImage image = tryLoad(start, bytes.size() - start);
  // The 4-byte length is tried only after the whole payload fails to load, and only when it is
  // nonzero and no longer than the bytes that follow it.
  if (image.isNull() && bytes.size() - start >= 4) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + start, 4); // little-endian hosts
    if (length > 0 && length <= bytes.size() - start - 4)
      image = tryLoad(start + 4, length);
  }
  return image;
}

} // namespace vcl
