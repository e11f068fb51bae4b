#include "Setuphost/Machine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Setuphost/Text.h"
#include "Win32/HostFiles.h"

namespace fs = std::filesystem;

namespace setuphost {

namespace {

// The errno of the last failed operation of THostMachine on this thread.
thread_local int tHostError = 0;

bool HostFail(int err) {
  tHostError = err;
  return false;
}

class THostMarker : public IHeldMarker {
public:
  explicit THostMarker(std::unique_ptr<win32::host::Marker> marker) : Marker_(std::move(marker)) {}
  void Release() override {
    std::lock_guard g(Lock_);
    if (Marker_)
      Marker_->Release();
  }

private:
  std::mutex Lock_;
  std::unique_ptr<win32::host::Marker> Marker_;
};

} // namespace

std::shared_ptr<IHeldMarker> AcquireHostMarker(const std::string &hostPath, bool &heldElsewhere, int &err) {
  err = 0;
  auto marker = win32::host::Marker::Acquire(hostPath, &err);
  heldElsewhere = !marker && err == EWOULDBLOCK;
  if (!marker)
    return nullptr;
  return std::make_shared<THostMarker>(std::move(marker));
}

std::string TRegistryInstallerQuery::RegistrationKey(const std::string &productCode) {
  return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + productCode;
}

int TRegistryInstallerQuery::ProductState(const std::string &productCode) const {
  if (productCode.empty())
    return -1;
  auto v = Machine_.ReadRegistryString(RegRoot::LocalMachine, RegistrationKey(productCode), "PackageCode");
  return v ? 5 : -1;
}

std::string TRegistryInstallerQuery::ProductRevision(const std::string &productCode) const {
  return Machine_.ReadRegistryString(RegRoot::LocalMachine, RegistrationKey(productCode), "PackageCode")
      .value_or("");
}

bool MatchesMask(const std::string &name, const std::string &mask) {
  // Iterative wildcard match, ignoring case.
  size_t n = 0, m = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || UpperChar(mask[m]) == UpperChar(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*')
    ++m;
  return m == mask.size();
}

THostMachine::THostMachine(std::string base) : Base_(std::move(base)) {
  if (!Base_.empty() && Base_.back() != '\\' && Base_.back() != '/')
    Base_ += '\\';
}

std::string THostMachine::ToHost(const std::string &path) const {
  std::string p = path;
  for (char &c : p)
    if (c == '\\')
      c = '/';
  return p;
}

bool THostMachine::FileExists(const std::string &path) const {
  std::error_code ec;
  return fs::is_regular_file(ToHost(path), ec);
}

bool THostMachine::DirectoryExists(const std::string &path) const {
  std::error_code ec;
  return fs::is_directory(ToHost(path), ec);
}

bool THostMachine::ForceDirectories(const std::string &path) {
  std::error_code ec;
  fs::create_directories(ToHost(path), ec);
  return DirectoryExists(path);
}

bool THostMachine::CopyFile(const std::string &from, const std::string &to) {
  std::error_code ec;
  fs::copy_file(ToHost(from), ToHost(to), fs::copy_options::overwrite_existing, ec);
  return !ec;
}

bool THostMachine::DeleteFile(const std::string &path) {
  std::error_code ec;
  return fs::remove(ToHost(path), ec) && !ec;
}

bool THostMachine::RemoveTree(const std::string &path) {
  int err = 0;
  return win32::host::RemoveTree(fs::path(ToHost(path)).lexically_normal(), &err) || HostFail(err);
}

THostMachine::TCreateResult THostMachine::CreateFolder(const std::string &path) {
  std::string host = ToHost(path);
  while (host.size() > 1 && host.back() == '/')
    host.pop_back();
  if (::mkdir(host.c_str(), 0777) == 0)
    return TCreateResult::Created;
  HostFail(errno);
  return errno == EEXIST ? TCreateResult::Exists : TCreateResult::Failed;
}

bool THostMachine::MoveFolder(const std::string &from, const std::string &to) {
  std::error_code ec;
  fs::path target = ToHost(to);
  while (!target.empty() && !target.has_filename())
    target = target.parent_path();
  fs::create_directories(target.parent_path(), ec);
  fs::rename(ToHost(from), target, ec);
  return !ec;
}

bool THostMachine::RemoveEmptyFolder(const std::string &path) {
  std::error_code ec;
  return fs::is_empty(ToHost(path), ec) && fs::remove(ToHost(path), ec);
}

std::optional<std::string> THostMachine::ReadFile(const std::string &path) const {
  int err = 0;
  auto text = win32::host::ReadRegularFile(ToHost(path), uint64_t(256) << 20, &err);
  if (!text)
    HostFail(err);
  return text;
}

std::optional<std::string> THostMachine::ReadFileHead(const std::string &path, size_t maxBytes) const {
  int err = 0;
  auto text = win32::host::ReadFileHead(ToHost(path), maxBytes, &err);
  if (!text)
    HostFail(err);
  return text;
}

bool THostMachine::WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(ToHost(path), std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out) || HostFail(EIO);
}

bool THostMachine::ReplaceFile(const std::string &path, const std::string &data) {
  int err = 0;
  return win32::host::ReplaceFile(ToHost(path), data, &err) || HostFail(err);
}

std::shared_ptr<IHeldMarker> THostMachine::AcquireMarker(const std::string &path, bool &heldElsewhere) {
  int err = 0;
  auto marker = AcquireHostMarker(ToHost(path), heldElsewhere, err);
  if (!marker)
    HostFail(err);
  return marker;
}

std::string THostMachine::LastErrorText() const {
  return std::strerror(tHostError);
}

std::vector<std::string> THostMachine::ListFiles(const std::string &folder, const std::string &mask) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(ToHost(folder), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && MatchesMask(it->path().filename().string(), mask))
      names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string THostMachine::RegKey(RegRoot root, const std::string &key, const std::string &name) {
  std::string k = key;
  while (!k.empty() && k.back() == '\\')
    k.pop_back();
  return std::to_string(int(root)) + "\\" + UpperCase(k) + "\\\\" + UpperCase(name);
}

std::optional<std::string> THostMachine::ReadRegistryString(RegRoot root, const std::string &key,
                                                            const std::string &name) const {
  auto it = Registry_.find(RegKey(root, key, name));
  if (it == Registry_.end())
    return std::nullopt;
  return it->second;
}

bool THostMachine::WriteRegistryString(RegRoot root, const std::string &key, const std::string &name,
                                       const std::string &value) {
  Registry_[RegKey(root, key, name)] = value;
  return true;
}

bool THostMachine::DeleteRegistryValue(RegRoot root, const std::string &key, const std::string &name) {
  return Registry_.erase(RegKey(root, key, name)) > 0;
}

namespace {
// Redirection switch of each thread on the host machine: true while off.
thread_local bool tHostRedirectionOff = false;

// Switches redirection off for the thread that makes it, back on release.
struct THostThreadGuard {
  bool Old = tHostRedirectionOff;
  THostThreadGuard() { tHostRedirectionOff = true; }
  ~THostThreadGuard() { tHostRedirectionOff = Old; }
};
} // namespace

bool THostMachine::RedirectionDisabledOnThisThread() {
  return tHostRedirectionOff;
}

uint32_t THostMachine::ComputeViewFlag() {
  ViewFlag_ = Windows64 ? (Mode64 == "Win32" ? 0x200u : 0x100u) : 0u;
  return ViewFlag_;
}

uint32_t THostMachine::ResetViewFlag() {
  ViewFlag_ = Windows64 ? 0x200u : 0u;
  return ViewFlag_;
}

void THostMachine::EnterGuard() {
  if (GuardEntered || !Windows64 || Mode64 == "Win32")
    return;
  GuardOld_ = tHostRedirectionOff;
  tHostRedirectionOff = true;
  GuardEntered = true;
  ++GuardEntries;
}

void THostMachine::LeaveGuard() {
  if (!GuardEntered)
    return;
  tHostRedirectionOff = GuardOld_;
  GuardEntered = false;
}

TThreadGuardFactory THostMachine::WorkerGuard(bool always) const {
  const bool on = Windows64 && (always || Mode64 != "Win32");
  return [on, made = WorkerGuardsMade]() -> TThreadGuard {
    if (!on)
      return nullptr;
    ++*made;
    return std::make_shared<THostThreadGuard>();
  };
}

} // namespace setuphost
