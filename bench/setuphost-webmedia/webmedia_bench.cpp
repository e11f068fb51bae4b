// Extraction of a 200 MB password-protected web media block (7z, AES, names
// encrypted) through ExtractAll, the path the media extraction worker takes,
// against "7zz x" of the same file into a fresh folder, in the same run.
// Prints both times, their ratio (goal: at most 1.2) and the median of 3.
//
//   bench_setuphost_webmedia [--quick]    (--quick: 20 MB for a smoke run)

#include "Media/Archive.h"
#include "Win32/MachineRoot.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A block folder of files whose data is half text, half random (a mix that
// compresses as setup payloads do).
void MakePayload(const fs::path &folder, size_t totalBytes, size_t files) {
  // The fixed seed means every run packs the same data.
  std::mt19937_64 rng(2024);
  // Each file gets an equal share, and any remainder of the division is dropped. 200 MiB over 400
  // files and 20 MiB over 40 files both give 524,288 bytes.
  const size_t fileSize = totalBytes / files;
  std::string data(fileSize, '\0');
  for (size_t i = 0; i < files; ++i) {
    // Even 4096-byte blocks are letters and odd blocks are random bytes, with the letters shifted
    // by the file index.
    for (size_t j = 0; j < fileSize; j += 8) {
      const uint64_t r = rng();
      for (size_t k = 0; k < 8 && j + k < fileSize; ++k)
        data[j + k] = (j / 4096) % 2 ? static_cast<char>(r >> (8 * k)) : static_cast<char>('a' + (j + k + i) % 26);
    }
    // Files go 50 to a subfolder, so part0 holds file0 to file49.
    const fs::path p = folder / ("part" + std::to_string(i / 50)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    // Progress is shown every 20th file and written with \r so the line is overwritten; the final
    // line prints the full count.
    if (i % 20 == 0) {
      std::fprintf(stderr, "\rmaking the payload: %zu of %zu files", i, files);
      std::fflush(stderr);
    }
  }
  std::fprintf(stderr, "\rmaking the payload: %zu of %zu files\n", files, files);
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Only this fixed path is checked, while 7zz is later run by name through the shell.
  if (::access("/usr/bin/7zz", X_OK) != 0) {
    std::printf("7zz is not installed (tools/install-deps.sh installs 7zip)\n");
    return 1;
  }
  char tmpl[] = "/tmp/setuphost-webmedia-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int status = 0;
  try {
    auto root = win32::MachineRoot::Create(dir / "machine");
    win32::MachineRoot::SetCurrent(root);
    const fs::path c = root->location() / "drives" / "C";
    // 20u << 20 is 20 MiB and 200u << 20 is 200 MiB, while mb below divides by 1e6, so 200 MiB
    // prints as 209.7 MB.
    const size_t total = quick ? (20u << 20) : (200u << 20);
    const size_t files = quick ? 40 : 400;
    MakePayload(dir / "src" / "WEB1", total, files);
    const fs::path block = c / "WEB1.7zip";
    const std::string password = "bench-Pa55word";
    std::fprintf(stderr, "packing the block with 7zz (AES, encrypted names)...\n");
    // The command runs inside src so the archive's entries start with WEB1. -mhe=on encrypts the
    // names, -p sets the password, -mx1 picks the fastest compression, and the -bs switches
    // silence output.
    const std::string pack = "cd '" + (dir / "src").string() + "' && 7zz a -bd -bso0 -bsp0 -mx1 -mhe=on -p" +
                             password + " '" + block.string() + "' WEB1 >/dev/null";
    if (std::system(pack.c_str()) != 0)
      throw std::runtime_error("7zz could not pack the block");
    const double mb = static_cast<double>(total) / 1e6;
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      std::fprintf(stderr, "round %d of 3\n", round + 1);
      fs::remove_all(c / "out");
      fs::remove_all(dir / "7zz-out");
      ::sync();
      auto t0 = Clock::now();
      // The block is addressed through the machine's C: drive as C:\WEB1.7zip, with the same
      // password.
      auto result = setuphost::media::ExtractAll(root->paths(), "C:\\WEB1.7zip", password, "C:\\out", {}, 1, 1);
      auto t1 = Clock::now();
      if (!result)
        throw std::runtime_error("ExtractAll failed: " + result.Text());
      ours.push_back(Seconds(t0, t1));
      // 7zz x gets no -p switch here; the password is piped to it on standard input instead.
      const std::string cmd = "echo '" + password + "' | 7zz x -y -bd -bso0 -bsp0 -o'" + (dir / "7zz-out").string() +
                              "' '" + block.string() + "'";
      ::sync();
      t0 = Clock::now();
      const int rc = std::system(cmd.c_str());
      t1 = Clock::now();
      if (rc != 0)
        throw std::runtime_error("7zz x failed");
      theirs.push_back(Seconds(t0, t1));
    }
    // After the last round, the size of one file, WEB1/part0/file0.bin, is compared between the
    // two outputs.
    if (fs::file_size(c / "out" / "WEB1" / "part0" / "file0.bin") !=
        fs::file_size(dir / "7zz-out" / "WEB1" / "part0" / "file0.bin"))
      throw std::runtime_error("the two extractions differ");
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // Index 1 of the three sorted times is the median.
    const double a = ours[1], b = theirs[1];
    std::printf("extract a password-protected 7z block, %.1f MB in %zu files: ExtractAll %.3f s (%.0f MB/s), "
                "7zz x %.3f s (%.0f MB/s), ExtractAll/7zz = %.2f (median of 3; goal <= 1.20)\n",
                mb, files, a, mb / a, b, mb / b, a / b);
    win32::MachineRoot::SetCurrent(nullptr);
  } catch (const std::exception &e) {
    std::printf("bench_setuphost_webmedia: %s\n", e.what());
    status = 1;
  }
  // This runs after both success and failure, and the error_code form keeps a failed removal from
  // throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
