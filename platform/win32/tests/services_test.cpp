// The machine's service table and process table.
#include "TestRoot.h"
#include "Win32/Services.h"
#include "Win32/System.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

using namespace win32;

namespace {

// Builds a config with only a name and a start type, on demand unless given; every other field
// keeps ServiceConfig's defaults.
ServiceConfig Service(const char *name, uint32_t start = SERVICE_DEMAND_START) {
  ServiceConfig c;
  c.name = name;
  c.start = start;
  return c;
}

// True when any entry of the process snapshot has exactly this file name; unlike IsProcessRunning,
// this comparison keeps case.
bool Listed(std::string_view exe) {
  const auto all = EnumProcesses();
  return std::any_of(all.begin(), all.end(), [&](const ProcessEntry &p) { return p.exeFile == exe; });
}

TEST(Services, KeptInTheRegistryAsWindowsKeepsThem) {
  TestRoot t("xp");
  ServiceConfig agent = Service("VelmoraAgent", SERVICE_AUTO_START);
  agent.displayName = "Velmora Agent";
  agent.imagePath = "C:\\Program Files\\Velmora\\agent.exe";
  CreateService(*t.root, agent);
  registry::Store &reg = t.root->registry();
  const std::string key = std::string(kServicesKey) + "\\VelmoraAgent";
  // The values are checked as typed values: the start type is stored as its number, the image path
  // as an expandable string, and an account is filled in though none was given.
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key, "Type"), registry::Value::Dword(0x10));
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key, "Start"), registry::Value::Dword(2));
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key, "ImagePath"),
            registry::Value::ExpandString("C:\\Program Files\\Velmora\\agent.exe"));
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key, "DisplayName"),
            registry::Value::String("Velmora Agent"));
  EXPECT_EQ(reg.ReadValue(registry::Root::LocalMachine, key, "ObjectName"),
            registry::Value::String("LocalSystem"));
}

TEST(Services, StatesFollowTheStartTypeUntilOneIsRecorded) {
  TestRoot t("win7");
  struct Case {
    const char *name;
    uint32_t start;
    uint32_t state;
  } cases[] = {
      {"Boot", SERVICE_BOOT_START, SERVICE_RUNNING},   {"System", SERVICE_SYSTEM_START, SERVICE_RUNNING},
      {"Auto", SERVICE_AUTO_START, SERVICE_RUNNING},   {"Demand", SERVICE_DEMAND_START, SERVICE_STOPPED},
      {"Disabled", SERVICE_DISABLED, SERVICE_STOPPED},
  };
  // Until a state is recorded, boot, system and auto start services report running, and demand and
  // disabled ones report stopped.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CreateService(*t.root, Service(c.name, c.start));
    EXPECT_EQ(QueryServiceState(*t.root, c.name), c.state);
  }
  // Steps through each state from stopped to paused; each must be stored and must also survive a
  // round trip through its name.
  for (uint32_t state = SERVICE_STOPPED; state <= SERVICE_PAUSED; ++state) {
    ASSERT_TRUE(SetServiceState(*t.root, "demand", state)); // names ignore case
    EXPECT_EQ(QueryServiceState(*t.root, "Demand"), state);
    EXPECT_EQ(ParseServiceState(ServiceStateName(state)), state);
  }
  // States outside that range and unknown services are refused.
  EXPECT_FALSE(SetServiceState(*t.root, "Demand", 0));
  EXPECT_FALSE(SetServiceState(*t.root, "Demand", 8));
  EXPECT_FALSE(SetServiceState(*t.root, "Missing", SERVICE_RUNNING));
  EXPECT_EQ(ParseServiceState("running"), SERVICE_RUNNING);
  // An unknown state name parses to 0, which is not a valid state.
  EXPECT_EQ(ParseServiceState("asleep"), 0u);
  // Re-created, a service forgets its recorded state.
  CreateService(*t.root, Service("Demand", SERVICE_AUTO_START));
  EXPECT_EQ(QueryServiceState(*t.root, "Demand"), SERVICE_RUNNING);
}

TEST(Services, OnlyKeysWithAServiceTypeAreServices) {
  TestRoot t("win7");
  registry::Store &reg = t.root->registry();
  reg.WriteValue(registry::Root::LocalMachine, std::string(kServicesKey) + "\\NoType", "Start",
                 registry::Value::Dword(2));
  reg.WriteValue(registry::Root::LocalMachine, std::string(kServicesKey) + "\\Odd", "Type",
                 registry::Value::Dword(0x400));
  reg.WriteValue(registry::Root::LocalMachine, std::string(kServicesKey) + "\\Driver", "Type",
                 registry::Value::Dword(SERVICE_KERNEL_DRIVER));
  // A key without a Type value, or with a type not taken as a service, is not a service.
  EXPECT_FALSE(QueryServiceState(*t.root, "NoType"));
  EXPECT_FALSE(QueryServiceState(*t.root, "Odd"));
  EXPECT_EQ(QueryServiceState(*t.root, "Driver"), SERVICE_STOPPED); // no Start value: on demand
  EXPECT_FALSE(QueryServiceState(*t.root, ""));
  // A name holding a backslash cannot climb to another key through "..".
  EXPECT_FALSE(QueryServiceState(*t.root, "Services\\..\\Driver"));
  EXPECT_THROW(CreateService(*t.root, Service("a\\b")), std::invalid_argument);
}

TEST(Processes, MachineTableAndHostTogether) {
  TestRoot t("win7");
  // The host's own processes: this test program is one.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string selfName = std::string(self).substr(std::string(self).rfind('/') + 1);
  EXPECT_TRUE(Listed(selfName));
  // Case-insensitive lookup is checked only when the binary is named win32_tests; otherwise the
  // condition holds at once.
  EXPECT_TRUE(IsProcessRunning("WIN32_TESTS") || selfName != "win32_tests");

  // A process of the machine alone runs until it is unregistered.
  ASSERT_TRUE(RegisterProcess(*t.root, "C:\\Windows\\explorer.exe", 0));
  EXPECT_TRUE(Listed("explorer.exe"));
  EXPECT_TRUE(IsProcessRunning("EXPLORER.EXE"));

  // A real program registered under its Windows name lapses when it ends.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // With a real pid the entry is listed only while that host process lives; once the child is
  // killed and reaped it drops out.
  ASSERT_TRUE(RegisterProcess(*t.root, "C:\\Tools\\waiter.exe", uint32_t(child)));
  EXPECT_TRUE(Listed("waiter.exe"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(Listed("waiter.exe"));
  EXPECT_FALSE(RegisterProcess(*t.root, "C:\\Tools\\gone.exe", uint32_t(child))); // not running

  // The file lists what still runs; lapsed lines go when it is next written.
  ASSERT_TRUE(RegisterProcess(*t.root, "C:\\Tools\\second.exe", 0));
  // Only explorer.exe and second.exe remain, in the order registered: waiter.exe lapsed and
  // gone.exe was refused.
  const auto table = MachineProcesses(*t.root);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].imagePath, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(table[1].imagePath, "C:\\Tools\\second.exe");

  // Unregistering matches the file name without case and returns how many entries it removed; a
  // second try finds none.
  EXPECT_EQ(UnregisterProcess(*t.root, "Explorer.EXE"), 1u);
  EXPECT_FALSE(Listed("explorer.exe"));
  EXPECT_EQ(UnregisterProcess(*t.root, "explorer.exe"), 0u);
  // A path holding a tab, and an empty path, are refused.
  EXPECT_FALSE(RegisterProcess(*t.root, "C:\\bad\tname.exe", 0));
  EXPECT_FALSE(RegisterProcess(*t.root, "", 0));
}

TEST(Processes, StartTimesTellProcessesApart) {
  auto mine = HostProcessStartTime(uint32_t(::getpid()));
  ASSERT_TRUE(mine);
  auto parent = HostProcessStartTime(uint32_t(::getppid()));
  ASSERT_TRUE(parent);
  // The parent must have started no later than this process.
  EXPECT_LE(*parent, *mine);
  // Pid 0 and a pid far above any in use give no start time.
  EXPECT_FALSE(HostProcessStartTime(0));
  EXPECT_FALSE(HostProcessStartTime(0x7FFFFFF0u));
}

} // namespace
