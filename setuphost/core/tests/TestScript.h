// Builds compiled scripts for tests from readable setup source.
#pragma once

#include <string>

#include "SetupAuthor/SourceCompiler.h"
#include "Setuphost/ScriptText.h"

inline setuphost::TScriptLists ScriptFromSource(const std::string &text) {
  setupauthor::TSource src;
  src.Text = text;
  src.FileName = "test.vsrc";
  return setupauthor::CompileSource(src);
}
