#include "SetuphostUi/UserInterface.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace setuphost::ui {

namespace {
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameTextAscii(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char *IconName(Icon icon) {
  switch (icon) {
  case Icon::Error:
    return "error";
  case Icon::Warning:
    return "warning";
  case Icon::Information:
    return "information";
  case Icon::Question:
    return "question";
  default:
    return "none";
  }
}

std::string OneLine(std::string s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n')
      s.replace(i, 1, "\\n");
  return s;
}
} // namespace

void TScriptedUI::AddAnswers(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::lock_guard<std::mutex> g(Lock_);
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    Answer a;
    words >> a.Kind;
    std::string rest;
    std::getline(words, rest);
    rest = Trim(rest);
    if (a.Kind == "dialog") {
      // The result is one word; the name before it may hold blanks.
      size_t sp = rest.find_last_of(" \t");
      if (sp == std::string::npos)
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": dialog needs a name and a result");
      a.Target = Trim(rest.substr(0, sp));
      a.Value = rest.substr(sp + 1);
    } else if (a.Kind == "messagebox") {
      if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 3)
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": messagebox needs a button number");
      a.Value = rest;
    } else if (a.Kind == "language" || a.Kind == "folder") {
      if (rest.empty())
        throw std::runtime_error("answers line " + std::to_string(number) + ": " + a.Kind + " needs a value");
      a.Value = rest;
    } else if (a.Kind == "retry") {
      std::istringstream parts(rest);
      std::string value;
      parts >> a.Target >> value;
      std::getline(parts, a.Extra);
      a.Extra = Trim(a.Extra);
      static const char *const known[][5] = {{"download", "RESUME", "NEWCOPY", "CANCEL", "TIMEOUT"},
                                             {"extract", "DOWNLOAD", "EXTRACT", "CANCEL", "TIMEOUT"},
                                             {"proxy", "YES", "NO", "", ""}};
      bool ok = false;
      for (const auto &k : known)
        if (a.Target == k[0])
          for (int i = 1; i < 5; ++i)
            ok = ok || (*k[i] && value == k[i]);
      if (!ok || (!a.Extra.empty() && value != "YES"))
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": retry needs download|extract|proxy and its answer");
      a.Value = value;
    } else if (a.Kind == "cancel") {
    } else {
      throw std::runtime_error("answers line " + std::to_string(number) + ": unknown answer \"" + a.Kind +
                               "\"");
    }
    Answers_.push_back(std::move(a));
  }
}

void TScriptedUI::LoadAnswers(const std::string &path) {
  // A pipe or device in the file's place would block the run or is not ours.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::runtime_error("the answers file " + path + " is not a regular file");
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read the answers file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  AddAnswers(ss.str());
}

std::vector<std::string> TScriptedUI::Record() const {
  std::lock_guard<std::mutex> g(Lock_);
  return Record_;
}

void TScriptedUI::Log(std::string line) {
  std::lock_guard<std::mutex> g(Lock_);
  Record_.push_back(OneLine(std::move(line)));
}

std::optional<TScriptedUI::Answer> TScriptedUI::Take(const std::string &kind, const std::string &target) {
  std::lock_guard<std::mutex> g(Lock_);
  for (auto it = Answers_.begin(); it != Answers_.end(); ++it) {
    if (it->Kind != kind)
      continue;
    if (kind == "dialog" && it->Target != "*" && !SameTextAscii(it->Target, target))
      continue;
    Answer a = *it;
    Answers_.erase(it);
    return a;
  }
  return std::nullopt;
}

int TScriptedUI::MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) {
  auto a = Take("messagebox");
  int answer = IDOK;
  if (a)
    answer = std::stoi(a->Value);
  else if (buttons == 2 || buttons == 5) // abort/retry/ignore and retry/cancel start otherwise
    answer = buttons == 2 ? IDABORT : IDRETRY;
  else if (buttons == 3 || buttons == 4)
    answer = IDYES;
  Log("messagebox [" + std::string(IconName(icon)) + "] " + caption + ": " + text + " -> " +
      std::to_string(answer));
  return answer;
}

void TScriptedUI::ShowSplash(const std::string &bitmapPath) {
  Log("splash " + bitmapPath);
}
void TScriptedUI::ShowPreparing(const std::string &caption, const std::string &text) {
  Log("preparing " + caption + ": " + text);
}
void TScriptedUI::SetPreparingProgress(int minimum, int maximum, int position) {
  Log("preparing progress " + std::to_string(position) + " of " + std::to_string(minimum) + ".." +
      std::to_string(maximum));
}
void TScriptedUI::HideStartupWindows() {
  Log("startup windows hidden");
}

std::optional<std::string> TScriptedUI::ChooseLanguage(const std::string &caption,
                                                       const std::vector<std::string> &languages,
                                                       const std::string &preselected) {
  std::string list;
  for (const std::string &l : languages)
    list += (list.empty() ? "" : ",") + l;
  auto a = Take("language");
  std::optional<std::string> result = preselected;
  if (a) {
    if (a->Value == "CANCEL")
      result.reset();
    else
      result = a->Value;
  }
  Log("language dialog " + caption + " [" + list + "] preselected " + preselected + " -> " +
      (result ? *result : std::string("CANCEL")));
  return result;
}

void TScriptedUI::SetSupportFolder(const std::string &folder) {
  Log("support folder " + folder);
}

bool TScriptedUI::LoadDialog(const std::string &definitionPath, long statementIndex) {
  Log("load dialog " + std::to_string(statementIndex) + " " + definitionPath);
  return true;
}

DialogResult TScriptedUI::ShowDialog(const std::string &name, long statementIndex, bool modal) {
  DialogResult r;
  if (!modal) {
    r.Code = DialogCode::NotModal;
    r.Window = NextWindow_++;
    Log("dialog " + name + " #" + std::to_string(statementIndex) + " modeless window " +
        std::to_string(r.Window));
    return r;
  }
  auto a = Take("dialog", name);
  std::string v = a ? a->Value : "NEXT";
  if (v == "NEXT")
    r.Code = DialogCode::Next;
  else if (v == "BACK")
    r.Code = DialogCode::Back;
  else if (v == "CANCEL")
    r.Code = DialogCode::Cancel;
  else {
    r.Code = DialogCode::Word;
    r.Text = v;
  }
  Log("dialog " + name + " #" + std::to_string(statementIndex) + " -> " + v);
  return r;
}

void TScriptedUI::CloseDialog(long statementIndex) {
  Log("close dialog #" + std::to_string(statementIndex));
}
void TScriptedUI::HideDialog(long statementIndex) {
  Log("hide dialog #" + std::to_string(statementIndex));
}

std::optional<std::string> TScriptedUI::BrowseForFolder(const std::string &prompt) {
  auto a = Take("folder");
  std::optional<std::string> result;
  if (a && a->Value != "CANCEL")
    result = a->Value;
  Log("folder prompt " + prompt + " -> " + (result ? *result : std::string("CANCEL")));
  return result;
}

int TScriptedUI::ShowRetryDialog(RetryRequest &request) {
  const char *kind = request.Kind == RetryKind::Download ? "download"
                     : request.Kind == RetryKind::Extract ? "extract"
                                                          : "proxy";
  std::optional<Answer> a;
  {
    std::lock_guard<std::mutex> g(Lock_);
    for (auto it = Answers_.begin(); it != Answers_.end(); ++it)
      if (it->Kind == "retry" && it->Target == kind) {
        a = *it;
        Answers_.erase(it);
        break;
      }
  }
  std::string texts;
  for (const std::string &t : request.Texts)
    texts += (texts.empty() ? "" : " / ") + t;
  std::string shown = "retry " + std::string(kind) + " " + request.Caption + ": " + texts;
  if (request.Kind == RetryKind::Proxy) {
    shown += " [proxy " + request.Server + "|" + request.Port + "|" + request.User + "|" + request.Password + "]";
    int answer = IDNO;
    if (a && a->Value == "YES") {
      answer = IDYES;
      if (!a->Extra.empty()) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream in(a->Extra);
        while (std::getline(in, field, '|'))
          fields.push_back(field);
        std::string *edits[] = {&request.Server, &request.Port, &request.User, &request.Password};
        for (size_t i = 0; i < 4; ++i)
          *edits[i] = i < fields.size() ? fields[i] : std::string();
      }
    }
    Log(shown + " -> " + (answer == IDYES ? "YES " + request.Server + "|" + request.Port + "|" + request.User + "|" +
                                                 request.Password
                                           : std::string("NO")));
    return answer;
  }
  shown += std::string(" [") + (request.FirstChecked ? "first" : "second") + " checked]";
  const std::string value = a ? a->Value : "TIMEOUT";
  int answer = IDOK;
  if (value == "CANCEL")
    answer = IDCANCEL;
  else if (value == "RESUME" || value == "DOWNLOAD")
    request.FirstChecked = true;
  else if (value == "NEWCOPY" || value == "EXTRACT")
    request.FirstChecked = false;
  else if (request.Kind == RetryKind::Extract) // the timer checks the fresh download
    request.FirstChecked = true;
  Log(shown + " -> " + value + (answer == IDOK ? (request.FirstChecked ? " (first)" : " (second)") : ""));
  return answer;
}

void TScriptedUI::ProcessMessages() {
  std::lock_guard<std::mutex> g(Lock_);
  ++MessageRounds_;
}

long TScriptedUI::MessageRounds() const {
  std::lock_guard<std::mutex> g(Lock_);
  return MessageRounds_;
}

bool TScriptedUI::PollCancel() {
  auto a = Take("cancel");
  if (a)
    Log("user cancels");
  return a.has_value();
}

void TScriptedUI::UpdateProgress(const std::string &text, int position) {
  Log("progress " + std::to_string(position) + " " + text);
}

void TScriptedUI::ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) {
  Log("balloon [" + std::string(IconName(icon)) + "] " + title + ": " + text + " (" + std::to_string(seconds) +
      " s)");
}

void TScriptedUI::SetTrayIcon(bool shown, const std::string &hint) {
  Log(shown ? "tray icon " + hint : std::string("tray icon removed"));
}

void TScriptedUI::ShowDialogWindow(intptr_t window, bool shown) {
  Log("dialog window " + std::to_string(window) + (shown ? " restored" : " hidden"));
}

void TScriptedUI::SetTaskbarMode(const std::string &progressMode) {
  Log("taskbar " + progressMode);
}

} // namespace setuphost::ui
