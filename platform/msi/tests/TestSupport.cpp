/*
 * Fixtures for the installer service tests: a self-removing temporary folder, a machine root made
 * inside it and selected for the service, and text snapshots of that root's files and registry for
 * Diff to compare. Machine resets the service's process-wide settings when destroyed, and Messages
 * records external UI messages and answers them through a caller function.
 */
#include "TestSupport.h"

#include "Registry/Registry.h"
#include "Win32/MachineRoot.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace msitest {

fs::path Package(const std::string &name) {
  return fs::path(MSI_TEST_PACKAGES) / (name + ".msi");
}

TempDir::TempDir(const fs::path &base) {
  // mkdtemp rewrites the XXXXXX of tmpl in place, so its buffer ends up holding the unique folder
  // name.
  std::string tmpl = ((base.empty() ? fs::path("/tmp") : base) / "msiservice-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

namespace {
fs::path MemoryBase(bool inMemory) {
  std::error_code ec;
  // An empty path makes TempDir fall back to /tmp, also when /dev/shm is missing.
  return inMemory && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::path();
}
} // namespace

Machine::Machine(const char *profile, bool inMemory) : temp_(MemoryBase(inMemory)) {
  dir_ = temp_.path() / "machine";
  root_ = win32::MachineRoot::Create(dir_, profile);
  if (MsiServiceOpenMachineRoot(dir_.c_str()) != msi::ERROR_SUCCESS)
    throw std::runtime_error("MsiServiceOpenMachineRoot failed");
}

Machine::~Machine() {
  // These settings belong to the whole process, so resetting them keeps one test's handler, log,
  // dry run or fault from reaching the next.
  MsiSetExternalUIA(nullptr, 0, nullptr);
  MsiEnableLogA(0, nullptr, 0);
  MsiServiceSetDryRun(0, nullptr, nullptr);
  MsiServiceSetFaultInjection(0, 0);
}

fs::path Machine::Host(const std::string &windowsPath) const {
  return root_->paths().ToHost(windowsPath);
}

std::string Machine::Stage(const std::string &name) const {
  fs::path dir = Host("C:\\Setup");
  fs::create_directories(dir);
  fs::copy_file(Package(name), dir / (name + ".msi"), fs::copy_options::overwrite_existing);
  return "C:\\Setup\\" + name + ".msi";
}

std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::string Printable(const registry::Value &v) {
  std::ostringstream s;
  s << v.type << ":";
  for (uint8_t b : v.data) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    s << buf;
  }
  return s.str();
}

void WalkKey(registry::Store &store, registry::Root root, const std::string &path, Snapshot &snap) {
  // A key that cannot be opened in the 64-bit view adds nothing; otherwise it is marked "<key>"
  // and its sub-keys are walked depth first.
  auto key = store.OpenKey(root, path, registry::KEY_WOW64_64KEY);
  if (!key)
    return;
  std::string prefix = std::string(registry::RootName(root)) + (path.empty() ? "" : "\\" + path);
  snap.registry[prefix] = "<key>";
  for (const auto &name : key->ValueNames())
    snap.registry[prefix + "\\:" + name] = Printable(*key->QueryValue(name));
  for (const auto &sub : key->SubKeyNames())
    WalkKey(store, root, path.empty() ? sub : path + "\\" + sub, snap);
}

} // namespace

Snapshot Take(const Machine &machine) {
  Snapshot snap;
  fs::path drives = machine.dir() / "drives";
  for (auto it = fs::recursive_directory_iterator(drives); it != fs::recursive_directory_iterator(); ++it) {
    // Paths relative to the drives folder let snapshots of different temporary roots compare.
    std::string rel = fs::relative(it->path(), drives).string();
    if (it->is_directory())
      snap.files[rel] = "<dir>";
    else
      snap.files[rel] = ReadAll(it->path());
  }
  // The machine's own store: its reads see every other writer's changes.
  registry::Store &store = machine.root()->registry();
  for (auto root : {registry::Root::ClassesRoot, registry::Root::CurrentUser, registry::Root::LocalMachine,
                    registry::Root::Users, registry::Root::CurrentConfig})
    WalkKey(store, root, "", snap);
  return snap;
}

std::vector<std::string> Diff(const Snapshot &before, const Snapshot &after) {
  std::vector<std::string> out;
  auto compare = [&](const std::map<std::string, std::string> &a,
                     const std::map<std::string, std::string> &b) {
    // A key found only in before gives "- ", one found in both with different text gives "~ ", and
    // one found only in after gives "+ "; file lines come before registry lines.
    for (const auto &[k, v] : a) {
      auto it = b.find(k);
      if (it == b.end())
        out.push_back("- " + k);
      else if (it->second != v)
        out.push_back("~ " + k);
    }
    for (const auto &[k, v] : b)
      if (!a.count(k))
        out.push_back("+ " + k);
  };
  compare(before.files, after.files);
  compare(before.registry, after.registry);
  return out;
}

int RunCommand(const std::string &command, std::string *output) {
  FILE *p = ::popen(command.c_str(), "r");
  if (!p)
    return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  int status = ::pclose(p);
  if (output)
    *output = text;
  // A failed popen or a command that did not exit normally answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Messages::Texts(unsigned kind) const {
  std::vector<std::string> r;
  for (const auto &e : entries)
    if (e.kind == kind)
      r.push_back(e.text);
  return r;
}

Messages::~Messages() {
  MsiSetExternalUIA(nullptr, 0, nullptr);
}

void Messages::Install(uint32_t filter) {
  MsiSetInternalUI(msi::INSTALLUILEVEL_NONE, nullptr);
  MsiSetExternalUIA(&Messages::Handler, filter, this);
}

int Messages::Handler(void *context, unsigned int type, const char *message) {
  auto *self = static_cast<Messages *>(context);
  // The top byte of type is the message kind and the lower 24 bits are its flags.
  Entry e{type & 0xFF000000u, type & 0x00FFFFFFu, message ? message : ""};
  self->entries.push_back(e);
  if (self->answer) {
    int a = self->answer(e);
    if (a != -2)
      return a;
  }
  // Without an answer, or when it returns -2, resolve-source messages get 0 and every other kind
  // gets 1.
  return e.kind == msi::INSTALLMESSAGE_RESOLVESOURCE ? 0 : 1;
}

} // namespace msitest
