// Colours, fonts and pictures of form definitions, in Qt terms.
#pragma once

#include "Vcl/FormTree.h"

#include <QColor>
#include <QImage>

#include <optional>
#include <string>
#include <vector>

namespace vcl {

// A colour given as an identifier (clRed, clBtnFace) or an integer in the
// form's own encoding ($00BBGGRR; $FF0000nn is system colour nn). nullopt
// for clNone, clDefault and unknown names.
std::optional<QColor> ColorFromValue(const Value &value);
std::optional<QColor> ColorFromText(const std::string &text);

// Picture.Data, Glyph.Data, Icon.Data: an optional class name (a length
// byte and "TBitmap", "TPngImage", "TJPEGImage", ...), an optional 32-bit
// length, then an image file Qt can read (BMP, PNG, JPEG, GIF, ICO). A null
// image when nothing in it can be read.
QImage DecodePicture(const std::vector<uint8_t> &bytes);

} // namespace vcl
