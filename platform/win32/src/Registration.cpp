/*
 * Applies registrar scripts and shared-library registration entry points to a registry::Store. A
 * script is parsed whole into roots, keys and values, and each value is converted once to catch
 * errors. Only then are the writes or deletions made, inside one store transaction. For a library,
 * its DllRegisterServer or DllUnregisterServer symbol gets a table of callbacks that write into
 * the store through a context pointer. Each callback turns exceptions into HRESULT codes.
 */
#include "Win32/Registration.h"
#include "Registry/Registry.h"

#include "WinText/Ascii.h"

#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

namespace win32 {
namespace {

using registry::Root;

// ---- the registrar script ------------------------------------------------------

struct ScriptValue {
  // s for text, d for a 32-bit number, b for hexadecimal bytes.
  char type = 's'; // s, d or b
  std::string text;
};

struct ScriptKey {
  // Modifier written before a key name. Normal keys are created on register and removed with their
  // subtree on unregister.
  enum Mode { Normal, NoRemove, ForceRemove, Delete } mode = Normal;
  std::string name;
  // Set by "name = type text" and written as the key's unnamed value.
  std::optional<ScriptValue> value; // the default value
  // Named values from "val name = ..." entries in the key's block.
  std::vector<std::pair<std::string, ScriptValue>> values;
  std::vector<ScriptKey> keys;
};

struct ScriptRoot {
  Root root;
  std::vector<ScriptKey> keys;
};

class Parser {
public:
  Parser(std::string_view text, const std::string &module) : Text_(text), Module_(module) {}

  // Reads root blocks until the text ends. Each root name, in any case, must be one of the five
  // roots in short or long form, followed by a braced block.
  std::vector<ScriptRoot> Script() {
    std::vector<ScriptRoot> roots;
    while (!Peek().empty()) {
      const std::string name = wintext::ToUpper(Next());
      ScriptRoot r{RootOf(name), {}};
      Expect("{");
      r.keys = Keys();
      // Values read at root level land in Pending_ with no key to hold them.
      if (!Pending_.empty())
        Fail("a named value directly below a root");
      Expect("}");
      roots.push_back(std::move(r));
    }
    return roots;
  }

private:
  [[noreturn]] void Fail(const std::string &what) {
    throw RegistrationScriptError("registrar script, offset " + std::to_string(At_) + ": " + what);
  }

  static Root RootOfName(const std::string &name, bool &ok) {
    ok = true;
    if (name == "HKCR" || name == "HKEY_CLASSES_ROOT")
      return Root::ClassesRoot;
    if (name == "HKCU" || name == "HKEY_CURRENT_USER")
      return Root::CurrentUser;
    if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE")
      return Root::LocalMachine;
    if (name == "HKU" || name == "HKEY_USERS")
      return Root::Users;
    if (name == "HKCC" || name == "HKEY_CURRENT_CONFIG")
      return Root::CurrentConfig;
    ok = false;
    return Root::CurrentUser;
  }
  Root RootOf(const std::string &name) {
    bool ok = false;
    const Root r = RootOfName(name, ok);
    if (!ok)
      Fail("not a registry root: " + name);
    return r;
  }

  // "{" and eight hexadecimal digits and "-": a GUID in braces, a key name.
  bool IsGuidAt(size_t at) const {
    // Needs room for "{", eight hex digits and "-". "{0123ABCD-" matches; a "{" that opens a block
    // before a key name does not.
    if (at + 10 > Text_.size())
      return false;
    for (size_t i = 1; i <= 8; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(Text_[at + i])))
        return false;
    return Text_[at + 9] == '-';
  }

  void SkipSpace() {
    while (At_ < Text_.size() && std::isspace(static_cast<unsigned char>(Text_[At_])))
      ++At_;
  }

  // The next token: "{", "}", "=", a quoted text (quotes taken off, doubled
  // quotes and %MODULE% resolved) or a word up to a blank or brace.
  std::string Read(bool consume, bool *quoted = nullptr) {
    SkipSpace();
    size_t at = At_;
    std::string token;
    if (quoted)
      *quoted = false;
    if (at >= Text_.size())
      return token;
    const char c = Text_[at];
    if (c == '{' && !IsGuidAt(at)) {
      token = "{";
      ++at;
    } else if (c == '}' || c == '=') {
      token = std::string(1, c);
      ++at;
    } else if (c == '\'') {
      if (quoted)
        *quoted = true;
      ++at;
      for (;;) {
        if (at >= Text_.size()) {
          At_ = at;
          Fail("a text without its closing quote");
        }
        if (Text_[at] == '\'') {
          if (at + 1 < Text_.size() && Text_[at + 1] == '\'') {
            token += '\'';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        token += Text_[at++];
      }
    } else {
      // A word; a GUID in braces is one word.
      const bool guid = c == '{';
      while (at < Text_.size()) {
        const char d = Text_[at];
        if (guid ? d == '}'
                 : (std::isspace(static_cast<unsigned char>(d)) || d == '{' || d == '}' || d == '='))
          break;
        token += d;
        ++at;
      }
      if (guid) {
        if (at >= Text_.size())
          Fail("a GUID without its closing brace");
        token += '}';
        ++at;
      }
    }
    if (consume)
      At_ = at;
    return Resolve(token);
  }
  std::string Peek() { return Read(false); }
  std::string Next(bool *quoted = nullptr) { return Read(true, quoted); }
  // A quoted text equal to the expected token does not count.
  void Expect(const char *token) {
    bool quoted = false;
    if (Next(&quoted) != token || quoted)
      Fail(std::string("expected ") + token);
  }

  // Replaces each exact, case-sensitive %MODULE%: "%MODULE%,1" with module "C:\\x.dll" gives
  // "C:\\x.dll,1".
  std::string Resolve(const std::string &token) {
    std::string out;
    for (size_t i = 0; i < token.size();) {
      if (token.compare(i, 8, "%MODULE%") == 0) {
        out += Module_;
        i += 8;
      } else {
        out += token[i++];
      }
    }
    return out;
  }

  // Reads a type letter in any case, then its text; an empty text is accepted only when quoted, as
  // ''.
  ScriptValue Value() {
    ScriptValue v;
    const std::string type = wintext::ToLower(Next());
    if (type != "s" && type != "d" && type != "b")
      Fail("a value type must be s, d or b");
    v.type = type[0];
    bool quoted = false;
    v.text = Next(&quoted);
    if (v.text.empty() && !quoted)
      Fail("a value is missing");
    return v;
  }

  // Reads entries until an unquoted "}", which is left for the caller's Expect. An entry is a val
  // line, or an optional modifier, then a key name, an optional "= type text" default and an
  // optional nested block.
  std::vector<ScriptKey> Keys() {
    std::vector<ScriptKey> keys;
    for (;;) {
      bool quoted = false;
      std::string word = Read(false, &quoted);
      if (word == "}" && !quoted)
        return keys;
      if (word.empty() && !quoted)
        Fail("a block without its closing brace");
      // Consumes the token just peeked.
      Next();
      ScriptKey key;
      const std::string upper = wintext::ToUpper(word);
      if (!quoted && upper == "VAL") {
        std::string name = Next();
        Expect("=");
        Pending_.emplace_back(std::move(name), Value());
        continue;
      }
      if (!quoted && (upper == "NOREMOVE" || upper == "FORCEREMOVE" || upper == "DELETE")) {
        key.mode = upper == "NOREMOVE"      ? ScriptKey::NoRemove
                   : upper == "FORCEREMOVE" ? ScriptKey::ForceRemove
                                            : ScriptKey::Delete;
        word = Next(&quoted);
      }
      if (!quoted && (word.empty() || word == "{" || word == "}" || word == "="))
        Fail("a key name is missing");
      key.name = word;
      if (Peek() == "=") {
        Next();
        key.value = Value();
      }
      if (Peek() == "{") {
        Next();
        // Pending_ belongs to the block being read. The outer block's values are set aside while
        // the nested block fills Pending_, then restored.
        auto outer = std::move(Pending_);
        Pending_.clear();
        key.keys = Keys();
        key.values = std::move(Pending_);
        Pending_ = std::move(outer);
        Expect("}");
      }
      keys.push_back(std::move(key));
    }
  }

  std::string_view Text_;
  // Refers to the caller's string, so the Parser must not outlive it.
  const std::string &Module_;
  size_t At_ = 0;
  // Named values of the block being read.
  std::vector<std::pair<std::string, ScriptValue>> Pending_;
};

// d uses stoul with base 0: "0x10" and "16" both give 16, and a leading 0 means octal. The whole
// text must be used and fit in 32 bits. b takes hex pairs: "0aFF" gives 0x0A 0xFF, an odd length
// is rejected and an empty text gives no bytes. Any other type is a string.
registry::Value ToValue(const ScriptValue &v) {
  if (v.type == 'd') {
    size_t used = 0;
    unsigned long n = 0;
    try {
      n = std::stoul(v.text, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    if (used != v.text.size() || n > 0xFFFFFFFFul)
      throw RegistrationScriptError("not a number: " + v.text);
    return registry::Value::Dword(uint32_t(n));
  }
  if (v.type == 'b') {
    std::vector<uint8_t> bytes;
    if (v.text.size() % 2)
      throw RegistrationScriptError("not hexadecimal bytes: " + v.text);
    for (size_t i = 0; i < v.text.size(); i += 2) {
      const std::string pair = v.text.substr(i, 2);
      if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
          !std::isxdigit(static_cast<unsigned char>(pair[1])))
        throw RegistrationScriptError("not hexadecimal bytes: " + v.text);
      bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    }
    return registry::Value::Binary(std::move(bytes));
  }
  return registry::Value::String(v.text);
}

std::string Join(const std::string &parent, const std::string &name) {
  return parent.empty() ? name : parent + "\\" + name;
}

// Checks every value before anything is written.
void CheckValues(const std::vector<ScriptKey> &keys) {
  for (const ScriptKey &k : keys) {
    if (k.value)
      ToValue(*k.value);
    for (const auto &[name, v] : k.values)
      ToValue(v);
    CheckValues(k.keys);
  }
}

// Each key's path is its parent's joined with a backslash. Delete removes the subtree and ignores
// the key's block. ForceRemove removes it first, so the key is rebuilt from the script alone.
void Register(registry::Store &store, Root root, const std::string &parent,
              const std::vector<ScriptKey> &keys, uint32_t access) {
  for (const ScriptKey &k : keys) {
    const std::string path = Join(parent, k.name);
    if (k.mode == ScriptKey::Delete) {
      store.DeleteTree(root, path, access);
      continue;
    }
    if (k.mode == ScriptKey::ForceRemove)
      store.DeleteTree(root, path, access);
    registry::Key key = store.CreateKey(root, path, access);
    if (k.value)
      key.SetValue("", ToValue(*k.value));
    for (const auto &[name, v] : k.values)
      key.SetValue(name, ToValue(v));
    Register(store, root, path, k.keys, access);
  }
}

// NoRemove keeps the key: its children are handled first, then only its listed named values go,
// and its default value stays. Delete keys are left alone. Other keys go with their whole subtree,
// so their children need no visit.
void Unregister(registry::Store &store, Root root, const std::string &parent,
                const std::vector<ScriptKey> &keys, uint32_t access) {
  for (const ScriptKey &k : keys) {
    const std::string path = Join(parent, k.name);
    if (k.mode == ScriptKey::NoRemove) {
      Unregister(store, root, path, k.keys, access);
      if (auto key = store.OpenKey(root, path, access))
        for (const auto &[name, v] : k.values)
          key->DeleteValue(name);
    } else if (k.mode != ScriptKey::Delete) {
      store.DeleteTree(root, path, access);
    }
  }
}

// ---- the registrar of shared libraries ------------------------------------------

struct RegistrarContext {
  // Store and view bits the callbacks write with, passed to them as an opaque pointer.
  registry::Store *store;
  uint32_t view;
};

constexpr int32_t E_INVALIDARG = int32_t(0x80070057);
constexpr int32_t E_FAIL = int32_t(0x80004005);

// A root number above 4 or a null key gives E_INVALIDARG. Any exception from fn gives E_FAIL, and
// success gives 0.
template <class Fn> int32_t Guarded(uint32_t root, const char *key, Fn &&fn) {
  if (root > 4 || !key)
    return E_INVALIDARG;
  try {
    fn(Root(root));
    return 0;
  } catch (const std::exception &) {
    return E_FAIL;
  }
}

// A null name means the key's unnamed value, as in the other callbacks.
int32_t SetString(void *context, uint32_t root, const char *key, const char *name, const char *value) {
  auto *c = static_cast<RegistrarContext *>(context);
  if (!value)
    return E_INVALIDARG;
  return Guarded(root, key, [&](Root r) {
    c->store->WriteValue(r, key, name ? name : "", registry::Value::String(value),
                         registry::KEY_WRITE | c->view);
  });
}
int32_t SetDword(void *context, uint32_t root, const char *key, const char *name, uint32_t value) {
  auto *c = static_cast<RegistrarContext *>(context);
  return Guarded(root, key, [&](Root r) {
    c->store->WriteValue(r, key, name ? name : "", registry::Value::Dword(value),
                         registry::KEY_WRITE | c->view);
  });
}
int32_t DeleteValue(void *context, uint32_t root, const char *key, const char *name) {
  auto *c = static_cast<RegistrarContext *>(context);
  return Guarded(root, key, [&](Root r) {
    if (auto k = c->store->OpenKey(r, key, registry::KEY_WRITE | c->view))
      k->DeleteValue(name ? name : "");
  });
}
int32_t DeleteTree(void *context, uint32_t root, const char *key) {
  auto *c = static_cast<RegistrarContext *>(context);
  return Guarded(root, key, [&](Root r) {
    // An empty path would name the root itself, so it is refused and reported as E_FAIL.
    if (*key == 0)
      throw std::invalid_argument("a root cannot be deleted");
    c->store->DeleteTree(r, key, registry::KEY_WRITE | c->view);
  });
}

} // namespace

// Parse and value errors throw before the store is touched. All changes are made in one
// store.Transaction call, with write access joined to the caller's view bits.
void RunRegistrationScript(registry::Store &store, std::string_view script, bool reg,
                           const std::string &module, uint32_t view) {
  const std::vector<ScriptRoot> roots = Parser(script, module).Script();
  for (const ScriptRoot &r : roots)
    CheckValues(r.keys);
  const uint32_t access = registry::KEY_WRITE | view;
  store.Transaction([&] {
    for (const ScriptRoot &r : roots)
      reg ? Register(store, r.root, "", r.keys, access) : Unregister(store, r.root, "", r.keys, access);
  });
}

LibraryRegistration RegisterSharedLibrary(registry::Store &store, const std::string &hostPath,
                                          const std::string &windowsPath, bool reg, uint32_t view) {
  // RTLD_NOW binds every symbol at load, so a library with unresolved symbols fails here as
  // NoLibrary.
  void *library = ::dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library)
    return LibraryRegistration::NoLibrary;
  // dlclose runs on every return, so the library and its callbacks' code are gone once this
  // returns.
  const std::unique_ptr<void, int (*)(void *)> unload(library, ::dlclose);
  auto entry = reinterpret_cast<SetuphostRegisterServerFn>(
      ::dlsym(library, reg ? "DllRegisterServer" : "DllUnregisterServer"));
  if (!entry)
    return LibraryRegistration::NoEntryPoint;
  RegistrarContext context{&store, view};
  // The table opens with its own size, then the context, the library's Windows path and the four
  // callbacks. Any nonzero return from the entry point counts as Failed.
  const SetuphostRegistrar registrar{sizeof(SetuphostRegistrar),
                                     &context,
                                     windowsPath.c_str(),
                                     SetString,
                                     SetDword,
                                     DeleteValue,
                                     DeleteTree};
  return entry(&registrar) == 0 ? LibraryRegistration::Done : LibraryRegistration::Failed;
}

} // namespace win32
