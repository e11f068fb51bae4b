// The msiexec tool on a machine root: install, list, dry run, repair, patch
// and removal, with the results the installer functions give.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exit status and the merged output of one run of the tool.
struct Result {
  // Stays -1 when the child did not exit normally, for example when a signal killed it, so it
  // never equals a real exit code.
  int status = -1;
  std::string out;
};

// Runs the MSIEXEC binary through the shell, so callers must quote any argument the shell would
// split.
Result Exec(const std::string &args) {
  // Stderr is merged into the captured text so that failure messages show up in the assertion
  // output.
  std::string command = std::string(MSIEXEC) + " " + args + " 2>&1";
  FILE *p = ::popen(command.c_str(), "r");
  Result r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int status = ::pclose(p);
  // WEXITSTATUS keeps only the low 8 bits of the code, which is why the result-code test compares
  // modulo 256.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Tool : public ::testing::Test {
protected:
  // Each test gets a fresh temporary directory and a machine root made by the MACHINE_ROOT
  // helper's init, so no installed state carries over between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/msiexec-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so dir takes the name of the directory it
    // created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    machine = dir / "machine";
    ASSERT_EQ(std::system((std::string(MACHINE_ROOT) + " init " + machine.string() + " >/dev/null").c_str()),
              0);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  // Points each tool run at this test's machine root; the trailing space lets options follow
  // directly.
  std::string M() const { return "/machine " + machine.string() + " "; }
  fs::path dir, machine;
};

const std::string kApp = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";
const fs::path kAppExe = "drives/C/Program Files (x86)/Tarnhold/Velmora/app.exe";

} // namespace

// The steps depend on their order: repair needs the installed product, the patch applies to it,
// and removal then takes the patched version away.
TEST_F(Tool, InstallListRepairPatchRemove) {
  const std::string app = std::string(PACKAGES) + "/app.msi";
  // INSTALLEXTRAS=1 is what brings in extra/optional.dll, and /l*v writes the verbose log that is
  // read back below.
  Result r = Exec(M() + "/i " + app + " INSTALLEXTRAS=1 /l*v " + (dir / "install.log").string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Product: Velmora Test App -- Installation completed successfully."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[100%]"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(machine / kAppExe));
  EXPECT_TRUE(fs::exists(machine / "drives/C/Program Files (x86)/Tarnhold/Velmora/extra/optional.dll"));
  std::ifstream log(dir / "install.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("=== Verbose logging started"), std::string::npos);

  r = Exec(M() + "/list");
  ASSERT_EQ(r.status, 0);
  // Columns are separated by two spaces and the version column is padded, hence the spaces after
  // 1.0.0.
  EXPECT_NE(r.out.find(kApp + "  installed  1.0.0       Velmora Test App"), std::string::npos) << r.out;

  // A dry run prints the changes and makes none.
  r = Exec(M() + "/dryrun /qn /x " + kApp);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("delete file C:\\Program Files (x86)\\Tarnhold\\Velmora\\app.exe"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(machine / kAppExe));

  // Deleting the file first lets the /fomus repair show that it restores a missing file.
  fs::remove(machine / kAppExe);
  r = Exec(M() + "/qn /fomus " + kApp);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(machine / kAppExe));

  const fs::path patch = dir / "app-1.1.msp";
  // /makepatch takes no /machine; it builds the .msp from the two packages alone.
  r = Exec("/makepatch " + app + " " + std::string(PACKAGES) + "/app2.msi " + patch.string());
  ASSERT_EQ(r.status, 0) << r.out;
  r = Exec(M() + "/qn /p " + patch.string());
  ASSERT_EQ(r.status, 0) << r.out;
  r = Exec(M() + "/list");
  EXPECT_NE(r.out.find(kApp + "  installed  1.1.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("patch {"), std::string::npos) << r.out;

  r = Exec(M() + "/qn /x " + kApp);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(machine / kAppExe));
  // Removal must also delete the emptied parent folder, not only the product folder.
  EXPECT_FALSE(fs::exists(machine / "drives/C/Program Files (x86)/Tarnhold"));
  r = Exec(M() + "/list");
  EXPECT_EQ(r.out.find(kApp), std::string::npos) << r.out;
}

TEST_F(Tool, ResultCodesAndUsage) {
  // The exit status is the result code modulo 256; the full code is printed.
  Result r = Exec(M() + "/qn /x " + kApp);
  // 1605 % 256 = 69.
  EXPECT_EQ(r.status, 1605 % 256) << r.out;
  EXPECT_NE(r.out.find("result 1605 (unknown product)"), std::string::npos) << r.out;
  r = Exec(M() + "/qn /i " + (dir / "missing.msi").string());
  // 1619 % 256 = 83.
  EXPECT_EQ(r.status, 1619 % 256);
  r = Exec(M() + "/qn /i " + std::string(PACKAGES) + "/app.msi \"BROKEN");
  // Status 2 is not a result code modulo 256; the same value also comes from an unknown option and
  // from a machine root that was never initialised.
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(Exec("/nosuchoption").status, 2);
  EXPECT_EQ(Exec("/machine " + (dir / "none").string() + " /list").status, 2);
}
