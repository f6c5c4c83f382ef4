// What every end-to-end scenario shares: the banner every run starts with, and helpers to
// compare the log and folder contents.
#pragma once

#include <string>

#include "common/platform.h"
#include "common/strutil.h"
#include "common/test_util.h"

namespace dorv {

inline const std::string kBanner =
    "dorvFS 1.0.0 - maintains the packed file system of dorv.fat and zdata_xx.big\n"
    "Copyright (c) 2026 the dorvFS authors\n"
    "Extracts, replaces and adds files, and rebuilds dorv.fat and the zdata_xx.bh files\n"
    "Documentation: README.md (commands, scripts, messages and what to do about them)\n"
    "\n"
    "\n";

// The usage text, as printed without a script name and by the help.
inline const std::string kUsage =
    "\n"
    "Usage:\n"
    "dorvFS.exe <script file>                execute script\n"
    "dorvFS.exe -o <dorv FS dir> <path>      extract all the files into path\n"
    "dorvFS.exe -c <path> <new dorv FS dir>  compile all files in path into dorv FS\n"
    "dorvFS.exe -fix <dorv FS dir>           remake dorv.fat and zdata_xx.bh files\n"
    "\n"
    "Note:\n"
    "<dorv FS dir> is the directory where \n"
    "dorv.fat and zdata_xx.big files are located\n"
    "\n"
    "btw, <dorv FS> stands for <dorv file system>\n"
    "\n";

// `text` with LF line ends turned into the log's CR LF.
inline std::string Crlf(const std::string& text) { return ReplaceAll(text, "\n", "\r\n"); }

// Names of everything in `dir`, sorted, folders marked with a trailing '/'.
inline std::string Listing(const std::string& dir) {
  std::string out;
  for (const TDirEntry& e : ListDirectory(dir)) out += e.Name + (e.IsDir ? "/ " : " ");
  return out;
}

// Everything in `dir` and below, as names and bytes.
inline std::string Snapshot(const std::string& dir) {
  std::string out;
  for (const TDirEntry& e : ListDirectory(dir)) {
    const std::string path = dir / e.Name;
    out += e.Name + (e.IsDir ? "/{" + Snapshot(path) + "}" : "=" + ReadBytes(path)) + ";";
  }
  return out;
}

}  // namespace dorv
