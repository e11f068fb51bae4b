/*
 * Builds a setup folder. The engine program is cut to the end of its ELF image, dropping any
 * script already appended, and written out with the compiled script text appended. The archive
 * library is then copied beside it, and the optional .res zip and empty .msi and .msp files are
 * written. PackFolder zips a folder's regular files, in sorted path order, with paths relative to
 * that folder. Every failure is raised as AssembleError.
 */
#include "SetupAuthor/Assemble.h"

#include "Win32/ElfImage.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace setupauthor {

namespace {

std::string ReadAll(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw AssembleError("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is checked after writing, so a failed open or a failed write both raise.
void WriteAll(const fs::path &file, const std::string &data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out)
    throw AssembleError("cannot write " + file.string());
}

} // namespace

void PackFolder(const fs::path &folder, const fs::path &target) {
  std::vector<fs::path> files;
  // An empty folder path packs nothing, giving an archive without entries.
  if (!folder.empty()) {
    if (!fs::is_directory(folder))
      throw AssembleError("support folder " + folder.string() + " does not exist");
    for (const auto &entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file())
        files.push_back(entry.path());
  }
  // Sorting makes the entry order repeatable regardless of directory iteration order.
  std::sort(files.begin(), files.end());
  std::unique_ptr<archive, int (*)(archive *)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  if (archive_write_open_filename(a.get(), target.c_str()) != ARCHIVE_OK)
    throw AssembleError("cannot create " + target.string() + ": " + archive_error_string(a.get()));
  for (const fs::path &file : files) {
    const std::string data = ReadAll(file);
    std::unique_ptr<archive_entry, void (*)(archive_entry *)> e(archive_entry_new(), archive_entry_free);
    // Entry names are relative to the folder and use forward slashes on every platform.
    archive_entry_set_pathname(e.get(), fs::relative(file, folder).generic_string().c_str());
    archive_entry_set_size(e.get(), la_int64_t(data.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), data.data(), data.size()) != la_ssize_t(data.size()))
      throw AssembleError("cannot pack " + file.string() + ": " + archive_error_string(a.get()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    throw AssembleError("cannot finish " + target.string());
}

void AssembleSetup(const setuphost::TScriptLists &script, const TAssembleOptions &o) {
  const std::string text = setuphost::WriteScriptText(script);
  fs::create_directories(o.Out);
  const fs::path program = o.Out / o.Name;
  // The engine's own image only: a built setup used as the engine carries a
  // script of its own, which the new one replaces.
  std::string engine = ReadAll(o.Engine);
  const auto imageEnd =
      win32::ElfImageEnd(std::span(reinterpret_cast<const uint8_t *>(engine.data()), engine.size()));
  // No image end, or one beyond the file's size, means the file is not an engine program.
  if (!imageEnd || *imageEnd > engine.size())
    throw AssembleError(o.Engine.string() + " is no engine program");
  // Everything after the image, such as an old script, is dropped before the new text is appended.
  engine.resize(size_t(*imageEnd));
  WriteAll(program, engine + text);
  // Sets mode 0755, so the written program can be executed.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // The archive library is the one library of ours the engine loads from its
  // own folder.
  const fs::path engineDir = o.Engine.parent_path();
  for (const char *lib : {"vlm.lib"}) {
    std::error_code ec;
    // A missing library is skipped silently. ec is set only by a failed copy.
    if (fs::exists(engineDir / lib))
      fs::copy_file(engineDir / lib, o.Out / lib, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw AssembleError("cannot copy " + std::string(lib) + ": " + ec.message());
  }
  if (o.WithRes)
    PackFolder(o.Support, o.Out / (o.Name + ".res"));
  // The .msi and .msp files are written empty.
  if (o.WithMsi)
    WriteAll(o.Out / (o.Name + ".msi"), "");
  if (o.WithMsp)
    WriteAll(o.Out / (o.Name + ".msp"), "");
}

} // namespace setupauthor
