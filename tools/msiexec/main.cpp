// msiexec: installs, repairs, removes, patches and lists products on a
// machine root, with the installer service (libmsiservice.so).
//
//   msiexec [options] /i <package> [PROPERTY=VALUE ...]       install (or reconfigure)
//   msiexec [options] /x <package|{ProductCode}> [...]       remove
//   msiexec [options] /f[pecdamusv] <package|{ProductCode}>  repair (default letters "omus")
//   msiexec [options] /p <patch> [PROPERTY=VALUE ...]        apply a patch to its installed product
//   msiexec [options] /list                                   list the products of the machine
//   msiexec /makepatch <old.msi> <new.msi> <out.msp> [<new source folder>]
//
// options:
//   /machine <dir>   the machine root (default: SETUPHOST_MACHINE, else the default root)
//   /qn /q           no output but errors; /qb, /qr, /qf: the action texts and progress (default)
//   /l[*iwearucmopvx+!] <log>   the installer's log ("/l*v log.txt": everything, verbose)
//   /dryrun          print every change the transaction would make; make none
//   /wait <ms>       wait that long for another transaction on the machine root
//
// Paths with a drive letter name files of the machine root; other paths are
// host paths. The exit status is the installer's result code modulo 256
// (0 success, 1603 arrives as 67, 1618 as 82, 3010 as 194); the full code is
// printed on the last line.

#include "Msi/Msi.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace msi;

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: msiexec [/machine <dir>] [/qn|/qb] [/l*v <log>] [/dryrun] [/wait <ms>]\n"
      "               /i <package> | /x <package|{ProductCode}> | /f[pecdamusv] <package|{ProductCode}>\n"
      "               | /p <patch> | /list   [PROPERTY=VALUE ...]\n"
      "       msiexec /makepatch <old.msi> <new.msi> <out.msp> [<new source folder>]\n");
  return 2;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsOption(const std::string &a) {
  // An option starts with '/' or '-' and has at least one more character, which must not be '/'. A
  // bare "/" is therefore not an option.
  return a.size() >= 2 && (a[0] == '/' || a[0] == '-') && !(a.size() > 1 && a[1] == '/');
}

// A non-empty value with no space, tab or quote passes unchanged. Otherwise it is wrapped in
// quotes with inner quotes doubled, so a"b c becomes "a""b c" and an empty value becomes "".
std::string Quote(const std::string &v) {
  if (v.find_first_of(" \t\"") == std::string::npos && !v.empty())
    return v;
  std::string q = "\"";
  for (char c : v)
    q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

bool IsProductCode(const std::string &s) {
  // Only the shape is checked: 38 characters between braces. Anything with that shape is treated
  // as a product code, not as a file.
  return s.size() == 38 && s.front() == '{' && s.back() == '}';
}

// Gives readable text for the installer results this tool reports. Any code not listed prints as
// "error".
const char *ResultName(unsigned r) {
  switch (r) {
  case 0:
    return "success";
  case 1602:
    return "cancelled by the user";
  case 1603:
    return "fatal error during installation";
  case 1605:
    return "unknown product";
  case 1618:
    return "another installation is in progress";
  case 1619:
    return "the package could not be opened";
  case 1620:
    return "the package is not a valid installer package";
  case 1633:
    return "the package is for another platform";
  case 1635:
    return "the patch could not be opened";
  case 1636:
    return "the patch is not valid";
  case 1638:
    return "another version of this product is already installed";
  case 1639:
    return "invalid command line";
  case 1641:
    return "success; the installer started a restart";
  case 1642:
    return "the patch's product is not installed";
  case 3010:
    return "success; a restart is required";
  default:
    return "error";
  }
}

// Output of the installation as it goes.
struct Display {
  bool quiet = false;
  bool tty = false;
  // total and position are progress ticks. step is how far each action-data message advances, and
  // direction is +1 or -1.
  uint64_t total = 0, position = 0, step = 0;
  int direction = 1;
  std::string action;
  // Starts at -1 so the first computed percentage, even 0, is always shown.
  int lastPercent = -1;

  // The text has the form "1: a 2: b 3: c 4: d". Fields go into f[1]..f[4], and absent ones stay
  // 0. With "1: 0 2: 1000 3: 0", strtoull stops at " 2:", p steps one past it, and the result is
  // f[1]=0, f[2]=1000, f[3]=0.
  void Progress(const char *text) {
    uint64_t f[5] = {};
    int n = 0;
    const char *p = text;
    while (n < 4 && p[0] >= '1' && p[0] <= '4' && p[1] == ':' && p[2] == ' ') {
      char *end = nullptr;
      f[++n] = std::strtoull(p + 3, &end, 10);
      if (!end || !*end)
        break;
      p = end + 1;
    }
    // Type 0 resets, sets a new total when f[2] is nonzero, and runs backwards when f[3] is 1.
    // Type 1 sets the per-action-data step, or clears it. Type 2 moves the position. Type 3
    // enlarges the total.
    switch (f[1]) {
    case 0:
      position = 0;
      step = 0;
      if (f[2])
        total = f[2];
      direction = f[3] == 1 ? -1 : 1;
      break;
    case 1:
      step = f[3] == 1 ? f[2] : 0;
      break;
    case 2:
      // For direction -1 the cast wraps to 2^64-1, so the product subtracts f[2] from position
      // modulo 2^64.
      position += static_cast<uint64_t>(direction) * f[2];
      break;
    case 3:
      total += f[2];
      break;
    }
    Show();
  }

  void Show() {
    if (quiet || total == 0)
      return;
    // Capped at 100. For example, position 250 of total 1000 gives 25.
    int percent = static_cast<int>(std::min<uint64_t>(100, position * 100 / total));
    if (percent == lastPercent)
      return;
    // On a terminal the line is redrawn; in a log every tenth is a line.
    if (tty)
      std::fprintf(stderr, "\r[%3d%%] %-60.60s", percent, action.c_str());
    else if (percent / 10 != lastPercent / 10)
      std::fprintf(stderr, "[%3d%%] %s\n", percent, action.c_str());
    lastPercent = percent;
  }

  // The installer's external UI callback. The message kind is the top byte of type, and the lower
  // bits are not used here.
  static int Handler(void *context, unsigned int type, const char *message) {
    auto *d = static_cast<Display *>(context);
    const unsigned kind = type & 0xFF000000u;
    const std::string text = message ? message : "";
    switch (kind) {
    case INSTALLMESSAGE_FATALEXIT:
    case INSTALLMESSAGE_ERROR:
      // Errors are printed even in quiet mode. On a terminal a newline first ends the progress
      // line being redrawn.
      if (d->tty && !d->quiet)
        std::fputc('\n', stderr);
      std::fprintf(stderr, "error: %s\n", text.c_str());
      return IDOK;
    case INSTALLMESSAGE_WARNING:
      if (!d->quiet)
        std::fprintf(stderr, "warning: %s\n", text.c_str());
      return IDOK;
    case INSTALLMESSAGE_ACTIONSTART: {
      // "Action 12:00:00: InstallFiles. Copying new files"
      size_t dot = text.find(". ");
      // The action's text is whatever follows ". ". If nothing follows the dot, the name between
      // the last ": " and the dot is used: "Action 12:00:00: InstallFiles. " gives "InstallFiles".
      d->action = dot == std::string::npos ? text : text.substr(dot + 2);
      if (d->action.empty() && dot != std::string::npos) {
        size_t colon = text.rfind(": ", dot);
        d->action = colon == std::string::npos ? text : text.substr(colon + 2, dot - colon - 2);
      }
      return IDOK;
    }
    case INSTALLMESSAGE_ACTIONDATA:
      // Each action-data message advances by the step set through a type 1 progress message; that
      // step is 0 when none was set.
      d->position += d->step;
      d->Show();
      return IDOK;
    case INSTALLMESSAGE_PROGRESS:
      d->Progress(text.c_str());
      return IDOK;
    case INSTALLMESSAGE_INFO:
      // Only INFO messages beginning "Product: " are shown; other INFO text is dropped.
      if (!d->quiet && text.rfind("Product: ", 0) == 0) {
        if (d->tty)
          std::fputc('\n', stderr);
        std::fprintf(stderr, "%s\n", text.c_str());
      }
      return IDOK;
    case INSTALLMESSAGE_RESOLVESOURCE:
      return 0;
    default:
      return IDOK;
    }
  }
};

// Each letter adds its log flag, case-insensitively. '+' and '!' add nothing here, and the caller
// handles '+'. If no letter gives a flag, errors, warnings and info are logged.
uint32_t LogMode(const std::string &letters) {
  uint32_t mode = 0;
  for (char c : letters) {
    switch (std::tolower(static_cast<unsigned char>(c))) {
    case '*': // everything but verbose and extra debugging output
      mode |= 0x0FFF;
      break;
    case 'i':
      mode |= INSTALLLOGMODE_INFO;
      break;
    case 'w':
      mode |= INSTALLLOGMODE_WARNING;
      break;
    case 'e':
      mode |= INSTALLLOGMODE_ERROR;
      break;
    case 'a':
      mode |= INSTALLLOGMODE_ACTIONSTART;
      break;
    case 'r':
      mode |= INSTALLLOGMODE_ACTIONDATA;
      break;
    case 'u':
      mode |= INSTALLLOGMODE_USER;
      break;
    case 'c':
      mode |= INSTALLLOGMODE_COMMONDATA;
      break;
    case 'm':
      mode |= INSTALLLOGMODE_FATALEXIT;
      break;
    case 'o':
      mode |= INSTALLLOGMODE_OUTOFDISKSPACE;
      break;
    case 'p':
      mode |= INSTALLLOGMODE_PROPERTYDUMP;
      break;
    case 'v':
      mode |= INSTALLLOGMODE_VERBOSE;
      break;
    case 'x':
      mode |= INSTALLLOGMODE_EXTRADEBUG;
      break;
    default:
      break;
    }
  }
  return mode ? mode : (INSTALLLOGMODE_ERROR | INSTALLLOGMODE_WARNING | INSTALLLOGMODE_INFO);
}

// Any result other than ERROR_SUCCESS yields an empty string, so the listing prints blanks instead
// of failing.
std::string Info(const std::string &product, const char *attribute) {
  char buf[1024];
  uint32_t n = sizeof buf;
  return MsiGetProductInfoA(product.c_str(), attribute, buf, &n) == ERROR_SUCCESS ? buf : "";
}

int List() {
  // 39 bytes hold a 38-character product code and its terminator.
  char code[39];
  std::printf("%-38s  %-9s  %-10s  %s\n", "product code", "state", "version", "name");
  // Indices are counted up from 0 until enumeration stops returning success.
  for (uint32_t i = 0; MsiEnumProductsA(i, code) == ERROR_SUCCESS; ++i) {
    int state = MsiQueryProductStateA(code);
    const char *s = state == INSTALLSTATE_DEFAULT      ? "installed"
                    : state == INSTALLSTATE_ADVERTISED ? "advertised"
                                                       : "unknown";
    // Installed products are named by InstalledProductName, others by ProductName.
    std::string name = Info(code, state == INSTALLSTATE_DEFAULT ? "InstalledProductName" : "ProductName");
    std::printf("%-38s  %-9s  %-10s  %s\n", code, s, Info(code, "VersionString").c_str(), name.c_str());
    std::string location = Info(code, "InstallLocation");
    if (!location.empty())
      std::printf("%-38s  location: %s\n", "", location.c_str());
    char patch[39];
    // Patches are enumerated with the same counting pattern, each on an indented line below its
    // product.
    for (uint32_t p = 0; MsiEnumPatchesA(code, p, patch, nullptr, nullptr) == ERROR_SUCCESS; ++p)
      std::printf("%-38s  patch %s\n", "", patch);
  }
  return 0;
}

// Receives each change a dry run would make and prints it to stdout, one per line.
void DryRunLine(void *, const char *line) {
  std::printf("%s\n", line);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return Usage();
  std::string machine, action, target, logFile, repairLetters = "omus";
  uint32_t logMode = 0;
  bool quiet = false, dryRun = false;
  uint32_t wait = 0;
  std::vector<std::string> properties;
  // Options are matched case-insensitively and may start with '/' or '-'. A non-option containing
  // '=' is a property, and any other non-option is a usage error.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (!IsOption(a)) {
      if (a.find('=') != std::string::npos) {
        std::string name = a.substr(0, a.find('='));
        // The name is kept as typed and only the value is quoted: NAME=a b becomes NAME="a b".
        properties.push_back(name + "=" + Quote(a.substr(a.find('=') + 1)));
        continue;
      }
      return Usage();
    }
    const std::string o = Lower(a.substr(1));
    // Takes the next argument as this option's value, even one that looks like an option. If none
    // is left, the program exits at once with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "msiexec: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (o == "machine") {
      machine = value();
    } else if (o == "i" || o == "x" || o == "p") {
      action = o;
      target = value();
    } else if (o[0] == 'f' && o.find_first_not_of("fpoecdamusv", 1) == std::string::npos) {
      action = "f";
      if (o.size() > 1)
        repairLetters = o.substr(1);
      target = value();
    } else if (o == "list") {
      action = "list";
    } else if (o == "makepatch") {
      if (i + 3 >= args.size())
        return Usage();
      std::string oldPkg = args[i + 1], newPkg = args[i + 2], out = args[i + 3];
      std::string source = i + 4 < args.size() ? args[i + 4] : "";
      unsigned r = MsiServiceCreatePatchA(oldPkg.c_str(), newPkg.c_str(),
                                          source.empty() ? nullptr : source.c_str(), out.c_str());
      if (r != ERROR_SUCCESS)
        std::fprintf(stderr, "msiexec: cannot make the patch (%u)\n", r);
      else
        std::printf("patch written: %s\n", out.c_str());
      return r == ERROR_SUCCESS ? 0 : 1;
    } else if (o == "qn" || o == "q" || o == "quiet" || o == "qn+") {
      quiet = true;
    } else if (o == "qb" || o == "qr" || o == "qf" || o == "passive") {
      quiet = false;
    } else if (o[0] == 'l') {
      logMode = LogMode(o.substr(1));
      logFile = value();
      if (o.find('+') != std::string::npos)
        logMode |= 0x80000000u; // remembered below as the append attribute
    } else if (o == "dryrun") {
      dryRun = true;
    } else if (o == "wait") {
      // A value that is not a number reads as 0.
      wait = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (o == "h" || o == "?" || o == "help") {
      // Help prints the synopsis but exits 0, unlike a usage error.
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "msiexec: unknown option %s\n", a.c_str());
      return Usage();
    }
  }
  if (action.empty())
    return Usage();
  // Without /machine, no root is opened here and the service chooses the root itself.
  if (!machine.empty() && MsiServiceOpenMachineRoot(machine.c_str()) != ERROR_SUCCESS) {
    std::fprintf(stderr, "msiexec: no machine root in %s\n", machine.c_str());
    return 2;
  }
  // Listing needs neither the progress display nor the log.
  if (action == "list")
    return List();

  Display display;
  display.quiet = quiet;
  // Progress and messages go to stderr, so it is descriptor 2 that decides between redrawing and
  // printing lines.
  display.tty = ::isatty(2) != 0;
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  // display is a local of main and outlives every installer call below, all of which can call back
  // into it.
  MsiSetExternalUIA(&Display::Handler, 0x7FDF, &display);
  if (!logFile.empty()) {
    uint32_t attributes =
        INSTALLLOGATTRIBUTES_FLUSHEACHLINE | ((logMode & 0x80000000u) ? INSTALLLOGATTRIBUTES_APPEND : 0);
    if (MsiEnableLogA(logMode & 0x7FFFFFFFu, logFile.c_str(), attributes) != ERROR_SUCCESS) {
      std::fprintf(stderr, "msiexec: cannot write the log %s\n", logFile.c_str());
      return 2;
    }
  }
  if (dryRun)
    MsiServiceSetDryRun(1, &DryRunLine, nullptr);
  // With no /wait the value is 0.
  MsiServiceSetLockWait(wait);

  std::string commandLine;
  // Each property is followed by a space, so the trailing space is harmless to the command line.
  for (const auto &p : properties)
    commandLine += p + " ";
  unsigned result = 0;
  if (action == "i") {
    result = MsiInstallProductA(target.c_str(), commandLine.c_str());
  } else if (action == "x") {
    result = IsProductCode(target)
                 ? MsiConfigureProductExA(target.c_str(), 0, INSTALLSTATE_ABSENT, commandLine.c_str())
                 : MsiInstallProductA(target.c_str(), ("REMOVE=ALL " + commandLine).c_str());
  } else if (action == "f") {
    // The user's properties come after REINSTALL and REINSTALLMODE on the command line.
    std::string cmd = "REINSTALL=ALL REINSTALLMODE=" + repairLetters + " " + commandLine;
    if (IsProductCode(target)) {
      char local[1024];
      uint32_t n = sizeof local;
      // For a product code the cached local package is repaired. A failed lookup becomes the
      // result, and no install is tried.
      result = MsiGetProductInfoA(target.c_str(), "LocalPackage", local, &n);
      if (result == ERROR_SUCCESS)
        result = MsiInstallProductA(local, cmd.c_str());
    } else {
      result = MsiInstallProductA(target.c_str(), cmd.c_str());
    }
  } else if (action == "p") {
    result = MsiApplyPatchA(target.c_str(), nullptr, 0, commandLine.c_str());
  }
  // Ends a redrawn progress line so the result starts on its own line.
  if (display.tty && !quiet)
    std::fputc('\n', stderr);
  std::fprintf(stderr, "msiexec: result %u (%s)%s\n", result, ResultName(result),
               dryRun ? ", dry run: nothing was changed" : "");
  // Only the low byte survives as the exit status: 1603 - 6*256 = 67 and 3010 - 11*256 = 194. The
  // full code is on the line printed above.
  return static_cast<int>(result & 0xFF);
}
