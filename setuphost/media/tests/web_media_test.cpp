// The web media fetch on a real machine root: "Web Media Block" sets the
// current block, a password-protected block is downloaded from nginx on
// loopback, extracted and placed; bad blocks (wrong password, truncated, a
// "../" name) end with the fetch's answers and nothing written outside the
// data folder; the retry dialogs' answers through the scripted backend; the
// OFFLINE copy; the media workers' cancel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Harness.h"
#include "Media/MediaWorkers.h"
#include "Media/WebMedia.h"
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"
#include "WebServers.h"

using namespace setuphost;
using namespace setuphost::media;
namespace fs = std::filesystem;

namespace {

const char *const kRevision = "{5A1F0C2E-7B3D-4E61-9A8C-0D2B4F6E8A10}";
const char *const kPassword = "Block-pa55";

// The scripted backend, with a hook that runs when a retry dialog is shown
// (before its answer is taken).
struct THookUI : ui::TScriptedUI {
  std::function<void(ui::RetryRequest &)> OnRetry;
  int ShowRetryDialog(ui::RetryRequest &request) override {
    if (OnRetry)
      OnRetry(request);
    return TScriptedUI::ShowRetryDialog(request);
  }
};

std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Every regular file below dir whose name is name.
std::vector<fs::path> FindNamed(const fs::path &dir, const std::string &name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->path().filename() == name)
      found.push_back(it->path());
  return found;
}

class WebMediaTest : public ::testing::Test {
protected:
  Harness H;
  THookUI Ui;
  TMessages Messages;
  std::unique_ptr<TRunContext> Run;
  webtest::Nginx Web;
  fs::path Src;

  void SetUp() override {
    Src = H.Dir / "blocksrc";
    fs::create_directories(Src / "WEB1" / "sub");
    fs::create_directories(Src / "WEB1" / "docs");
    webtest::WriteAll(Src / "WEB1" / "a.txt", "alpha\r\n");
    webtest::WriteAll(Src / "WEB1" / "sub" / "b.bin", webtest::RandomBytes(300000, 7));
    webtest::WriteAll(Src / "WEB1" / "docs" / "readme.txt", "read me");
    H.Engine.WatchdogMs = 5000;
  }

  // The script: the block table holds WEB1's password (or the one given;
  // the authoring tool scrambles it), the file table sends docs\readme.txt to DOCS\.
  void Load(const std::string &urls, const std::string &tablePassword = kPassword, int mediaMode = 1,
            const std::string &extra = "") {
    std::string source = "@revision-code " + std::string(kRevision) + "\n@media-mode " +
                         std::to_string(mediaMode) + "\n" + extra;
    if (!tablePassword.empty())
      source += "@web-media-block WEB1 | " + tablePassword + "\n";
    source += "@file WEB1 | docs\\readme.txt | DOCS\\\n@media WEB1\nWeb Media Block: WEB1 | " + urls + "\n";
    H.Script = ScriptFromSource(source);
    Run = std::make_unique<TRunContext>(H.Script, H.Engine, H.Vars, Ui, H.Machine, H.Installer, H.Log, Messages);
    TVariableManager &s = H.Store;
    s.Put(var::DataDir, H.Engine.DataDir);
    s.Put("NEWLINE", "\r\n");
    s.Put(var::RevisionCode, kRevision);
    s.Put("EXEDIR", H.Engine.ExeDir);
    s.Put("SFXPATH", "");
    s.Put("REMOVE", "FALSE");
    s.Put("PROGRESSMODE", "MARQUEE");
    s.Put("COPYWEBLOCK", "");
    s.Put(var::IsCancelled, "FALSE");
    s.Put(var::LastDelegateTick, "0");
    s.Put(var::LastActiveTick, "0");
  }

  void RunBlockStatement() {
    const TCommandSpec *spec = TCommandTable::Instance().Find("Web Media Block");
    ASSERT_NE(spec, nullptr);
    RunCommand(*Run, *spec, H.Script.StatementCount() - 1);
  }

  // Packs Src/WEB1 (and extra names) with 7zz into file.
  void MakeBlock(const fs::path &file, const std::string &options = std::string("-mhe=on -p") + kPassword,
                 const std::string &names = "WEB1") {
    fs::remove(file);
    const std::string cmd = "cd " + Quote(Src.string()) + " && 7zz a -bd -bso0 -bsp0 " + options + " " +
                            Quote(file.string()) + " " + names + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  void StartWeb() {
    const std::string error = Web.Start();
    ASSERT_EQ(error, "") << error;
  }

  fs::path Data() const { return H.Dir / "host" / "setup" / "data"; }

  int BlockRequests() const {
    int n = 0;
    for (const std::string &line : Web.AccessLog())
      if (line.find("WEB1.7zip") != std::string::npos)
        ++n;
    return n;
  }

  void ExpectPlaced() {
    EXPECT_EQ(webtest::ReadAll(Data() / "WEB1" / "a.txt"), "alpha\r\n");
    EXPECT_TRUE(webtest::ReadAll(Data() / "WEB1" / "sub" / "b.bin") == webtest::RandomBytes(300000, 7));
    EXPECT_EQ(webtest::ReadAll(Data() / "DOCS" / "readme.txt"), "read me");
    EXPECT_FALSE(fs::exists(Data() / "WEB1" / "docs" / "readme.txt"));
    EXPECT_TRUE(fs::exists(Data() / "WEB1" / kRevision));
  }

  // The fetch's error text, or "" when it succeeded.
  std::string Fetch(const std::string &folder = "WEB1\\", TFetchOptions options = {}) {
    try {
      EXPECT_EQ(FetchWebMedia(*Run, folder, options), 1);
      return "";
    } catch (const TWebMediaError &e) {
      return e.what();
    }
  }

  int RecordCount(const std::string &text) const {
    int n = 0;
    for (const std::string &line : Ui.Record())
      if (line.find(text) != std::string::npos)
        ++n;
    return n;
  }
};

TEST(WebMediaPasswords, ScrambledPasswordsAndTheirLookUp) {
  // "1A" read low digit first is 0xA1; position 1 is XOR 1.
  EXPECT_EQ(UnscramblePassword(std::string("1") + char('A' ^ 1)), "\xA1");
  EXPECT_EQ(UnscramblePassword(""), "");
  for (const std::string &p : std::vector<std::string>{"secret", "Block-pa55", std::string(300, 'x') + "\x7f\x80"})
    EXPECT_EQ(UnscramblePassword(ScramblePassword(p)), p);
  const std::vector<std::string> table = {"Web1", "AAA", "offline", "BBB", "AAA", "CCC"};
  EXPECT_EQ(LookupBlockPassword(table, "WEB1"), "AAA");
  EXPECT_EQ(LookupBlockPassword(table, "OFFLINE"), "BBB");
  EXPECT_EQ(LookupBlockPassword(table, "BBB"), ""); // passwords are not names
  EXPECT_EQ(LookupBlockPassword(table, "nothing"), "");
}

TEST_F(WebMediaTest, StatementSetsTheCurrentBlock) {
  struct Case {
    const char *what;
    std::string table; // extra lines of the block table
    std::string expected;
  } cases[] = {
      {"own entry", "@web-media-block WEB1 | own\n", "own"},
      {"offline entry", "@web-media-block offline | shared\n", "shared"},
      {"no entry", "@web-media-block other | x\n", ""},
      // Scrambled, this one ends in a blank: the script must still carry it whole.
      {"scrambled text ends in a blank", "@web-media-block WEB1 | Block-pa55\n", "Block-pa55"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load("http://a.example/one$NEWLINE$http://b.example/$X$", "", 1, c.table);
    H.Store.Put("X", "two");
    RunBlockStatement();
    const TWebMediaBlock &b = Run->State.WebMedia;
    EXPECT_EQ(b.Urls, (std::vector<std::string>{"http://a.example/one", "http://b.example/two"}));
    EXPECT_EQ(b.Archive, H.Engine.DataDir + "WEB1.7zip");
    EXPECT_EQ(b.Password, c.expected);
  }
}

// A block served by nginx is downloaded, extracted and placed; a second fetch
// of the complete block does nothing; without its marker it is fetched again.
TEST_F(WebMediaTest, BlockFromNginxIsExtractedAndPlaced) {
  StartWeb();
  MakeBlock(Web.Www() / "WEB1.7zip");
  Load(Web.Url("/missing.7zip") + "$NEWLINE$" + Web.Url("/WEB1.7zip"));
  RunBlockStatement();
  EXPECT_EQ(Fetch(), "");
  ExpectPlaced();
  EXPECT_EQ(BlockRequests(), 1);
  EXPECT_FALSE(fs::exists(Data() / "WEB1.7zip")); // the downloaded archive is deleted
  EXPECT_FALSE(H.Engine.LongOperation);
  EXPECT_EQ(RecordCount("retry"), 0);

  EXPECT_EQ(Fetch(), "");
  EXPECT_EQ(BlockRequests(), 1);

  fs::remove(Data() / "WEB1" / kRevision);
  webtest::WriteAll(Data() / "WEB1" / "stale.txt", "left from an interrupted fetch");
  EXPECT_EQ(Fetch(), "");
  EXPECT_EQ(BlockRequests(), 2);
  EXPECT_FALSE(fs::exists(Data() / "WEB1" / "stale.txt"));
  ExpectPlaced();
}

// A block that cannot be opened (wrong password, truncated) counts as a bad
// archive: retried without asking up to the tenth failure, then the
// extraction dialog; silent mode raises then. Nothing lands outside the data
// folder and the block folder is gone.
TEST_F(WebMediaTest, BadBlocksEndWithTheExtractionError) {
  StartWeb();
  MakeBlock(H.Dir / "good.7zip");
  const std::string good = webtest::ReadAll(H.Dir / "good.7zip");
  struct Case {
    const char *what;
    std::string served, tablePassword;
    bool silent;
  } cases[] = {
      {"wrong password, silent", good, "not-the-password", true},
      {"wrong password, asked", good, "not-the-password", false},
      {"truncated, silent", good.substr(0, good.size() / 2), kPassword, true},
      {"truncated, asked", good.substr(0, good.size() - 40), kPassword, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    webtest::WriteAll(Web.Www() / "WEB1.7zip", c.served);
    Load(Web.Url("/WEB1.7zip"), c.tablePassword);
    H.Engine.Silent = c.silent;
    Ui.AddAnswers("retry extract CANCEL");
    const int before = RecordCount("retry extract");
    RunBlockStatement();
    EXPECT_EQ(Fetch(), kExtractFailed);
    EXPECT_EQ(H.Get(var::IsCancelled), "TRUE");
    EXPECT_EQ(RecordCount("retry extract") - before, c.silent ? 0 : 1);
    EXPECT_FALSE(fs::exists(Data() / "WEB1"));
    EXPECT_TRUE(FindNamed(H.Dir, "a.txt").size() == 1); // only the source tree's
    EXPECT_FALSE(H.Engine.LongOperation);
  }
}

// A block holding "../" is refused at once (it is no bad archive): the
// extraction dialog comes without retries, and the file exists nowhere.
TEST_F(WebMediaTest, BlockWithAClimbingNameWritesNothingOutside) {
  StartWeb();
  webtest::WriteAll(Src / "evil.txt", "pwned");
  fs::create_directories(Src / "inner");
  MakeBlock(Web.Www() / "WEB1.7zip", std::string("-spf -p") + kPassword, "WEB1 ../blocksrc/evil.txt");
  fs::remove(Src / "evil.txt");
  Load(Web.Url("/WEB1.7zip"));
  Ui.AddAnswers("retry extract CANCEL");
  RunBlockStatement();
  EXPECT_EQ(Fetch(), kExtractFailed);
  EXPECT_EQ(RecordCount("retry extract"), 1);
  EXPECT_EQ(BlockRequests(), 1);
  EXPECT_TRUE(FindNamed(H.Dir, "evil.txt").empty());
  EXPECT_TRUE(FindNamed("/tmp", "evil.txt").empty());
  EXPECT_FALSE(fs::exists(Data() / "WEB1"));
}

// The extraction dialog's "Download" choice deletes the bad archive and
// fetches a fresh copy; "Extract" tries the same archive again.
TEST_F(WebMediaTest, ExtractionDialogAnswers) {
  StartWeb();
  MakeBlock(H.Dir / "good.7zip");
  const std::string good = webtest::ReadAll(H.Dir / "good.7zip");
  webtest::WriteAll(Web.Www() / "WEB1.7zip", good.substr(0, good.size() / 2));
  Load(Web.Url("/WEB1.7zip"));
  TFetchOptions options;
  options.BadArchiveRetries = 1; // ask at the first bad archive
  Ui.AddAnswers("retry extract DOWNLOAD");
  Ui.OnRetry = [&](ui::RetryRequest &r) {
    EXPECT_EQ(r.Kind, ui::RetryKind::Extract);
    EXPECT_EQ(r.Caption, "Retry Extraction?");
    EXPECT_EQ(H.Get("PROGRESSMODE"), "PAUSE"); // the taskbar bracket
    webtest::WriteAll(Web.Www() / "WEB1.7zip", good);
  };
  RunBlockStatement();
  EXPECT_EQ(Fetch("WEB1\\", options), "");
  EXPECT_EQ(H.Get("PROGRESSMODE"), "MARQUEE");
  EXPECT_EQ(BlockRequests(), 2);
  ExpectPlaced();

  // "Extract": the downloaded archive is opened again, not downloaded.
  fs::remove_all(Data() / "WEB1");
  fs::remove_all(Data() / "DOCS");
  webtest::WriteAll(Web.Www() / "WEB1.7zip", good.substr(0, good.size() / 2));
  int shown = 0;
  Ui.AddAnswers("retry extract EXTRACT\nretry extract CANCEL");
  Ui.OnRetry = [&](ui::RetryRequest &) { ++shown; };
  EXPECT_EQ(Fetch("WEB1\\", options), kExtractFailed);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(BlockRequests(), 3);
  EXPECT_TRUE(fs::exists(Data() / "WEB1.7zip")); // "your existing download data will be preserved"
}

// Download failures: the proxy dialog (HTTP transport) or the resume dialog
// (lightweight transport); their answers, and silent mode.
TEST_F(WebMediaTest, DownloadDialogAnswers) {
  StartWeb();
  MakeBlock(H.Dir / "good.7zip");
  Load(Web.Url("/WEB1.7zip"));
  RunBlockStatement();
  std::vector<bool> resumes;
  TFetchOptions options;
  bool lightweight = false;
  options.Lightweight = [&] { return lightweight; };
  options.Grab = [&](TRunContext &run, const web::TGrabMediaInputs &in) {
    resumes.push_back(in.Resume);
    EXPECT_EQ(in.ProgressPrefix, "Downloading Web Media: WEB1");
    return web::GrabMedia(run, in);
  };

  // Proxy dialog: No raises; Yes with new values tries again with them.
  Ui.AddAnswers("retry proxy NO");
  EXPECT_EQ(Fetch("WEB1\\", options), kDownloadFailed);
  EXPECT_EQ(RecordCount("retry proxy"), 1);
  Ui.AddAnswers("retry proxy YES |||");
  Ui.OnRetry = [&](ui::RetryRequest &r) {
    EXPECT_EQ(r.Kind, ui::RetryKind::Proxy);
    EXPECT_EQ(r.OkText, "&Yes");
    fs::copy_file(H.Dir / "good.7zip", Web.Www() / "WEB1.7zip", fs::copy_options::overwrite_existing);
  };
  EXPECT_EQ(Fetch("WEB1\\", options), "");
  ExpectPlaced();

  // Lightweight: the resume dialog; "new copy" asks the next attempt not to
  // resume, Cancel raises.
  fs::remove_all(Data() / "WEB1");
  fs::remove(Web.Www() / "WEB1.7zip");
  lightweight = true;
  resumes.clear();
  Ui.AddAnswers("retry download NEWCOPY\nretry download CANCEL");
  Ui.OnRetry = nullptr;
  EXPECT_EQ(Fetch("WEB1\\", options), kDownloadFailed);
  EXPECT_EQ(resumes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(Run->State.WebMedia.Resume);

  // Silent: no dialog at all.
  H.Engine.Silent = true;
  EXPECT_EQ(Fetch("WEB1\\", options), kDownloadFailed);
  EXPECT_EQ(RecordCount("retry"), 4);
}

// Before any "Web Media Block" the URL list is empty: the download fails at
// once and the dialog is shown.
TEST_F(WebMediaTest, FetchBeforeAnyBlockStatementAsksAtOnce) {
  Load("http://127.0.0.1:9/none");
  Ui.AddAnswers("retry proxy NO");
  TFetchOptions options;
  options.Lightweight = [] { return false; };
  EXPECT_EQ(Fetch("WEB1\\", options), kDownloadFailed);
  EXPECT_EQ(RecordCount("retry proxy"), 1);
}

// An archive beside the setup is used without a download; when it cannot be
// extracted and the user asks for a fresh copy, it is not used again.
TEST_F(WebMediaTest, LocalArchiveBesideTheSetup) {
  StartWeb();
  MakeBlock(H.Dir / "host" / "setup" / "WEB1.7zip");
  MakeBlock(Web.Www() / "WEB1.7zip");
  Load(Web.Url("/WEB1.7zip"));
  RunBlockStatement();
  EXPECT_EQ(Fetch(), "");
  ExpectPlaced();
  EXPECT_EQ(BlockRequests(), 0);
  EXPECT_TRUE(fs::exists(H.Dir / "host" / "setup" / "WEB1.7zip")); // kept

  fs::remove_all(Data() / "WEB1");
  fs::resize_file(H.Dir / "host" / "setup" / "WEB1.7zip", 100);
  TFetchOptions options;
  options.BadArchiveRetries = 1;
  Ui.AddAnswers("retry extract DOWNLOAD");
  EXPECT_EQ(Fetch("WEB1\\", options), "");
  EXPECT_EQ(BlockRequests(), 1);
  ExpectPlaced();
  ASSERT_EQ(Run->State.WebMedia.RejectedLocalArchives.size(), 1u);
}

// A file the file table sends to two folders ends up in both; COPYWEBLOCK
// keeps a copy of the archive before the downloaded one is deleted.
TEST_F(WebMediaTest, FileTableAndCopyWebBlock) {
  StartWeb();
  MakeBlock(Web.Www() / "WEB1.7zip");
  Load(Web.Url("/WEB1.7zip"), kPassword, 1, "@file WEB1 | docs\\readme.txt | DOCS2\\\n");
  H.Store.Put("COPYWEBLOCK", H.Engine.ExeDir + "copies");
  RunBlockStatement();
  EXPECT_EQ(Fetch(), "");
  ExpectPlaced();
  EXPECT_EQ(webtest::ReadAll(Data() / "DOCS2" / "readme.txt"), "read me");
  EXPECT_TRUE(webtest::ReadAll(H.Dir / "host" / "setup" / "copies" / "WEB1.7zip") ==
              webtest::ReadAll(Web.Www() / "WEB1.7zip"));
  EXPECT_FALSE(fs::exists(Data() / "WEB1.7zip"));
}

// The scripted backend refuses retry answers it does not know.
TEST(WebMediaAnswers, MalformedRetryAnswersAreRefused) {
  for (const char *bad : {"retry", "retry proxy MAYBE", "retry download YES", "retry extract RESUME",
                          "retry download NEWCOPY a|b", "retry other CANCEL"}) {
    SCOPED_TRACE(bad);
    ui::TScriptedUI u;
    EXPECT_THROW(u.AddAnswers(bad), std::runtime_error);
  }
  ui::TScriptedUI u;
  u.AddAnswers("retry proxy YES proxy.example|3128|me|pw");
  ui::RetryRequest r;
  r.Kind = ui::RetryKind::Proxy;
  EXPECT_EQ(u.ShowRetryDialog(r), ui::IDYES);
  EXPECT_EQ(r.Server + "/" + r.Port + "/" + r.User + "/" + r.Password, "proxy.example/3128/me/pw");
  r.Kind = ui::RetryKind::Extract;
  r.FirstChecked = false;
  EXPECT_EQ(u.ShowRetryDialog(r), ui::IDOK); // unanswered: its timer closes it with a fresh download
  EXPECT_TRUE(r.FirstChecked);
}

TEST_F(WebMediaTest, RemoveFetchesNothing) {
  Load("http://127.0.0.1:9/none");
  RunBlockStatement();
  H.Store.Put("REMOVE", "TRUE");
  EXPECT_EQ(Fetch(), "");
  EXPECT_FALSE(fs::exists(Data() / "WEB1"));
  EXPECT_TRUE(Ui.Record().empty());
}

// "OFFLINE\" is copied from the setup's own data folder into the installer
// cache: moved, or copied with #CACHESOURCES# TRUE in media mode 2.
TEST_F(WebMediaTest, OfflineFolderIsCopiedIntoTheCache) {
  for (bool cacheSources : {false, true}) {
    SCOPED_TRACE(cacheSources ? "CACHESOURCES TRUE" : "moved");
    Load("", kPassword, 2, cacheSources ? "@compiler-variable CACHESOURCES | TRUE\n" : "");
    H.Vars.CompilerVariables = H.Script.CompilerVariables;
    const std::string cache = H.CommonAppDataFolder() + "Cache" + (cacheSources ? "B" : "A") + "\\" + kRevision + "\\";
    H.Store.Put(var::EngineCache, cache);
    H.WriteFile(H.Engine.DataDir + "offline\\app\\x.txt", "offline file");
    H.WriteFile(H.Engine.DataDir + "mergemod\\m.msm", "merge module");
    EXPECT_EQ(Fetch("OFFLINE\\"), "");
    EXPECT_EQ(H.ReadFile(cache + "offline\\app\\x.txt"), "offline file");
    EXPECT_EQ(H.ReadFile(cache + "m.msm"), "merge module");
    EXPECT_TRUE(H.Platform.Files.FileExists(cache + "OFFLINE\\" + kRevision));
    EXPECT_EQ(H.Platform.Files.FileExists(H.Engine.DataDir + "offline\\app\\x.txt"), cacheSources);
    // one folder for "offline" and "OFFLINE"
    int offlineFolders = 0;
    for (const auto &e : fs::directory_iterator(*H.Platform.Files.ToHost(cache)))
      if (SameText(e.path().filename().string(), "offline"))
        ++offlineFolders;
    EXPECT_EQ(offlineFolders, 1);
  }
}

// A cancel while the extraction worker runs stops it: the fetch raises the
// extraction error, and nothing of the block stays.
TEST_F(WebMediaTest, CancelStopsTheExtractionWorker) {
  webtest::WriteAll(Src / "WEB1" / "big.bin", webtest::RandomBytes(48 << 20, 3));
  MakeBlock(H.Dir / "host" / "setup" / "WEB1.7zip", std::string("-mx1 -p") + kPassword);
  Load("http://127.0.0.1:9/none");
  RunBlockStatement();
  TExtractMediaInputs in;
  in.Archive = H.Engine.ExeDir + "WEB1.7zip";
  in.Target = H.Engine.DataDir;
  in.Password = kPassword;
  in.KeepArchive = true;
  Ui.AddAnswers("cancel");
  const TExtractMediaResult r = ExtractMedia(*Run, in);
  EXPECT_TRUE(r.Wait.Cancelled);
  EXPECT_FALSE(r.Wait.GivenUp);
  EXPECT_FALSE(r.Result);
  EXPECT_FALSE(fs::exists(Data() / "WEB1" / "big.bin"));

  // Through the fetch: the extraction error.
  H.Store.Put(var::IsCancelled, "FALSE");
  Ui.AddAnswers("cancel");
  EXPECT_EQ(Fetch(), kExtractFailed);
  EXPECT_FALSE(fs::exists(Data() / "WEB1"));
}

TEST_F(WebMediaTest, CancelStopsTheCopyWorker) {
  Load("", kPassword, 2, "@compiler-variable CACHESOURCES | TRUE\n");
  H.Vars.CompilerVariables = H.Script.CompilerVariables;
  const fs::path offline = Data() / "offline";
  fs::create_directories(offline);
  const int n = 4000;
  for (int i = 0; i < n; ++i)
    webtest::WriteAll(offline / ("f" + std::to_string(i) + ".txt"), "x");
  TCopyMediaInputs in;
  in.Source = H.Engine.DataDir;
  in.Destination = H.Engine.ExeDir + "cache\\";
  H.Store.Put(var::IsCancelled, "TRUE"); // cancelled as the worker starts
  const TCopyMediaResult r = CopyMedia(*Run, in);
  EXPECT_TRUE(r.Wait.Cancelled);
  EXPECT_FALSE(r.Result);
  size_t copied = 0;
  std::error_code ec;
  for (fs::directory_iterator it(H.Dir / "host" / "setup" / "cache" / "offline", ec), end; !ec && it != end;
       it.increment(ec))
    ++copied;
  EXPECT_LT(copied, size_t(n));
}

// The move of a tree replaces what is there and removes the source; a copy
// keeps it.
TEST(MediaTree, MoveOrCopyTree) {
  webtest::TempFolder t;
  const fs::path src = t.Path() / "src", dst = t.Path() / "dst";
  fs::create_directories(src / "a" / "b");
  webtest::WriteAll(src / "a" / "b" / "f.txt", "new");
  webtest::WriteAll(src / "top.txt", "top");
  fs::create_directories(dst / "a" / "b");
  webtest::WriteAll(dst / "a" / "b" / "f.txt", "old");
  ASSERT_TRUE(MoveOrCopyTree(src.string(), dst.string(), false));
  EXPECT_TRUE(fs::exists(src / "top.txt"));
  EXPECT_EQ(webtest::ReadAll(dst / "a" / "b" / "f.txt"), "new");
  webtest::WriteAll(dst / "a" / "b" / "f.txt", "old");
  fs::permissions(dst / "a" / "b" / "f.txt", fs::perms::owner_read);
  ASSERT_TRUE(MoveOrCopyTree(src.string(), dst.string(), true));
  EXPECT_EQ(webtest::ReadAll(dst / "a" / "b" / "f.txt"), "new");
  EXPECT_EQ(webtest::ReadAll(dst / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(MoveOrCopyTree((t.Path() / "missing").string(), dst.string(), true));
}

} // namespace
