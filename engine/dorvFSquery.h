// The read-only queries of a mounted system: the listing, the extraction of the files that
// match a mask, and the test. Each reads the system through a TMountedView only, reports
// through it, and changes no file of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv {

class TMountedView;

// One entry of a listing; the names stay valid while the system is mounted.
struct TListedEntry {
  size_t Slot = 0;          // archive slot of the index
  int32_t Index = 0;        // position in the archive's directory
  std::string_view Archive; // the archive's name as dorv.fat gives it
  std::string_view Name;    // the entry's name
  int32_t Stored = 0;       // size of the stored data
  uint32_t Unpacked = 0;    // as a rebuild records it
  bool Packed = false;      // as a rebuild records it
  bool Readable = true;     // false when the entry's data lie outside the archive
};

// What a listing went through: the open archives and all their entries, matching or not.
struct TListTotals {
  int Archives = 0;
  int64_t Entries = 0;
};

// What a test found besides the problems it reported as WARNINGs.
struct TTestSummary {
  int Archives = 0;
  int64_t Entries = 0;
  int64_t Bytes = 0;    // archive bytes as read (unpacked copies of packed archives)
  int64_t Problems = 0;
  int64_t Repairable = 0;  // problems of dorv.fat and the header files alone, which -fix repairs
  // Each kind of problem is printed for its first kShownPerKind occurrences, then counted.
  static constexpr int64_t kShownPerKind = 20;
  std::unordered_map<std::string, int64_t> Kinds;  // problems found of each kind
  std::vector<std::string> KindOrder;              // the kinds as first found
};

// Calls `row` for the entries of every index archive whose name matches `mask`
// (MaskMatches), slot order, then directory order; none are kept.
TListTotals ListFiles(const TMountedView& fs, const std::string& mask,
                      const std::function<void(const TListedEntry&)>& row);

// Writes every entry whose name matches `mask` decompressed into `out_dir`, as folders and a
// file that follow its name, each file whole through a temporary. Of equal names the entry the
// index points at wins, else the first in slot order. Unsafe names and damaged compressed data
// are skipped with a WARNING; nothing matching is FATAL. `make_out` is called once something
// matches, before the first file is written, to make `out_dir` where it is missing; false from
// it ends the extraction (-1). Returns the number of files written.
int64_t ExtractFiles(const TMountedView& fs, const std::string& mask, const std::string& out_dir,
                     const std::function<bool()>& make_out);

// Checks the mounted system in folder `dir`, reading each archive once in offset order; every
// problem is a WARNING. A folder without dorv.fat is one problem.
TTestSummary TestSystem(const TMountedView& fs, const std::string& dir);

}  // namespace dorv
