/*
 * Checks a script before it runs and reports the first statement that breaks a rule, as an index
 * and a message in TCompileResult. The pass runs in a fixed order: it resets the variable store
 * and declares the predefined names, then checks block balance, collects labels, declares
 * remembered variables, runs per-statement checks that declare output variables and test required
 * ones, and finally checks wizard loop contents. Each step sees only what earlier steps and
 * earlier statements have declared. On success the result holds the upper-cased labels and one
 * action word per statement. The two Compile overloads differ only in where statement parameters
 * are read from.
 */
#include "Setuphost/Compiler.h"

#include <algorithm>
#include <unordered_set>

#include "Setuphost/Conditions.h"

namespace setuphost {

// Built once on first call and returned by reference, so every compile declares the same list.
const std::vector<std::string> &CompilePredefinedVariables() {
  static const std::vector<std::string> names = {"QRIX_TIMEOUT",
                                                 "GPOPATH",
                                                 "QRIX_COMPRESSCACHE",
                                                 "QRIX_DISABLEROLLBACK",
                                                 "QRIX_DISABLEVISTARESTARTMANAGER",
                                                 "IISHOST",
                                                 "OVERRIDECACHE",
                                                 "QRIXLOGO",
                                                 "TIME",
                                                 "DATE",
                                                 "NEWINSTANCE",
                                                 "SELECTED",
                                                 "WINDOWHANDLE",
                                                 "EXEDIR",
                                                 "EXEFILE",
                                                 "UNINSTALLLINK",
                                                 "ENGINECACHE",
                                                 "COPYWEBLOCK",
                                                 "ABORT",
                                                 "SILENT",
                                                 "LOGGED",
                                                 "CMDLINE",
                                                 "REBOOTNOW",
                                                 "SFXPATH",
                                                 "SFXFILE",
                                                 "LASTERROR",
                                                 "PROGRESSMODE",
                                                 "PROGRESSTEXT",
                                                 "PROGRESS",
                                                 "LICENSE",
                                                 "USERNAME",
                                                 "USERCOMPANY",
                                                 "REBOOTCOMPUTER",
                                                 "RUNAPP",
                                                 "WIZARD",
                                                 "VERSION",
                                                 "TARGETDIR",
                                                 "STARTMENU",
                                                 "ADVERTISE",
                                                 "ALLUSERS",
                                                 "COMPLETE",
                                                 "MINIMUM",
                                                 "PERSONALIZED",
                                                 "MODIFY",
                                                 "REPAIR",
                                                 "REMOVE",
                                                 "DATADIR",
                                                 "PRODUCTCODE",
                                                 "REVISIONCODE",
                                                 "ROOTDIR",
                                                 "MAINTENANCE",
                                                 "NEWLINE",
                                                 "NEEDSUPGRADE",
                                                 "TITLE",
                                                 "COMPANY",
                                                 "TEMPDIR",
                                                 "SUPPORTDIR",
                                                 "MSIFILE",
                                                 "LANGUAGE",
                                                 "ABORTONERROR",
                                                 "ABORTEDONERROR",
                                                 "SAVEDATA"};
  return names;
}

namespace {

const char *const WizardLoopMessage = "Statements other than DISPLAY DIALOG not allowed inside WIZARD LOOP";

// Exact, case-sensitive comparison against each name in turn.
bool IsOneOf(const std::string &s, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (s == n)
      return true;
  return false;
}

// A block name becomes a file name of its own, so none of the characters that
// separate or pattern-match paths may appear in it.
bool LegalFileName(const std::string &name) {
  // An empty name has no characters, so it passes here.
  return name.find_first_of("\\/:*?\"<>|") == std::string::npos;
}

} // namespace

namespace {

// The pass itself; param(i, k) answers parameter k of statement i.
template <typename ParamFn>
TCompileResult CompilePass(const std::vector<std::string> &commands, const std::vector<std::string> &ids,
                           const std::vector<std::string> &flags, ParamFn &&param, TVariableContext &vars) {
  TCompileResult result;
  // Cleared on every compile, so variables declared by an earlier compile do not satisfy checks in
  // this one.
  vars.Store().Clear();
  // Only these two names also get a value ("FALSE"); the names from the list below are only
  // declared.
  vars.Declare("QRIX_TIMEOUT");
  vars.Store().Put("QRIX_TIMEOUT", "FALSE");
  vars.Declare("GPOPATH");
  vars.Store().Put("GPOPATH", "FALSE");
  for (const std::string &name : CompilePredefinedVariables())
    vars.Declare(name);

  // Statements beyond the shorter of the two lists are ignored. Flags may be shorter still, and a
  // statement without a flag counts as not commented.
  const size_t n = std::min({commands.size(), ids.size()});
  // Only the flag "C" marks a commented statement; such statements are skipped by every check.
  auto commented = [&](size_t i) { return i < flags.size() && flags[i] == "C"; };
  // Keeps the Actions filled in so far and returns a copy of the result with the failing index and
  // message set.
  auto fail = [&](long index, std::string message) {
    result.Index = index;
    result.Message = std::move(message);
    return result;
  };

  // Block structure.
  long opened = 0, closed = 0, depth = 0;
  // If and Wizard Loop open a block, End closes one, and Else If opens nothing. A Label is
  // rejected whenever depth is not zero, which includes a negative depth after a stray End.
  for (size_t i = 0; i < n; ++i) {
    if (commented(i))
      continue;
    const std::string &c = commands[i];
    if (c == "If" || c == "Wizard Loop") {
      ++opened;
      ++depth;
    } else if (c == "End") {
      ++closed;
      --depth;
    } else if (c == "Label" && depth != 0) {
      return fail(long(i), "LABEL statements cannot be nested inside loops/conditionals");
    }
  }
  // Only the totals are compared. For example, 2 openings and 3 Ends give "Too many END
  // statements". No single statement is to blame, so a fixed index is reported instead.
  if (opened != closed)
    return fail(UnbalancedBlocksIndex,
                opened > closed ? "Insufficient END statements" : "Too many END statements");

  // Labels.
  std::unordered_set<std::string> labels;
  // Collected before the per-statement checks so that a GoTo Label may jump to a label defined
  // later. Uniqueness ignores case: "Start" and "START" clash.
  for (size_t i = 0; i < n; ++i) {
    if (commands[i] != "Label" || commented(i))
      continue;
    std::string name = param(i, 1);
    std::string upper = UpperCase(name);
    if (!labels.insert(upper).second)
      return fail(long(i), "LABEL re-defined: " + name);
    result.Labels.push_back(upper);
  }

  // Remembered variables.
  for (size_t i = 0; i < n; ++i) {
    if (commands[i] != "Set Variable" || commented(i))
      continue;
    std::string target = param(i, 1);
    size_t marker = target.find("$QRIX$QRIX$");
    if (marker != std::string::npos && target.substr(marker + 11) == "TRUE")
      vars.Declare(UpperCase(target.substr(0, marker)));
  }

  // Strips dollar signs before looking up the name, unlike the direct Store().Exists calls below.
  auto existing = [&](const std::string &text) { return vars.Store().Exists(VariableName(text)); };
  // Declares the variable that parameter k of statement i names; false when
  // the parameter is empty.
  auto declareRequired = [&](size_t i, long k) {
    const std::string name = param(i, k);
    vars.Declare(name);
    return !name.empty();
  };

  // Per-statement checks.
  result.Actions.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Every statement starts as "SKIP", and commented statements keep it. Commands that change
    // files, folders or system settings are switched to "FALSE" below.
    result.Actions.push_back("SKIP");
    if (commented(i))
      continue;
    const std::string &c = commands[i];
    const long at = long(i);
    // The most frequent commands come first: the chain compares names one by one.
    if (c == "Set Variable") {
      std::string target = param(i, 1);
      size_t marker = target.find("$QRIX$QRIX$");
      // Declares the name before any marker, as written, without the upper-casing done in the
      // remembered-variable pass.
      vars.Declare(marker == std::string::npos ? target : target.substr(0, marker));
    } else if (c == "If" || c == "Else If") {
      std::string p1 = param(i, 1);
      if (p1.empty())
        return fail(at, "Variable required");
      // When parameter 2 is "5", neither variable is checked. Otherwise parameter 3 is checked
      // first, and an empty parameter 3 passes.
      if (param(i, 2) != "5") {
        std::string p3 = param(i, 3);
        std::string p3name = StripDollars(p3);
        const bool p3bad = !p3name.empty() && !vars.Store().Exists(p3name);
        if (p3bad)
          return fail(at, "Variable not defined: " + p3);
        if (!existing(p1))
          return fail(at, "Variable not defined: " + p1);
      }
    } else if (c == "Mathematics") {
      vars.Declare(param(i, 4));
    } else if (c == "Web Media Block") {
      std::string name = param(i, 1);
      if (!LegalFileName(name))
        return fail(at, "Web Media Block name must be a legal file name");
      // An empty name skips the URL check as well as the file-name check.
      if (!name.empty() && param(i, 2).empty())
        return fail(at, "Web Media Block must have at least one download URL");
    } else if (IsOneOf(c, {"Get Folder Location", "Get INI File Settings", "Check File Version",
                           "Get System Settings", "Get OS or SP Level", "Read Registry", "Check Registry",
                           "Does File/Folder Exist", "Localization Variable", "Get Temporary File",
                           "Get IIS Site Index", "Get IIS Site List"})) {
      vars.Declare(param(i, 1));
    } else if (c == "Is MSI Setup Installed") {
      if (!declareRequired(i, 2))
        return fail(at, "Variable required");
    } else if (c == "Extract 7Zip Archive") {
      vars.Declare(param(i, 3));
    } else if (IsOneOf(c,
                       {"Run Light Mode Setup", "Get IIS Property", "Get File Version", "Get Environment"})) {
      vars.Declare(param(i, 2));
    } else if (c == "Read from Text File") {
      vars.Declare(param(i, 2));
      vars.Declare(param(i, 3));
    } else if (c == "Parse String") {
      vars.Declare(param(i, 3));
      vars.Declare(param(i, 4));
    } else if (c == "Delete Files") {
      // Fails only when parameters 3 and 4 are both not true.
      if (!IsTrue(param(i, 3)) && !IsTrue(param(i, 4)))
        return fail(at, "At least one delete mode must be selected");
      result.Actions.back() = "FALSE";
    } else if (IsOneOf(c, {"Copy/Move Local Files", "Create Folder", "Create Shortcut", "Advertised Shortcut",
                           "Edit INI File", "Install Assembly", "Set Environment", "Install Service",
                           "Install ODBC Driver", "Create ODBC DSN", "Control Service", "Write Registry",
                           "Create File Type", "Advertised File Type"})) {
      result.Actions.back() = "FALSE";
    } else if (c == "Install Files") {
      if (param(i, 3).empty())
        return fail(at, "A target folder must be specified for files that are being installed.\rThe value "
                        "$TARGETDIR$ represents the destination folder chosen by the user.");
      result.Actions.back() = "FALSE";
    } else if (IsOneOf(c, {"Convert Path", "Convert Case", "Extract Path", "Replace String"})) {
      std::string p1 = param(i, 1);
      // The name must exist exactly as written; no dollar signs are stripped here.
      if (!vars.Store().Exists(p1))
        return fail(at, "Variable not defined: " + p1);
    } else if (c == "Evaluate Expression") {
      // The result variable is declared before evaluation, so it counts as declared even for the
      // rest of this statement's checks. Every "$" becomes a double quote, and an "ERROR" result
      // rejects the expression.
      vars.Declare(param(i, 2));
      std::string expr = param(i, 1);
      std::replace(expr.begin(), expr.end(), '$', '"');
      if (EvaluateExpression(expr) == "ERROR")
        return fail(at,
                    "Syntax error in expression. Please review the help topic \"Evaluate Expression\" for "
                    "the correct syntax.");
    } else if (c == "Run Program") {
      vars.Declare(param(i, 4));
    } else if (c == "Run Program As") {
      vars.Declare(param(i, 8));
    } else if (c == "GoTo Label") {
      std::string name = param(i, 1);
      // Compared in upper case against the labels collected earlier.
      if (!labels.count(UpperCase(name)))
        return fail(at, "LABEL undefined: " + name);
    } else if (c == "Find All Files") {
      if (!declareRequired(i, 4))
        return fail(at, "Variable required");
    } else if (c == "Check Disk Space") {
      if (!declareRequired(i, 1))
        return fail(at, "Variable required");
    } else if (c == "MessageBox") {
      vars.Declare(param(i, 5));
    } else if (c == "Check Service" || c == "Register Library") {
      vars.Declare(param(i, 3));
    } else if (IsOneOf(c, {"Check Process", "Apply Changes", "Get Component State", "Get Component Space"})) {
      vars.Declare(param(i, 2));
    } else if (c == "Apply Patch" || c == "IIS Anonymous User") {
      vars.Declare(param(i, 1));
    } else if (c == "Display Dialog") {
      if (param(i, 1).empty())
        return fail(at, "Dialog name not specified");
      vars.Declare(param(i, 2));
      std::string p4 = param(i, 4);
      // Parameter 4 is optional, but when it is given it must name a variable that already exists.
      if (!p4.empty() && !existing(p4))
        return fail(at, "Variable not defined: " + p4);
    }
  }

  // Wizard loops hold only dialogs.
  bool inLoop = false;
  // Only Display Dialog, Comment and Ignore may follow a Wizard Loop. A nested If would already
  // fail here, so the first End reached is always the loop's own End.
  for (size_t i = 0; i < n; ++i) {
    if (commented(i))
      continue;
    const std::string &c = commands[i];
    if (!inLoop) {
      inLoop = c == "Wizard Loop";
      continue;
    }
    if (c == "End") {
      inLoop = false;
      continue;
    }
    if (!IsOneOf(c, {"Display Dialog", "Comment", "Ignore"}))
      return fail(long(i), WizardLoopMessage);
  }
  return result;
}

} // namespace

TCompileResult Compile(const std::vector<std::string> &commands, const std::vector<std::string> &ids,
                       const std::vector<std::string> &flags, const TParameterTables &tables,
                       TVariableContext &vars) {
  // Parameters come from the tables, keyed by statement id. ids[i] is in range because the pass
  // only visits i below the size of ids.
  auto param = [&](size_t i, long k) { return GetParameter(tables, ids[i], k); };
  return CompilePass(commands, ids, flags, param, vars);
}

TCompileResult Compile(const TScriptLists &script, TVariableContext &vars) {
  // Parameters come from the script's own lists, indexed by statement position.
  auto param = [&](size_t i, long k) { return script.Parameter(i, k); };
  return CompilePass(script.Commands, script.Ids, script.Flags, param, vars);
}

} // namespace setuphost
