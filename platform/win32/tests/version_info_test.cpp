// The version-resource reader: the profiles' system files, agreement with
// exiftool (a reader nobody here wrote), damaged and hostile images.
#include "TestRoot.h"
#include "Win32/Files.h"
#include "Win32/Redirection.h"
#include "Win32/System.h"
#include "Win32/VersionInfo.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace win32;

namespace {

std::string ReadHost(const fs::path &file, size_t limit = size_t(1) << 30) {
  std::error_code ec;
  limit = std::min<size_t>(limit, size_t(fs::file_size(file, ec)));
  std::ifstream in(file, std::ios::binary);
  std::string data(ec ? 0 : limit, '\0');
  in.read(data.data(), std::streamsize(limit));
  data.resize(size_t(in.gcount()));
  return data;
}

std::string Output(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe)
    return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
    out.append(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// The versions each profile's system files carry.
struct ProfileCase {
  const char *profile;
  const char *winver, *shdocvw;
};
const ProfileCase kProfiles[] = {
    {"win95", "4.0.950.0", "4.40.308.0"},
    {"win98", "4.10.1998.0", "4.72.3110.8"},
    {"win98se", "4.10.2222.0", "5.0.2614.3500"},
    {"winme", "4.90.3000.0", "5.50.4134.100"},
    {"nt4", "4.0.1381.1", "6.0.2800.1106"},
    {"win2000", "5.0.2195.6717", "6.0.2800.1106"},
    {"xp", "5.1.2600.5512", "6.0.2900.5512"},
    {"xp64", "5.2.3790.3959", "6.0.3790.3959"},
    {"2003", "5.2.3790.3959", "6.0.3790.3959"},
    {"vista", "6.0.6002.18005", "6.0.6002.18005"},
    {"vista64", "6.0.6002.18005", "6.0.6002.18005"},
    {"2008", "6.0.6002.18005", "6.0.6002.18005"},
    {"win7", "6.1.7601.17514", "6.1.7601.17514"},
    {"win7-x86", "6.1.7601.17514", "6.1.7601.17514"},
    {"2008r2", "6.1.7601.17514", "6.1.7601.17514"},
};

// The PE machine field of an image (0x14C i386, 0x8664 x86-64).
uint16_t MachineOf(const std::string &image) {
  const uint32_t pe = uint8_t(image[0x3C]) | uint32_t(uint8_t(image[0x3D])) << 8;
  return uint16_t(uint8_t(image[pe + 4]) | uint16_t(uint8_t(image[pe + 5])) << 8);
}

TEST(VersionInfo, EveryProfileHasItsSystemFiles) {
  ASSERT_EQ(ProfileNames().size(), std::size(kProfiles));
  for (const ProfileCase &c : kProfiles) {
    SCOPED_TRACE(c.profile);
    TestRoot t(c.profile);
    const MachineFacts &f = t.root->facts();
    // The 32-bit engine's view (SysWOW64 on 64-bit Windows), then the native one.
    for (bool native : {false, true}) {
      if (native && !f.windows64)
        continue;
      std::unique_ptr<NativeFileSystemScope> scope;
      if (native)
        scope = std::make_unique<NativeFileSystemScope>();
      const std::string system = GetSystemDirectory();
      auto winver = GetFileVersionInfo(system + "\\winver.exe");
      auto shdocvw = GetFileVersionInfo(system + "\\shdocvw.dll");
      ASSERT_TRUE(winver && shdocvw);
      EXPECT_EQ(winver->FileVersion().Text(), c.winver);
      EXPECT_EQ(winver->ProductVersion().Text(), c.winver);
      EXPECT_EQ(shdocvw->FileVersion().Text(), c.shdocvw);
      // winver's version is the system's own.
      const Version4 v = winver->FileVersion();
      EXPECT_EQ(v.Part[0], f.major);
      EXPECT_EQ(v.Part[1], f.minor);
      EXPECT_EQ(v.Part[2], f.build);
      ASSERT_EQ(winver->Translations.size(), 1u);
      EXPECT_EQ(winver->Translations[0].first, f.languageId);
      EXPECT_EQ(winver->Translations[0].second, 1200);
      EXPECT_EQ(winver->FileType, 1u);  // an application
      EXPECT_EQ(shdocvw->FileType, 2u); // a library
      EXPECT_EQ(winver->String("OriginalFilename"), "winver.exe");
      EXPECT_EQ(shdocvw->String("040904b0", "FileVersion"), c.shdocvw);
      const std::string image = ReadFileText(system + "\\winver.exe").value_or("");
      ASSERT_GT(image.size(), 0x40u);
      EXPECT_EQ(MachineOf(image), native ? 0x8664 : 0x14C);
    }
  }
}

// exiftool reads every image we build the way we do (one run over all of
// them: a tab-separated line per image).
TEST(VersionInfo, AgreesWithExiftool) {
  if (Output("command -v exiftool").empty())
    GTEST_SKIP() << "exiftool is not installed (tools/install-deps.sh installs it)";
  const std::string table =
      Output(std::string("exiftool -q -T -FileName -FileVersionNumber -ProductVersionNumber -CompanyName "
                         "-OriginalFileName -LanguageCode -ext exe -ext dll '") +
             WIN32_PROFILE_IMAGES_DIR + "'");
  std::istringstream lines(table);
  std::string line;
  size_t compared = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');)
      fields.push_back(cell);
    ASSERT_EQ(fields.size(), 6u) << line;
    SCOPED_TRACE(fields[0]);
    auto info = ParseVersionInfo(ReadHost(fs::path(WIN32_PROFILE_IMAGES_DIR) / fields[0]));
    ASSERT_TRUE(info);
    EXPECT_EQ(fields[1], info->FileVersion().Text());
    EXPECT_EQ(fields[2], info->ProductVersion().Text());
    EXPECT_EQ(fields[3], info->String("CompanyName").value_or("?"));
    EXPECT_EQ(fields[4], info->String("OriginalFilename").value_or("?"));
    // exiftool names the language; 1033 is US English.
    ASSERT_FALSE(info->Translations.empty());
    EXPECT_EQ(info->Translations[0].first, 1033);
    EXPECT_EQ(fields[5], "English (U.S.)");
    ++compared;
  }
  // every profile's two files, 32-bit and 64-bit where made
  EXPECT_GE(compared, 20u);
}

std::string SampleImage() {
  return ReadHost(fs::path(WIN32_PROFILE_IMAGES_DIR) / "winver-6.1.7601.17514-1033-32.exe");
}

TEST(VersionInfo, ImagesWithoutAVersionReadAsNoVersion) {
  const std::string image = SampleImage();
  ASSERT_TRUE(ParseVersionInfo(image));
  // No resource table: the data directory entry of the resources cleared.
  std::string noResources = image;
  const uint32_t pe = uint8_t(image[0x3C]) | uint32_t(uint8_t(image[0x3D])) << 8;
  const size_t resourceDir = pe + 4 + 20 + 96 + 16;
  for (size_t i = 0; i < 8; ++i)
    noResources[resourceDir + i] = 0;
  struct Case {
    const char *name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "just some text that is no image at all, long enough to pass the first checks......."},
      {"an ELF program", ReadHost("/proc/self/exe", 4096)},
      {"MZ without PE", std::string("MZ") + std::string(200, '\0')},
      {"no resource table", noResources},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ParseVersionInfo(c.data);
    EXPECT_FALSE(info);
    EXPECT_EQ(FileVersionOrZero(info).Text(), "0.0.0.0");
  }
}

// Cut anywhere, an image answers no version or the whole truth, never a
// wrong version (and never reads outside the data: ASan watches).
TEST(VersionInfo, TruncatedImagesNeverLie) {
  const std::string image = SampleImage();
  const auto whole = ParseVersionInfo(image);
  ASSERT_TRUE(whole);
  size_t answered = 0;
  for (size_t n = 0; n < image.size(); ++n) {
    // A copy of exactly n bytes, so that reading past it is caught.
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::copy(image.begin(), image.begin() + std::ptrdiff_t(n), copy.get());
    auto info = ParseVersionInfo(std::string_view(copy.get(), n));
    if (info) {
      ++answered;
      EXPECT_EQ(info->FileVersion(), whole->FileVersion()) << n;
    }
  }
  EXPECT_LT(answered, image.size() / 2);
}

// Flipped bytes inside the resource data: any answer but a crash or a read
// outside the image.
TEST(VersionInfo, DamagedResourceDataIsSurvived) {
  const std::string image = SampleImage();
  std::mt19937 random(1234);
  size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = image;
    for (int flips = 0; flips < 4; ++flips) {
      const size_t at = random() % damaged.size();
      damaged[at] = char(random());
    }
    std::unique_ptr<char[]> copy(new char[damaged.size()]);
    std::copy(damaged.begin(), damaged.end(), copy.get());
    if (ParseVersionInfo(std::string_view(copy.get(), damaged.size())))
      ++parsed;
  }
  // Most flips hit padding or texts: the image still has a version.
  EXPECT_GT(parsed, 0u);
}

// A file that is no regular file or is missing answers no version.
TEST(VersionInfo, MissingFilesHaveNoVersion) {
  TestRoot t("xp");
  EXPECT_FALSE(GetFileVersionInfo("C:\\nothing\\here.dll"));
  EXPECT_FALSE(GetFileVersionInfo(GetSystemDirectory()));
  ASSERT_TRUE(WriteFileText("C:\\plain.dll", "not an image"));
  EXPECT_FALSE(GetFileVersionInfo("C:\\plain.dll"));
}

} // namespace
