// The component tree of a form definition (".dfm"): objects with their class,
// name, ordered properties and children, as the text and the binary form
// describe them. Strings are held as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

struct Property;

enum class ValueKind {
  Integer,    // 12, -3, $FF
  Float,      // 1.5, 2e3; Suffix 's' single, 'c' currency, 'd' date, 0 otherwise
  String,     // 'text' #13#10 'more', joined with +
  Identifier, // True, clBtnFace, alClient
  Set,        // [fsBold, fsItalic]
  List,       // ( 'a' 'b' 3 )
  Collection, // < item ... end >
  Binary,     // { 0A0B }
  Nil,        // nil (binary form)
};

struct CollectionItem {
  std::optional<int64_t> Index; // item [3] in the text form
  std::vector<Property> Properties;
};

struct Value {
  ValueKind Kind = ValueKind::Integer;
  int64_t Integer = 0;
  double Number = 0;
  char Suffix = 0;
  // String (UTF-8) or Identifier.
  std::string Text;
  // A string that holds characters beyond #255 (a Windows-1252 byte such as
  // the euro sign counts too), or a wide string of the binary form.
  bool Wide = false;
  std::vector<std::string> Elements;   // Set
  std::vector<Value> Items;            // List
  std::vector<CollectionItem> Entries; // Collection
  std::vector<uint8_t> Bytes;          // Binary

  static Value MakeInteger(int64_t v);
  static Value MakeString(std::string s);
  static Value MakeIdentifier(std::string s);

  // True when the value is the identifier True (any case); nullopt when it is
  // neither True nor False.
  std::optional<bool> AsBool() const;
  // Integer value; floats are truncated; nullopt for other kinds.
  std::optional<int64_t> AsInteger() const;
  // The strings of a list of strings (Items.Strings, Lines.Strings).
  std::vector<std::string> AsStrings() const;
  // A short text form for messages and tests: 12, 'a', [x, y], (...), <2 items>, {4 bytes}.
  std::string Describe() const;
};

struct Property {
  std::string Name; // may be dotted: Font.Name, Items.Strings
  Value Val;
  int Line = 0;
  int Column = 0;
};

enum class ObjectKind { Object, Inherited, Inline };

struct Component {
  ObjectKind Kind = ObjectKind::Object;
  std::string Name;
  std::string ClassName;
  std::optional<int64_t> ChildPosition; // "object A: TB [2]" / ffChildPos
  std::vector<Property> Properties;
  std::vector<Component> Children;
  int Line = 0;
  int Column = 0;

  // Property by name, ignoring case; nullptr when absent.
  const Property *Find(std::string_view name) const;
  const Value *Get(std::string_view name) const;
  // Depth-first search of this component and its children by name, ignoring case.
  const Component *FindComponent(std::string_view name) const;
};

// A definition that cannot be read: names the file, the line and the column
// (1-based; for the binary form the line is 0 and the column is the byte
// offset + 1).
class FormError : public std::runtime_error {
public:
  FormError(std::string file, int line, int column, const std::string &message);
  const std::string &File() const { return File_; }
  int Line() const { return Line_; }
  int Column() const { return Column_; }
  const std::string &Reason() const { return Reason_; }

private:
  std::string File_;
  int Line_;
  int Column_;
  std::string Reason_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

} // namespace vcl
