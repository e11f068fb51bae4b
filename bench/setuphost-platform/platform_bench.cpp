// Figures of the setuphost platform layer:
//   - registry value reads per second (open key, one value read per call)
//   - committed single-value registry writes per second (each one durable)
//   - extraction of a 100 MB archive of 1,000 files with ExtractAll against
//     "bsdtar -x" of the same archive, in the same run
//
//   bench_setuphost_platform [--quick]    (--quick: smaller sizes for a smoke run)

#include "Media/Archive.h"
#include "Registry/Registry.h"
#include "Win32/MachineRoot.h"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Measures reads through an open Key, reads that name the key path on every call, and single-value
// writes under both store options, then the raw fsync rate for comparison.
void RegistryFigures(const fs::path &dir, bool quick) {
  using namespace registry;
  auto store = Store::Open(dir / "bench-registry.db");
  Key key = store->CreateKey(Root::LocalMachine, "SOFTWARE\\Bench\\Values");
  std::vector<std::string> names;
  // The 1,000 values go in one transaction, so filling the key costs one commit rather than 1,000.
  store->Transaction([&] {
    for (int i = 0; i < 1000; ++i) {
      names.push_back("Value" + std::to_string(i));
      key.SetValue(names.back(), Value::String("C:\\Program Files\\Bench\\" + std::to_string(i)));
    }
  });
  const int reads = quick ? 200000 : 3000000;
  size_t found = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < reads; ++i)
    found += key.QueryValue(names[static_cast<size_t>(i) % names.size()]).has_value();
  auto t1 = Clock::now();
  std::printf("registry reads:            %10.0f reads/s   (%d reads of 1,000 values, %zu found)\n",
              reads / Seconds(t0, t1), reads, found);

  const int pathReads = quick ? 50000 : 500000;
  t0 = Clock::now();
  // Each call gives the root and path again, so the time includes finding the key as well as
  // reading the value.
  for (int i = 0; i < pathReads; ++i)
    found +=
        store->ReadValue(Root::LocalMachine, "SOFTWARE\\Bench\\Values", names[static_cast<size_t>(i) % 1000])
            .has_value();
  t1 = Clock::now();
  std::printf("registry open+read by path:%10.0f reads/s   (%d reads)\n", pathReads / Seconds(t0, t1),
              pathReads);

  // Writes go to a separate key under CurrentUser and overwrite the 500 names v0 to v499 in turn,
  // each SetValue being its own commit.
  const int writes = quick ? 2000 : 20000;
  Key w = store->CreateKey(Root::CurrentUser, "Software\\Bench\\Writes");
  t0 = Clock::now();
  for (int i = 0; i < writes; ++i)
    w.SetValue("v" + std::to_string(i % 500), Value::Dword(static_cast<uint32_t>(i)));
  t1 = Clock::now();
  std::printf(
      "registry committed writes: %10.0f writes/s  (%d single-value transactions, synchronous=FULL, WAL)\n",
      writes / Seconds(t0, t1), writes);

  Store::Options fast;
  fast.durable = false;
  // A second database opened with durable false, so the two write figures differ only in that
  // option.
  auto store2 = Store::Open(dir / "bench-registry-fast.db", fast);
  Key w2 = store2->CreateKey(Root::CurrentUser, "Software\\Bench\\Writes");
  const int writes2 = quick ? 20000 : 100000;
  t0 = Clock::now();
  for (int i = 0; i < writes2; ++i)
    w2.SetValue("v" + std::to_string(i % 500), Value::Dword(static_cast<uint32_t>(i)));
  t1 = Clock::now();
  std::printf("registry committed writes: %10.0f writes/s  (%d single-value transactions, durable=false: "
              "synchronous=NORMAL, WAL)\n",
              writes2 / Seconds(t0, t1), writes2);

  // What the disk allows: one fsync per durable commit.
  {
    const fs::path probe = dir / "fsync-probe";
    // Each round writes one byte, flushes the stdio buffer into the file, then forces it to disk;
    // without the fflush, the fsync could find nothing new to write.
    FILE *f = std::fopen(probe.c_str(), "w");
    const int syncs = quick ? 200 : 1000;
    t0 = Clock::now();
    for (int i = 0; i < syncs; ++i) {
      std::fputc('x', f);
      std::fflush(f);
      ::fsync(fileno(f));
    }
    t1 = Clock::now();
    std::fclose(f);
    std::printf("disk fsync rate:           %10.0f fsyncs/s  (upper bound of durable commits)\n",
                syncs / Seconds(t0, t1));
  }
}

// Writes `files` entries of fileSize bytes each with libarchive, as 7-Zip when format is "7zip"
// and as zip otherwise.
void MakeArchive(const fs::path &file, const char *format, int files, size_t fileSize) {
  struct archive *a = archive_write_new();
  if (std::strcmp(format, "7zip") == 0)
    archive_write_set_format_7zip(a);
  else
    archive_write_set_format_zip(a);
  archive_write_open_filename(a, file.c_str());
  // The fixed seed makes every run build the same archive.
  std::mt19937_64 rng(42);
  std::string data(fileSize, '\0');
  for (int i = 0; i < files; ++i) {
    // Half random bytes, half text: compressible like real setup files.
    for (size_t j = 0; j < fileSize; j += 8) {
      uint64_t r = rng();
      for (size_t k = 0; k < 8 && j + k < fileSize; ++k)
        data[j + k] =
            (j / 4096) % 2 ? static_cast<char>(r >> (8 * k)) : static_cast<char>('a' + (j + k + i) % 26);
    }
    struct archive_entry *e = archive_entry_new();
    // i / 100 puts 100 files in each folder, from folder0/file0.bin to folder9/file999.bin for
    // 1,000 files.
    std::string name = "folder" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin";
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(fileSize));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void ExtractionFigures(const fs::path &dir, bool quick) {
  auto root = win32::MachineRoot::Create(dir / "machine");
  win32::MachineRoot::SetCurrent(root);
  const fs::path c = root->location() / "drives" / "C";
  const int files = 1000;
  const size_t fileSize = quick ? 10 * 1024 : 100 * 1024;
  for (const char *format : {"zip", "7zip"}) {
    const fs::path archive = c / (std::string("payload.") + format);
    MakeArchive(archive, format, files, fileSize);
    // Decimal megabytes: 1,000 × 102,400 bytes is 102.4 MB, or 10.24 MB with --quick.
    const double mb = static_cast<double>(files) * static_cast<double>(fileSize) / 1e6;
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      // Both outputs are removed each round so every extraction writes new files, and sync flushes
      // earlier writes before each timer starts.
      fs::remove_all(c / "out");
      fs::remove_all(dir / "bsdtar-out");
      fs::create_directories(dir / "bsdtar-out");
      ::sync();
      auto t0 = Clock::now();
      auto result = setuphost::media::ExtractAll(root->paths(), std::string("C:\\payload.") + format, "",
                                                 "C:\\out", {}, 1, 1);
      auto t1 = Clock::now();
      if (!result) {
        std::printf("ExtractAll failed: %s\n", result.Text().c_str());
        return;
      }
      ours.push_back(Seconds(t0, t1));
      const std::string cmd =
          "bsdtar -x -f '" + archive.string() + "' -C '" + (dir / "bsdtar-out").string() + "'";
      ::sync();
      t0 = Clock::now();
      int rc = std::system(cmd.c_str());
      t1 = Clock::now();
      if (rc != 0) {
        std::printf("bsdtar failed (%d)\n", rc);
        return;
      }
      theirs.push_back(Seconds(t0, t1));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // After sorting the three rounds, index 1 is the median.
    const double a = ours[1], b = theirs[1];
    std::printf(
        "extract %-4s %6.1f MB, %d files: ExtractAll %.3f s (%.0f MB/s), bsdtar -x %.3f s (%.0f MB/s), "
        "ExtractAll/bsdtar = %.2f (median of 3)\n",
        format, mb, files, a, mb / a, b, mb / b, a / b);
  }
  win32::MachineRoot::SetCurrent(nullptr);
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // mkdtemp replaces the XXXXXX in tmpl with the name of the folder it creates.
  char tmpl[] = "/tmp/setuphost-platform-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  // An exception from either set of figures is printed, and the folder is removed before exiting
  // with code 1.
  try {
    RegistryFigures(dir, quick);
    ExtractionFigures(dir, quick);
  } catch (const std::exception &e) {
    std::printf("benchmark failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
