// Builds the widgets of every definition the reader accepts, then reads and
// writes the properties of each control: whatever a readable definition
// holds, building and binding must not fail.
#include "Vcl/FormReader.h"
#include "Vcl/Forms.h"

#include <QApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QApplication &App() {
  static QApplication *app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "fuzz_vcl_build";
    static char *argv[] = {name, nullptr};
    auto *created = new QApplication(argc, argv);
    // Ended before the process so that the font and platform state goes with it.
    std::atexit([] { delete QApplication::instance(); });
    return created;
  }();
  return *app;
}

} // namespace

// Fontconfig keeps its font caches until the process ends; Qt never frees
// them, so the leak check at exit is told about them.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  App();
  std::string_view input(reinterpret_cast<const char *>(data), size);
  vcl::Component tree;
  try {
    tree = vcl::ReadForm(input, "fuzz.dfm");
  } catch (const vcl::FormError &) {
    return 0;
  }
  std::unique_ptr<vcl::Form> form = vcl::Form::Build(std::move(tree));
  if (!form->Window())
    std::abort();
  for (const auto &c : form->Controls()) {
    for (const char *p : {"Caption", "Text", "Items", "ItemIndex", "Checked", "Enabled", "Visible", "Path"})
      (void)c->Get(p);
    c->Set("Items", "a\r\nb");
    c->Set("ItemIndex", "1");
    c->Set("Checked", "True");
    c->Set("Caption", "x");
    c->Set("Visible", "False");
  }
  return 0;
}
