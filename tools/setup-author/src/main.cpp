// setup-author: compiles a setup source and assembles a setup folder.
//
//   setup-author compile <source> [-o <script file>]
//   setup-author build <source> --engine <setuphost> --out <folder>
//                [--support <folder>] [--name <base>] [--no-msi] [--msp] [--no-res]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "SetupAuthor/Assemble.h"
#include "SetupAuthor/SourceCompiler.h"

namespace {

// Every malformed command line ends here, so exit code 2 always means bad usage, while read,
// compile and write failures exit with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: setup-author compile <source> [-o <script file>]\n"
               "       setup-author build <source> --engine <setuphost> --out <folder>\n"
               "                    [--support <folder>] [--name <base>] [--no-msi] [--msp] [--no-res]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return Usage();
  // The mode is checked only after the source has been read and compiled, so an unknown mode still
  // reads and compiles the source before it falls through to Usage.
  const std::string mode = argv[1];
  setupauthor::TSource source;
  source.FileName = argv[2];
  {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "setup-author: cannot read %s\n", argv[2]);
      return 1;
    }
    // The whole file is read in binary mode, so line endings reach the compiler unchanged.
    source.Text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string output;
  setupauthor::TAssembleOptions options;
  // Every option is accepted in both modes: build ignores -o, and compile ignores the assembly
  // options.
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // The lambda advances i past the value it consumes. A missing value throws, which the handler
    // below turns into exit code 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "-o")
        output = value();
      else if (a == "--engine")
        options.Engine = value();
      else if (a == "--out")
        options.Out = value();
      else if (a == "--support")
        options.Support = value();
      else if (a == "--name")
        options.Name = value();
      else if (a == "--no-msi")
        options.WithMsi = false;
      else if (a == "--msp")
        options.WithMsp = true;
      else if (a == "--no-res")
        options.WithRes = false;
      else
        return Usage();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "setup-author: %s\n", e.what());
      return 2;
    }
  }
  try {
    // Compile errors raised here, as well as assembly and write failures, reach the outer handler
    // and exit with 1.
    setuphost::TScriptLists script = setupauthor::CompileSource(source);
    if (mode == "compile") {
      const std::string text = setuphost::WriteScriptText(script);
      // With no -o, the script text goes to stdout byte for byte.
      if (output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
      } else {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << text;
        // The stream is checked after the write, so a file that cannot be opened and a failed
        // write both report "cannot write". An existing file is truncated.
        if (!out)
          throw std::runtime_error("cannot write " + output);
      }
      return 0;
    }
    if (mode == "build") {
      // A build needs both --engine and --out. --support and --name may stay empty.
      if (options.Engine.empty() || options.Out.empty())
        return Usage();
      setupauthor::AssembleSetup(script, options);
      std::printf("setup written to %s (%zu statements)\n", options.Out.c_str(), script.StatementCount());
      return 0;
    }
    return Usage();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "setup-author: %s\n", e.what());
    return 1;
  }
}
