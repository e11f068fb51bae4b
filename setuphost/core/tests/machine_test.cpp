// The machine as the core sees it, on a real machine root: failures come
// back as statuses of the right kind, registry values through both views,
// the markers commands answer for registry values, and the mode words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "Harness.h"
#include "Setuphost/Markers.h"

using namespace setuphost;
namespace fs = std::filesystem;

TEST(Machine, FileFailuresHaveTheirKinds) {
  Harness h;
  IFiles &files = h.Platform.Files;
  h.WriteFile("C:\\data\\file.txt", "text");
  struct Case {
    const char *Path;
    EError Kind;
  } reads[] = {
      {"C:\\data\\missing.txt", EError::FileNotFound},
      {"C:\\nowhere\\missing.txt", EError::PathNotFound},
      {"C:\\data", EError::AccessDenied},               // a folder where a file belongs
      {"C:\\..\\..\\etc\\passwd", EError::InvalidName}, // out of its drive
      {"Q:\\file.txt", EError::InvalidName},            // no such drive
  };
  for (const Case &c : reads) {
    SCOPED_TRACE(c.Path);
    auto r = files.ReadFile(c.Path);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Kind(), c.Kind);
    EXPECT_FALSE(r.Status().Text().empty());
  }
  EXPECT_EQ(files.ReadFile("C:\\data\\file.txt").ValueOr(""), "text");
  EXPECT_EQ(files.CreateFolder("C:\\data").Kind(), EError::AlreadyExists);
  EXPECT_TRUE(files.CreateFolder("C:\\data\\new").Ok());
  EXPECT_EQ(files.CreateFolder("C:\\missing\\new").Kind(), EError::PathNotFound);
  EXPECT_EQ(files.ToHost("C:\\..\\x").Kind(), EError::InvalidName);
  // a marker held by this process is busy for a second taker
  auto first = files.AcquireMarker("C:\\data\\m.vlm");
  ASSERT_TRUE(first.Ok()) << first.Status().Text();
  auto second = files.AcquireMarker("C:\\data\\m.vlm");
  EXPECT_EQ(second.Kind(), EError::Busy);
  (*first)->Release();
  EXPECT_TRUE(files.AcquireMarker("C:\\data\\m.vlm").Ok());
  EXPECT_EQ(files.DriveType("C:\\x"), EDriveType::Fixed);
  EXPECT_EQ(files.DriveType("D:\\x"), EDriveType::CdRom);
  EXPECT_EQ(files.DriveType("\\\\server\\share\\x"), EDriveType::Remote);
}

// On 64-bit Windows the two views of HKEY_LOCAL_MACHINE\SOFTWARE are apart;
// the view bits of the access mask choose one.
TEST(Machine, RegistryViewsAndMissingKeysAndValues) {
  Harness h("win7");
  IRegistry &reg = h.Platform.Registry;
  const std::string key = "SOFTWARE\\Velmora Test";
  ASSERT_TRUE(reg.WriteValue(registry::Root::LocalMachine, key, "Bits", registry::Value::String("64"),
                             registry::KEY_WRITE | registry::KEY_WOW64_64KEY)
                  .Ok());
  ASSERT_TRUE(reg.WriteValue(registry::Root::LocalMachine, key, "Bits", registry::Value::String("32"),
                             registry::KEY_WRITE | registry::KEY_WOW64_32KEY)
                  .Ok());
  auto read = [&](uint32_t view, const char *name) {
    return reg.ReadValue(registry::Root::LocalMachine, key, name, registry::KEY_READ | view);
  };
  EXPECT_EQ(read(registry::KEY_WOW64_64KEY, "Bits")->AsString(), "64");
  EXPECT_EQ(read(registry::KEY_WOW64_32KEY, "Bits")->AsString(), "32");
  EXPECT_EQ(read(0, "Bits")->AsString(), "32"); // the engine is a 32-bit program
  EXPECT_EQ(read(registry::KEY_WOW64_64KEY, "Other").Kind(), EError::NoValue);
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key + "\\Sub", "Bits", registry::KEY_READ).Kind(),
            EError::NoKey);
  EXPECT_EQ(reg.DeleteValue(registry::Root::LocalMachine, key, "Other", registry::KEY_WRITE).Kind(),
            EError::NoValue);
  EXPECT_TRUE(reg.DeleteValue(registry::Root::LocalMachine, key, "Bits", registry::KEY_WRITE).Ok());
  EXPECT_EQ(read(registry::KEY_WOW64_32KEY, "Bits").Kind(), EError::NoValue);
  EXPECT_EQ(read(registry::KEY_WOW64_64KEY, "Bits")->AsString(), "64");
}

TEST(Machine, RegistryTextsAndMarkers) {
  using registry::Value;
  struct Case {
    TResult<Value> Read;
    const char *Text;
  } cases[] = {
      {Value::String("plain"), "plain"},
      {Value::ExpandString("%SystemRoot%\\x"), "%SystemRoot%\\x"}, // references stay
      {Value::Dword(4294967295u), "4294967295"},
      {Value::Binary({0x0A, 0xFF}), "0AFF"},
      {Value::Binary({}), ""},
      {Value::MultiString({"a", "b"}), "a$NEWLINE$b"},
      {Value::MultiString({}), ""},
      {Value::Qword(5), "UNKNOWN$TYPE"},
      {Value::Raw(registry::REG_NONE, {1}), "UNKNOWN$TYPE"},
      {Value::Raw(registry::REG_DWORD, {1, 2, 3}), "READ$ERROR"}, // a number of three bytes
      {TResult<Value>(EError::NoKey, "k"), "NO$KEY"},
      {TResult<Value>(EError::NoValue, "v"), "NO$VALUE"},
      {TResult<Value>(EError::Damaged, "db"), "READ$ERROR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(marker::RegistryText(c.Read), c.Text);
  }
  for (const char *m : {"NO$KEY", "NO$VALUE", "UNKNOWN$TYPE", "READ$ERROR", "BINARY$VALUE"})
    EXPECT_TRUE(marker::IsRegistryMarker(m)) << m;
  for (const char *t : {"", "NO$KEYS", "no$key", "0AFF"})
    EXPECT_FALSE(marker::IsRegistryMarker(t)) << t;
  EXPECT_STREQ(marker::Truth(TResult<bool>(EError::Failed, "x")), "FALSE");
  EXPECT_STREQ(marker::Truth(TResult<bool>(true)), "TRUE");
  EXPECT_EQ(marker::TextOrEmpty(TResult<std::string>(EError::FileNotFound, "x")), "");
  EXPECT_EQ(marker::NumberOrZero(TResult<uint64_t>(EError::Failed, "x")), "0");
  EXPECT_EQ(marker::NumberOrMinusOne(std::nullopt), "-1");
  EXPECT_EQ(marker::StateOrNotInstalled(std::nullopt), "NOTINSTALLED");
}

TEST(Machine, PlatformModeWords) {
  struct Case {
    const char *Word;
    std::optional<EPlatformMode> Mode;
  } cases[] = {{"Win32", EPlatformMode::Win32}, {"x64", EPlatformMode::X64}, {"IA64", EPlatformMode::Ia64},
               {"win32", EPlatformMode::Win32}, {"amd64", std::nullopt},     {"", std::nullopt}};
  for (const Case &c : cases) {
    EXPECT_EQ(ParsePlatformMode(c.Word), c.Mode) << c.Word;
    if (c.Mode) {
      EXPECT_TRUE(SameText(PlatformModeWord(*c.Mode), c.Word));
    }
  }
}

// A machine whose user group follows the Linux user answers the same about
// the administrator everywhere it is asked.
TEST(Machine, AdministratorFollowsTheEffectiveGroup) {
  for (const char *profile : {"xp", "win7"}) {
    SCOPED_TRACE(profile);
    Harness h(profile, "usergroup=auto");
    const bool inAdministrators = h.Platform.Facts.System().InAdministrators;
    EXPECT_EQ(h.Platform.Facts.IsAdministrator(), inAdministrators);
    if (::geteuid() == 0) {
      EXPECT_TRUE(inAdministrators); // root is an administrator
    }
  }
}
