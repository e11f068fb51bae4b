// bench_msi: figures of the installer service, printed in one run.
//
//   1. A package of 10,000 files totalling 1 GB, its files in an external
//      MSZIP cabinet: MsiInstallProductA into a fresh machine root, against
//      `gcab -x` of the same cabinet plus `cp -r` of the extracted tree.
//   2. Its removal (REMOVE=ALL), against `rm -r` of that copied tree.
//   3. A package of 10,000 registry values: install and removal.
//
// The packages are built once (wixl for the database, libgcab for the
// cabinet) into <work>/bench-msi-data and reused; <work> is the first
// argument or the folder of the program. Everything is on one file system;
// the cabinet is read once before the timed runs so that both sides read it
// from the page cache.
#include "Msi/Msi.h"

#include "Win32/MachineRoot.h"

#include <gio/gio.h>
#include <libgcab.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// kFiles / kFolders puts 100 files in each folder, and each folder is one component.
constexpr int kFiles = 10000;
constexpr int kFolders = 100;
constexpr size_t kFileSize = 100 * 1000; // 10,000 x 100 kB = 1 GB
constexpr int kValues = 10000;

// Runs the command through the shell and waits for it. A nonzero status, as std::system reports
// it, is printed and returned; the timed baselines do not check it.
int Shell(const std::string &command) {
  int r = std::system(command.c_str());
  if (r != 0)
    std::fprintf(stderr, "bench_msi: \"%s\" failed (%d)\n", command.c_str(), r);
  return r;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Processor seconds (user + system) of this process and of its children.
double CpuSeconds(int who) {
  // RUSAGE_CHILDREN counts only children already waited for, which std::system does. Both figures
  // are totals since the process started, so Time takes a difference.
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first field of /proc/loadavg, the one-minute load average. It is empty if the file cannot be
// read.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Times fn: wall clock, and the processor time of this process (self) or
// of the programs it ran (children).
template <class Fn> Timing Time(int who, Fn &&fn) {
  // sync runs before the clocks start. That keeps both the writeback of pages dirtied by earlier
  // steps and the sync child's own CPU time out of the measurement.
  Shell("sync");
  double cpu = CpuSeconds(who);
  auto t = Clock::now();
  fn();
  return {Seconds(t), CpuSeconds(who) - cpu};
}

// a fills 4 hex digits and b fills 12, so Guid(1, 5) is {7E1A52C0-0001-4000-8000-000000000005}.
// The files package uses a = 1 and the registry package a = 2, so their component GUIDs never
// collide.
std::string Guid(int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{7E1A52C0-%04X-4000-8000-%012X}", a & 0xFFFF, b);
  return buf;
}

// Text-like bytes (words from a small vocabulary): they compress about as
// well as program files do.
void FillFile(const fs::path &p, uint64_t seed) {
  static const char *words[] = {"velmora ", "tarnhold ", "price ",  "order ",  "ticker ", "\n",     "0x7f ",
                                "buffer ",  "module ",   "export ", "symbol ", "table ",  "value ", "{} "};
  std::string data;
  // A word adds at most 10 bytes past the target, within the 16 extra reserved. The resize below
  // trims the overshoot so every file is exactly kFileSize.
  data.reserve(kFileSize + 16);
  // A xorshift64 generator from a scrambled seed, so the same index always gives the same bytes
  // and a rebuilt package has the same content. About one word in seven is followed by a lone
  // letter, which breaks up exact repetition.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (data.size() < kFileSize) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data += words[x % (sizeof words / sizeof *words)];
    if ((x >> 20) % 7 == 0)
      data += static_cast<char>('a' + (x >> 32) % 26);
  }
  data.resize(kFileSize);
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Zero-padded, so 42 gives "f00042". The same text is the source file name, the File Id and the
// cabinet entry name, which is how the database and the cabinet refer to the same file.
std::string FileId(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%05d", i);
  return buf;
}

// Writes the 10,000 source files and a WiX source for them, builds files.msi with wixl, then
// writes files.cab with libgcab. The source tree is deleted afterwards, leaving only those two.
// Returns false if wixl fails or the cabinet cannot be written.
bool BuildFilesPackage(const fs::path &data) {
  fs::path src = data / "src";
  fs::create_directories(src);
  std::printf("  writing %d files of %zu bytes ...\n", kFiles, kFileSize);
  std::fflush(stdout);
  for (int i = 0; i < kFiles; ++i)
    FillFile(src / FileId(i), static_cast<uint64_t>(i));
  std::ofstream wxs(data / "files.wxs");
  wxs << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
         "  <Product Id=\"{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0D01}\" Name=\"Velmora Bench Files\" "
         "Language=\"1033\" "
         "Version=\"1.0.0\" Manufacturer=\"Tarnhold\" "
         "UpgradeCode=\"{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0D00}\">\n"
         "    <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
         "    <Media Id=\"1\" Cabinet=\"files.cab\" EmbedCab=\"no\"/>\n"
         "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\">"
         "<Directory Id=\"INSTALLDIR\" Name=\"Velmora Bench\">\n";
  for (int d = 0; d < kFolders; ++d) {
    wxs << "      <Directory Id=\"d" << d << "\" Name=\"folder" << d << "\"><Component Id=\"c" << d
        << "\" Guid=\"" << Guid(1, d) << "\">\n";
    // Folder d holds files d x 100 to d x 100 + 99; for example, folder 3 holds f00300 to f00399.
    // Its first file is the component's key path.
    for (int i = d * (kFiles / kFolders); i < (d + 1) * (kFiles / kFolders); ++i)
      wxs << "        <File Id=\"" << FileId(i) << "\" Name=\"" << FileId(i) << ".dat\" Source=\"src/"
          << FileId(i) << "\"" << (i == d * (kFiles / kFolders) ? " KeyPath=\"yes\"" : "") << "/>\n";
    wxs << "      </Component></Directory>\n";
  }
  wxs << "    </Directory></Directory></Directory>\n    <Feature Id=\"All\" Level=\"1\">\n";
  for (int d = 0; d < kFolders; ++d)
    wxs << "      <ComponentRef Id=\"c" << d << "\"/>\n";
  wxs << "    </Feature>\n  </Product>\n</Wix>\n";
  wxs.close();
  std::printf("  wixl files.msi ...\n");
  std::fflush(stdout);
  // With EmbedCab="no" the database only names files.cab; the cabinet itself is written separately
  // below.
  if (Shell("cd '" + data.string() + "' && wixl -o files.msi files.wxs 2>/dev/null") != 0)
    return false;
  // The cabinet, with the files named by their keys in sequence order.
  std::printf("  writing files.cab (MSZIP) ...\n");
  std::fflush(stdout);
  GCabCabinet *cab = gcab_cabinet_new();
  GCabFolder *folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  for (int i = 0; i < kFiles; ++i) {
    GFile *f = g_file_new_for_path((src / FileId(i)).c_str());
    GCabFile *cf = gcab_file_new_with_file(FileId(i).c_str(), f);
    gcab_folder_add_file(folder, cf, FALSE, nullptr, nullptr);
    g_object_unref(cf);
    g_object_unref(f);
  }
  gcab_cabinet_add_folder(cab, folder, nullptr);
  GFile *out = g_file_new_for_path((data / "files.cab").c_str());
  // os is null if the file cannot be replaced, which leaves ok false.
  GFileOutputStream *os = g_file_replace(out, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
  bool ok = os && gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(os), nullptr, nullptr, nullptr, nullptr);
  if (os) {
    g_output_stream_close(G_OUTPUT_STREAM(os), nullptr, nullptr);
    g_object_unref(os);
  }
  g_object_unref(out);
  g_object_unref(folder);
  g_object_unref(cab);
  fs::remove_all(src);
  return ok;
}

// Ten components of 1,000 values each, the first value of each being its key path. The values go
// under 100 keys of 100 values each, key Group i/100, and each embeds [INSTALLDIR]. For example, i
// = 1234 sits in component r1 under Group12 as v1234.
bool BuildRegistryPackage(const fs::path &data) {
  std::ofstream wxs(data / "registry.wxs");
  wxs << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
         "  <Product Id=\"{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0E01}\" Name=\"Velmora Bench Registry\" "
         "Language=\"1033\" "
         "Version=\"1.0.0\" Manufacturer=\"Tarnhold\" "
         "UpgradeCode=\"{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0E00}\">\n"
         "    <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
         "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\">"
         "<Directory Id=\"INSTALLDIR\" Name=\"Velmora Registry\">\n";
  for (int c = 0; c < 10; ++c) {
    wxs << "      <Component Id=\"r" << c << "\" Guid=\"" << Guid(2, c) << "\">\n";
    for (int i = c * (kValues / 10); i < (c + 1) * (kValues / 10); ++i)
      wxs << "        <RegistryValue Root=\"HKLM\" Key=\"Software\\Tarnhold\\Bench\\Group" << i / 100
          << "\" Name=\"v" << i << "\" Type=\"string\" Value=\"[INSTALLDIR]value " << i << "\""
          << (i == c * (kValues / 10) ? " KeyPath=\"yes\"" : "") << "/>\n";
    wxs << "      </Component>\n";
  }
  wxs << "    </Directory></Directory></Directory>\n    <Feature Id=\"All\" Level=\"1\">\n";
  for (int c = 0; c < 10; ++c)
    wxs << "      <ComponentRef Id=\"r" << c << "\"/>\n";
  wxs << "    </Feature>\n  </Product>\n</Wix>\n";
  wxs.close();
  return Shell("cd '" + data.string() + "' && wixl -o registry.msi registry.wxs 2>/dev/null") == 0;
}

// Counts the regular files below p and sums their sizes. The iterator throws if p does not exist,
// so a missing install folder ends the program.
uint64_t TreeBytes(const fs::path &p, size_t *files) {
  uint64_t total = 0;
  *files = 0;
  for (auto &e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) {
      total += e.file_size();
      ++*files;
    }
  return total;
}

// The ratio is our wall time over the baseline's, so values above 1 mean slower.
void Row(const char *what, Timing ours, const char *baselineName, Timing baseline, const char *goal) {
  std::printf("  %-36s %7.2f s (cpu %6.2f s)   %-16s %7.2f s (cpu %6.2f s)   ratio %5.2f   (goal: %s)\n",
              what, ours.wall, ours.cpu, baselineName, baseline.wall, baseline.cpu, ours.wall / baseline.wall,
              goal);
}

} // namespace

int main(int argc, char **argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path();
  fs::path data = work / "bench-msi-data";
  fs::create_directories(data);
  std::printf("bench_msi: packages in %s\n", data.c_str());
  // Packages are built only when missing. The files package is rebuilt if either its database or
  // its cabinet is absent; the registry package is checked separately.
  if (!fs::exists(data / "files.msi") || !fs::exists(data / "files.cab")) {
    auto t = Clock::now();
    if (!BuildFilesPackage(data))
      return 1;
    std::printf("  built the 1 GB package in %.1f s\n", Seconds(t));
  }
  if (!fs::exists(data / "registry.msi") && !BuildRegistryPackage(data))
    return 1;

  fs::path run = work / "bench-msi-run";
  // Emptied first so state left by an earlier run does not carry over.
  fs::remove_all(run);
  fs::create_directories(run);
  // Warm the cabinet into the page cache once for both sides.
  Shell("cat '" + (data / "files.cab").string() + "' > /dev/null");

  // gcab -x + cp -r
  std::printf("baseline: gcab -x, cp -r ...\n");
  std::fflush(stdout);
  const std::string loadBefore = LoadAverage();
  // Baseline CPU comes from RUSAGE_CHILDREN because gcab and cp run as child processes. The
  // extracted tree is deleted afterwards, but the copy stays for the timed rm -r later.
  Timing baselineInstall = Time(RUSAGE_CHILDREN, [&] {
    Shell("gcab -x -C '" + (run / "extracted").string() + "' '" + (data / "files.cab").string() +
          "' > /dev/null");
    Shell("cp -r '" + (run / "extracted").string() + "' '" + (run / "copied").string() + "'");
  });
  fs::remove_all(run / "extracted");

  // The installation.
  std::printf("MsiInstallProductA ...\n");
  std::fflush(stdout);
  fs::path machine = run / "machine";
  win32::MachineRoot::Create(machine);
  // The machine root must be open before any install; failure ends the program with status 1.
  if (MsiServiceOpenMachineRoot(machine.c_str()) != msi::ERROR_SUCCESS)
    return 1;
  MsiSetInternalUI(msi::INSTALLUILEVEL_NONE, nullptr);
  unsigned r = 0;
  // RUSAGE_SELF, because the installation runs inside this process.
  Timing install = Time(RUSAGE_SELF, [&] { r = MsiInstallProductA((data / "files.msi").c_str(), ""); });
  if (r != msi::ERROR_SUCCESS) {
    std::fprintf(stderr, "bench_msi: the installation answered %u\n", r);
    return 1;
  }
  size_t files = 0;
  // The installed tree supplies the file and byte counts for the summary line.
  uint64_t bytes = TreeBytes(machine / "drives/C/Program Files (x86)/Velmora Bench", &files);

  // rm -r against the removal.
  std::printf("baseline: rm -r ...\n");
  std::fflush(stdout);
  Timing baselineRemove = Time(RUSAGE_CHILDREN, [&] { Shell("rm -r '" + (run / "copied").string() + "'"); });
  std::printf("MsiInstallProductA REMOVE=ALL ...\n");
  std::fflush(stdout);
  Timing remove =
      Time(RUSAGE_SELF, [&] { r = MsiInstallProductA((data / "files.msi").c_str(), "REMOVE=ALL"); });
  if (r != msi::ERROR_SUCCESS) {
    std::fprintf(stderr, "bench_msi: the removal answered %u\n", r);
    return 1;
  }
  // Checked right after the removal: the install folder must no longer exist.
  const bool gone = !fs::exists(machine / "drives/C/Program Files (x86)/Velmora Bench");

  // 10,000 registry values.
  std::printf("registry package ...\n");
  std::fflush(stdout);
  Timing regInstall = Time(RUSAGE_SELF, [&] { r = MsiInstallProductA((data / "registry.msi").c_str(), ""); });
  // Read right after the install, before the removal runs. r now holds the registry install's
  // result, which is printed below.
  const unsigned regChanges = MsiServiceLastChangeCount();
  unsigned r2 = 0;
  Timing regRemove =
      Time(RUSAGE_SELF, [&] { r2 = MsiInstallProductA((data / "registry.msi").c_str(), "REMOVE=ALL"); });
  // Deletes the machine root and the remaining run files; the data folder is kept for the next
  // run.
  fs::remove_all(run);

  std::printf(
      "\nfigures (%zu files, %.2f GB installed; %d registry values; load average %s before, %s after):\n",
      files, bytes / 1e9, kValues, loadBefore.c_str(), LoadAverage().c_str());
  Row("install 10,000 files from a cabinet", install, "gcab -x + cp -r", baselineInstall, "within 1.3x");
  Row("remove them", remove, "rm -r", baselineRemove, "within 1.3x");
  std::printf("  %-36s %7.2f s (cpu %6.2f s)   %u changes, result %u   (goal: under 1 s)\n",
              "install 10,000 registry values", regInstall.wall, regInstall.cpu, regChanges, r);
  std::printf("  %-36s %7.2f s (cpu %6.2f s)   result %u\n", "remove them", regRemove.wall, regRemove.cpu,
              r2);
  std::printf("  removal left the install folder %s\n", gone ? "gone" : "BEHIND");
  // Exits with 0 even when a registry step fails or the install folder stays behind. Only a
  // failure to open the machine root, to install the files or to remove them returns 1.
  return 0;
}
