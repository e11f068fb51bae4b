// Formatted text and conditions, as packages write them.
#include "Format.h"

#include "Msi/Msi.h"

#include <gtest/gtest.h>

#include <map>

using namespace msi;

namespace {

// A resolver backed by maps for the tests. Missing names give nullopt for properties and
// environment variables, empty text for files and folders, and INSTALLSTATE_UNKNOWN for feature
// and component states.
class MapResolver : public Resolver {
public:
  std::map<std::string, std::string> properties, env, files, folders;
  std::map<std::string, int> featureAction, featureInstalled, componentAction, componentInstalled;

  std::optional<std::string> Property(const std::string &name) override {
    auto it = properties.find(name);
    return it == properties.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> Environment(const std::string &name) override {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string FilePath(const std::string &key, bool shortPath) override {
    auto it = files.find(key);
    // The "SHORT:" prefix marks a short-path request, so a test can tell [!key] from [#key] by the
    // output.
    return it == files.end() ? "" : (shortPath ? "SHORT:" : "") + it->second;
  }
  std::string ComponentFolder(const std::string &c) override {
    auto it = folders.find(c);
    return it == folders.end() ? "" : it->second;
  }
  int FeatureAction(const std::string &f) override { return Lookup(featureAction, f); }
  int FeatureInstalled(const std::string &f) override { return Lookup(featureInstalled, f); }
  int ComponentAction(const std::string &c) override { return Lookup(componentAction, c); }
  int ComponentInstalled(const std::string &c) override { return Lookup(componentInstalled, c); }

private:
  static int Lookup(const std::map<std::string, int> &m, const std::string &k) {
    auto it = m.find(k);
    return it == m.end() ? INSTALLSTATE_UNKNOWN : it->second;
  }
};

// Installed is defined but empty and Zero holds "0", so both count as false in conditions. NAMEREF
// holds the name of another property, for nested references.
MapResolver Sample() {
  MapResolver r;
  r.properties = {{"INSTALLDIR", "C:\\Program Files\\Velmora\\"},
                  {"ProductName", "Velmora"},
                  {"VersionNT", "601"},
                  {"Empty", ""},
                  {"NAMEREF", "ProductName"},
                  {"Mixed", "Hello World"},
                  {"Zero", "0"},
                  {"Installed", ""},
                  {"REMOVE", "ALL"}};
  r.env = {{"windir", "C:\\Windows"}};
  r.files = {{"AppExe", "C:\\Program Files\\Velmora\\app.exe"}};
  r.folders = {{"Main", "C:\\Program Files\\Velmora\\"}};
  r.featureAction = {{"Main", INSTALLSTATE_LOCAL}, {"Docs", INSTALLSTATE_ABSENT}};
  r.featureInstalled = {{"Main", INSTALLSTATE_ABSENT}};
  r.componentAction = {{"MainExe", INSTALLSTATE_LOCAL}};
  r.componentInstalled = {{"MainExe", INSTALLSTATE_ABSENT}};
  return r;
}

} // namespace

TEST(Format, References) {
  MapResolver r = Sample();
  Record rec(2);
  rec.SetString(1, "first");
  rec.SetInteger(2, 1310);
  // Fields 1 and 2 of rec feed [1] and [2], and [3] lies past the record, so it gives empty text.
  // Cases worth noting: an undefined property inside braces drops the whole braced group, while
  // one outside braces becomes empty text. Double braces keep their content, giving "Error 1310.
  // ". [\[] and [\]] yield the literal brackets. A GUID in braces and an unclosed bracket pass
  // through unchanged.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"[INSTALLDIR]app.exe", "C:\\Program Files\\Velmora\\app.exe"},
      {"[Undefined]x", "x"},
      {"[%windir]\\system32", "C:\\Windows\\system32"},
      {"\"[#AppExe]\" --start", "\"C:\\Program Files\\Velmora\\app.exe\" --start"},
      {"[!AppExe]", "SHORT:C:\\Program Files\\Velmora\\app.exe"},
      {"[$Main]", "C:\\Program Files\\Velmora\\"},
      {"[[NAMEREF]]", "Velmora"},
      {"[\\[]ProductName[\\]]", "[ProductName]"},
      {"{12345678-ABCD-4000-8000-0123456789AB}", "{12345678-ABCD-4000-8000-0123456789AB}"},
      {"x{ [ProductName] is here}y", "x Velmora is herey"},
      {"x{ [Undefined] is here}y", "xy"},
      {"{{Error [2]. }}{[1]}", "Error 1310. first"},
      {"no [closing", "no [closing"},
      {"[]", "[]"},
      {"[3]", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FormatText(c.in, r, &rec), std::string(c.out)) << c.in;
  // The zero character survives (multi-string separators).
  EXPECT_EQ(FormatText("a[~]b", r), std::string("a\0b", 3));
}

TEST(Format, RecordWithoutTemplateListsItsFields) {
  NullResolver r;
  Record rec(4);
  rec.SetInteger(1, 0);
  rec.SetInteger(2, 1024);
  rec.SetInteger(3, 0);
  rec.SetInteger(4, 1);
  // With no template in field 0, each field is listed as "n: value " in order, trailing space
  // included; once field 0 is set it serves as the template.
  EXPECT_EQ(FormatRecord(rec, r), "1: 0 2: 1024 3: 0 4: 1 ");
  rec.SetString(0, "Progress [2] of [1]");
  EXPECT_EQ(FormatRecord(rec, r), "Progress 1024 of 0");
}

TEST(Format, Conditions) {
  MapResolver r = Sample();
  // Comparisons are tried against the Sample resolver. Empty or blank text gives None, and
  // malformed text gives Error. &, !, $ and ? read feature action, feature installed, component
  // action and component installed. An unknown component reads INSTALLSTATE_UNKNOWN, which equals
  // -1. >< tests containment of text, and of bits for integers: 12 shares bits with 4 but none
  // with 3.
  struct Case {
    const char *condition;
    ConditionResult result;
  } cases[] = {
      {"", ConditionResult::None},
      {"   ", ConditionResult::None},
      {"VersionNT >= 501", ConditionResult::True},
      {"VersionNT < 600", ConditionResult::False},
      {"VersionNT = \"601\"", ConditionResult::False}, // an integer against a text
      {"VersionNT <> \"601\"", ConditionResult::True},
      {"NOT Installed", ConditionResult::True},
      {"Installed", ConditionResult::False},
      {"Zero", ConditionResult::False},
      {"ProductName", ConditionResult::True},
      {"Undefined = \"\"", ConditionResult::True},
      {"Undefined >= 5", ConditionResult::False},
      {"REMOVE=\"ALL\"", ConditionResult::True},
      {"REMOVE~=\"all\"", ConditionResult::True},
      {"REMOVE=\"all\"", ConditionResult::False},
      {"Mixed >< \"lo W\"", ConditionResult::True},
      {"Mixed << \"Hello\"", ConditionResult::True},
      {"Mixed >> \"World\"", ConditionResult::True},
      {"Mixed ~>> \"WORLD\"", ConditionResult::True},
      {"12 >< 4", ConditionResult::True},
      {"12 >< 3", ConditionResult::False},
      {"&Main = 3", ConditionResult::True},
      {"!Main = 2 AND &Docs = 2", ConditionResult::True},
      {"$MainExe = 3 AND ?MainExe = 2", ConditionResult::True},
      {"$Unknown = -1", ConditionResult::True},
      {"%windir = \"C:\\Windows\"", ConditionResult::True},
      {"(VersionNT > 500 OR Installed) AND NOT (REMOVE = \"ALL\")", ConditionResult::False},
      {"1 XOR 1", ConditionResult::False},
      {"0 IMP 0", ConditionResult::True},
      {"1 EQV 0", ConditionResult::False},
      {"not installed and versionnt", ConditionResult::False}, // property names keep their case
      {"NOT Installed AND VersionNT", ConditionResult::True},
      {"1 OR 0 AND 0", ConditionResult::True}, // AND binds tighter
      {"VersionNT >=", ConditionResult::Error},
      {"(VersionNT", ConditionResult::Error},
      {"\"open", ConditionResult::Error},
      {"VersionNT 501", ConditionResult::Error},
      {"~VersionNT", ConditionResult::Error},
  };
  for (const auto &c : cases)
    EXPECT_EQ(EvaluateCondition(c.condition, r), c.result) << c.condition;
}
