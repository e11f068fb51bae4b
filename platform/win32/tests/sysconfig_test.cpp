// Security descriptors, shares, registrar scripts and tasks of the machine
// layer.
#include "TestRoot.h"

#include "Win32/Registration.h"
#include "Win32/Security.h"
#include "Win32/Shares.h"
#include "Win32/Tasks.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace win32;
using registry::Root;

// Each text is parsed, and every accepted one must print back as written, except that a leading
// lower-case s becomes S. Rejected ones include a revision other than 1, empty or trailing parts,
// a bare name, and a part of 4294967296, one past the largest 32-bit value.
TEST(Sids, ParseAndPrint) {
  struct Case {
    const char *text;
    bool ok;
  } const cases[] = {
      {"S-1-1-0", true},
      {"S-1-5-32-544", true},
      {"S-1-5-21-1-2-3-1000", true},
      {"s-1-5-18", true},
      {"S-1-", false},
      {"S-2-5-18", false},
      {"S-1-5--18", false},
      {"S-1-5-18-", false},
      {"S-1-5-4294967296", false},
      {"Everyone", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto sid = Sid::Parse(c.text);
    // ASSERT ends the whole test on a mismatch, so ToString below is only reached for a Sid that
    // exists.
    ASSERT_EQ(sid.has_value(), c.ok);
    if (c.ok) {
      std::string upper = c.text;
      // Only the first character changes, so "s-1-5-18" is expected to print as "S-1-5-18" with
      // its digits untouched.
      upper[0] = 'S';
      EXPECT_EQ(sid->ToString(), upper);
    }
  }
}

TEST(SecurityDescriptors, BinaryForm) {
  SecurityDescriptor sd;
  sd.owner = AdministratorsSid();
  sd.group = LocalSystemSid();
  // The allowing entry carries both inheritance flags and the mask 0x1F01FF; the denying one has
  // no flags and 0x10000. The SDDL check below shows how each is rendered.
  sd.dacl = {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x1F01FF, EveryoneSid()},
             {ACCESS_DENIED_ACE_TYPE, 0, 0x10000, AuthenticatedUsersSid()}};
  const std::vector<uint8_t> bytes = sd.ToBinary();
  // Revision 1, SE_SELF_RELATIVE | SE_DACL_PRESENT, no system list.
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, 0x8004);
  // Bytes 12 to 15 hold the offset of the system list as a little-endian 32-bit number; zero means
  // none is written.
  EXPECT_EQ(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | bytes[15] << 24, 0);
  // The list right after the header: revision 2, its size, two entries; the
  // first entry allows 0x1F01FF to S-1-1-0.
  EXPECT_EQ(bytes[16], 20);
  // In the self-relative layout, bytes 4, 8, 12 and 16 hold the offsets of the owner, group,
  // system list and access list. The value 20 at byte 16 therefore puts the access list right
  // after the 20-byte header, and its revision is byte 20.
  EXPECT_EQ(bytes[20], 2);
  // The list size is its 8-byte header plus two 20-byte entries. Each entry is a 4-byte header, a
  // 4-byte mask and a 12-byte SID, since each SID here has a single sub-authority.
  EXPECT_EQ(bytes[22] | bytes[23] << 8, 8 + 20 + 20);
  EXPECT_EQ(bytes[24], 2);
  const std::vector<uint8_t> firstEntry = {0, 3, 20, 0, 0xFF, 0x01, 0x1F, 0, 1, 1,
                                           0, 0, 0,  0, 0,    1,    0,    0, 0, 0};
  // Bytes 28 to 47 are the first entry, which starts right after the 8-byte list header at offset
  // 20.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 48), firstEntry);
  // Parsing the bytes must give back an equal descriptor: owner, group and both entries in order.
  EXPECT_EQ(SecurityDescriptor::FromBinary(bytes), sd);
  EXPECT_EQ(sd.ToSddl(), "O:BAG:SYD:(A;OICI;0x1f01ff;;;WD)(D;;0x10000;;;AU)");
  // Every truncation is refused, never read past its end.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(SecurityDescriptor::FromBinary(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n))))
        << n;
  // An entry that claims more than its list holds.
  std::vector<uint8_t> bad = bytes;
  // Byte 30 is the low byte of the first entry's size field, two bytes into the entry at 28; 200
  // exceeds the whole 48-byte list.
  bad[30] = 200;
  EXPECT_FALSE(SecurityDescriptor::FromBinary(bad));
}

// Lookups ignore case ("everyone") and take domain-qualified forms, including the machine's own
// computer name before the user. A SID string such as S-1-5-32-547 is accepted as it is.
TEST(SecurityDescriptors, Accounts) {
  TestRoot t;
  const MachineRoot &root = *t.root;
  EXPECT_EQ(LookupAccountName(root, "everyone"), EveryoneSid());
  EXPECT_EQ(LookupAccountName(root, "BUILTIN\\Administrators"), AdministratorsSid());
  EXPECT_EQ(LookupAccountName(root, "NT AUTHORITY\\Authenticated Users"), AuthenticatedUsersSid());
  EXPECT_EQ(LookupAccountName(root, root.UserName()), CurrentUserSid(root));
  EXPECT_EQ(LookupAccountName(root, root.ComputerName() + "\\" + root.UserName()), CurrentUserSid(root));
  EXPECT_EQ(LookupAccountName(root, "S-1-5-32-547").ToString(), "S-1-5-32-547");
  // An unknown name throws a SecurityError instead of returning an empty SID; the test checks its
  // code, 1332.
  try {
    LookupAccountName(root, "Nobody Here");
    ADD_FAILURE() << "an unknown account was found";
  } catch (const SecurityError &e) {
    EXPECT_EQ(e.code(), 1332u);
  }
}

// A damaged descriptor in the store is an error, not a silent default.
TEST(SecurityDescriptors, DamagedStoreIsReported) {
  TestRoot t;
  // t.C gives the host path of a name on the test machine's C: drive, so the folder exists before
  // its security is set.
  std::filesystem::create_directories(t.C("Velmora"));
  SecurityDescriptor sd = DefaultSecurity(SecurityObject::File);
  // Dropping the last entry makes the stored descriptor differ from the default. The equality
  // below therefore proves it was read from the store and not rebuilt.
  sd.dacl.pop_back();
  SetNamedSecurityInfo(*t.root, SecurityObject::File, "C:\\Velmora", sd);
  // The path lookup ignores case: the descriptor is stored for C:\Velmora and read back for
  // c:\VELMORA.
  EXPECT_EQ(GetNamedSecurityInfo(*t.root, SecurityObject::File, "c:\\VELMORA"), sd);
  // Every .sd file under security/files in the root's location is overwritten with text that is no
  // descriptor.
  for (const auto &entry : std::filesystem::directory_iterator(t.root->location() / "security" / "files"))
    if (entry.path().extension() == ".sd")
      std::ofstream(entry.path(), std::ios::trunc) << "garbage";
  // Reading the damaged store must throw SecurityError instead of falling back to DefaultSecurity.
  EXPECT_THROW(GetNamedSecurityInfo(*t.root, SecurityObject::File, "C:\\Velmora"), SecurityError);
}

TEST(Shares, AddFindDelete) {
  TestRoot t;
  std::filesystem::create_directories(t.C("Data"));
  // An empty server name means the local machine; the path is given in lower case with a closing
  // backslash.
  NetShareAdd(*t.root, "", {"Data", "c:\\data\\", "Files", 0, kShareUnlimitedUsers});
  // Share names are looked up without regard to case.
  auto share = NetShareGetInfo(*t.root, "DATA");
  ASSERT_TRUE(share);
  // Normalised (drive letter, no closing backslash), in the case given.
  EXPECT_EQ(share->path, "C:\\data");
  EXPECT_EQ(NetShareEnum(*t.root).size(), 1u);
  struct Case {
    const char *name;
    ShareInfo share;
    std::string server;
    uint32_t code;
  } const cases[] = {
      {"a duplicate", {"data", "C:\\Data", "", 0, 1}, "", NERR_DuplicateShare},
      {"a missing folder", {"Other", "C:\\Nowhere", "", 0, 1}, "", NERR_UnknownDevDir},
      {"a file, not a folder", {"Other", "C:\\Windows\\win.ini", "", 0, 1}, "", NERR_UnknownDevDir},
      {"a UNC folder", {"Other", "\\\\server\\share", "", 0, 1}, "", NERR_UnknownDevDir},
      {"a bad name", {"a*b", "C:\\Data", "", 0, 1}, "", ERROR_INVALID_SHARENAME},
      {"an empty name", {"", "C:\\Data", "", 0, 1}, "", ERROR_INVALID_SHARENAME},
      {"another server", {"Other", "C:\\Data", "", 0, 1}, "\\\\FARAWAY", ERROR_BAD_NETPATH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Each bad add must throw SecurityError with its own code, so ADD_FAILURE is reached only if
      // an add wrongly succeeds.
      NetShareAdd(*t.root, c.server, c.share);
      ADD_FAILURE() << "added";
    } catch (const SecurityError &e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  // None of the failed adds left a share behind.
  EXPECT_EQ(NetShareEnum(*t.root).size(), 1u);
  NetShareDel(*t.root, "\\\\localhost", "data");
  NetShareAdd(*t.root, "\\\\" + t.root->ComputerName(), {"Again", "C:\\Data", "", 0, 1});
  NetShareDel(*t.root, t.root->ComputerName(), "again");
  EXPECT_FALSE(NetShareGetInfo(*t.root, "Data"));
  // Deleting a share that is no longer there throws.
  EXPECT_THROW(NetShareDel(*t.root, "", "Data"), SecurityError);
}

// ---- registrar scripts ------------------------------------------------------

TEST(RegistrarScripts, KeepsRemovesAndForces) {
  TestRoot t("win7-x86");
  registry::Store &store = t.root->registry();
  // Seeded before the script runs: a stale subkey below Velmora.Old, which ForceRemove must clear,
  // and a key Velmora.Doomed, which Delete must remove.
  store.WriteValue(Root::ClassesRoot, "Velmora.Old\\Stale", "x", registry::Value::String("stale"));
  store.WriteValue(Root::ClassesRoot, "Velmora.Doomed", "", registry::Value::String("doomed"));
  const char *script = R"(
    HKCR
    {
      NoRemove Velmora.Kept
      {
        val Marker = s 'kept'
        Child = s '%MODULE%'
      }
      ForceRemove Velmora.Old = s 'fresh'
      Delete Velmora.Doomed
    }
    HKEY_LOCAL_MACHINE { NoRemove SOFTWARE { Velmora = d 7 } })";
  // The true argument runs the script as a registration, with C:\x.dll substituted for %MODULE%.
  RunRegistrationScript(store, script, true, "C:\\x.dll", 0);
  EXPECT_EQ(store.ReadValue(Root::ClassesRoot, "Velmora.Kept", "Marker")->AsString(), "kept");
  EXPECT_EQ(store.ReadValue(Root::ClassesRoot, "Velmora.Kept\\Child", "")->AsString(), "C:\\x.dll");
  EXPECT_EQ(store.ReadValue(Root::ClassesRoot, "Velmora.Old", "")->AsString(), "fresh");
  // ForceRemove deletes the existing key and its subkeys before writing it afresh, so only the new
  // default value is left.
  EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "Velmora.Old\\Stale"));
  EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "Velmora.Doomed"));
  EXPECT_EQ(store.ReadValue(Root::LocalMachine, "SOFTWARE\\Velmora", "")->AsDword(), 7u);

  // Running the same script with false undoes what it wrote.
  RunRegistrationScript(store, script, false, "C:\\x.dll", 0);
  // A NoRemove key stays, without what the script put in it.
  ASSERT_TRUE(store.OpenKey(Root::ClassesRoot, "Velmora.Kept"));
  EXPECT_FALSE(store.ReadValue(Root::ClassesRoot, "Velmora.Kept", "Marker"));
  EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "Velmora.Kept\\Child"));
  EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "Velmora.Old"));
  // SOFTWARE is marked NoRemove, so only the Velmora key below it goes.
  EXPECT_TRUE(store.OpenKey(Root::LocalMachine, "SOFTWARE"));
  EXPECT_FALSE(store.OpenKey(Root::LocalMachine, "SOFTWARE\\Velmora"));
}

// Every broken script must throw RegistrationScriptError and leave neither A nor Good in the
// store. The last script fails only in its second block, yet its first block must not be written
// either.
TEST(RegistrarScripts, BadScriptsChangeNothing) {
  TestRoot t("win7-x86");
  registry::Store &store = t.root->registry();
  const char *const scripts[] = {
      "HKXX { A }",                                 // no such root
      "HKCR { A = s 'unclosed }",                   // a text without its end
      "HKCR { A { B }",                             // a block without its end
      "HKCR { A = q 'x' }",                         // an unknown type
      "HKCR { A = d 'twelve' }",                    // not a number
      "HKCR { A = b '0G' }",                        // not hexadecimal
      "HKCR { val Top = s 'x' }",                   // a value directly below a root
      "HKCR { Good = s 'x' } HKCR { Bad = d 'x' }", // a later error: the first part is not written either
  };
  for (const char *script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_THROW(RunRegistrationScript(store, script, true, "m", 0), RegistrationScriptError);
    // The checks run after every script, so a key left behind by one case would also fail all the
    // later ones.
    EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "A"));
    EXPECT_FALSE(store.OpenKey(Root::ClassesRoot, "Good"));
  }
}

// ---- tasks --------------------------------------------------------------------

TEST(Tasks, NamesAndAvailability) {
  TestRoot t;
  // These names are rejected by both saving and deleting: empty and dot names, and names holding
  // path separators, a colon, wildcards, a quote, angle brackets or a pipe.
  for (const char *name : {"", ".", "..", "a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a|b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(SaveTask(*t.root, name, {}), TaskError);
    EXPECT_THROW(DeleteTask(*t.root, name), TaskError);
  }
  struct Case {
    const char *profile;
    bool available;
  } const cases[] = {{"win95", false},  {"nt4", false}, {"win98", true},
                     {"win2000", true}, {"xp", true},   {"win7", true}};
  // Each case opens its own TestRoot for the profile; win95 and nt4 report no task scheduler.
  for (const Case &c : cases) {
    TestRoot other(c.profile);
    EXPECT_EQ(TaskSchedulerAvailable(*other.root), c.available) << c.profile;
  }
}

// TaskXml escapes &, < and > in the task name and the program, and writes single-byte text as
// UTF-8.
TEST(Tasks, SpecialCharactersInTheDocument) {
  TaskDefinition task;
  task.program = "C:\\A & B\\<run>.exe";
  task.arguments = "\"quoted\" caf\xE9";
  const std::string xml = TaskXml("T&<>", task, "2026-01-02T03:04:05");
  EXPECT_NE(xml.find("<Command>C:\\A &amp; B\\&lt;run&gt;.exe</Command>"), std::string::npos) << xml;
  // The byte 0xE9 from the arguments must appear as the two bytes 0xC3 0xA9.
  EXPECT_NE(xml.find("caf\xC3\xA9"), std::string::npos) << "single-byte text in UTF-8";
  // The URI is the escaped task name with a leading backslash.
  EXPECT_NE(xml.find("<URI>\\T&amp;&lt;&gt;</URI>"), std::string::npos) << xml;
}
