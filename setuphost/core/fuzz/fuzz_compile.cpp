// Runs the compile pass over arbitrary statements: the input is split into
// lines; line pairs give a command name and its parameter block, so that the
// fuzzer reaches every check of the pass with short inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Setuphost/Compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace setuphost;
  std::vector<std::string> lines = SplitLines(std::string_view(reinterpret_cast<const char *>(data), size));
  std::vector<std::string> commands, ids, flags, params;
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::string id = "{ID-" + std::to_string(i) + "}";
    std::string command = lines[i];
    bool commented = !command.empty() && command[0] == '-';
    if (commented)
      command.erase(0, 1);
    commands.push_back(command);
    ids.push_back(id);
    flags.push_back(commented ? "C" : "");
    params.push_back(id);
    if (i + 1 < lines.size()) {
      std::string_view rest = lines[i + 1];
      size_t pos = 0;
      for (;;) {
        size_t bar = rest.find('|', pos);
        params.emplace_back(
            rest.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
        if (bar == std::string_view::npos)
          break;
        pos = bar + 1;
      }
    }
  }
  TParameterTable table(std::move(params));
  TParameterTables tables{&table};
  TVariableManager store;
  TVariableContext vars(store);
  TCompileResult r = Compile(commands, ids, flags, tables, vars);
  if (!r.Ok() && r.Index != UnbalancedBlocksIndex && (r.Index < 0 || size_t(r.Index) >= commands.size()))
    __builtin_trap();
  if (r.Ok() && r.Actions.size() != commands.size())
    __builtin_trap();
  return 0;
}
