// Putting edited files back: each file names an entry by its path, letters in any case; it is
// compared with the entry's unpacked bytes, and only a file that differs becomes a task. Reads
// the system through a TMountedView; the tasks then take the road of a script's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/DFSrecords.h"

namespace dorv {

class TMountedView;

// The end of a file name that asks for the file to be stored compressed: "new.tex~c" puts back
// "new.tex", compressed, unless an entry is named "new.tex~c" itself.
inline constexpr char kCompressSuffix[] = "~c";

// A file to put back and the entry name its path gives.
struct TPutBackFile {
  std::string Path;
  std::string Name;  // parts of the path below the tree joined by '/'
};

// What a put-back comes to: the tasks (replacements and adds), and how many files are which.
struct TPutBack {
  TTaskArray Tasks;
  int64_t Replaced = 0;
  int64_t Added = 0;
  int64_t Unchanged = 0;
};

// For each file, the entry of its name that the index points at, found with the name as written,
// else in any letter case, else for a name with kCompressSuffix by the name without it: a file whose bytes are the entry's (unpacked, or as stored) is
// unchanged; one that differs replaces the entry by its stored name, compressed when the entry
// is stored compressed; a file that names no entry is added by its own name. A file that cannot
// be read is skipped with a WARNING, and so is a second file for the same entry. Stops at an
// interrupt.
TPutBack PlanPutBack(const TMountedView& fs, const std::vector<TPutBackFile>& files);

}  // namespace dorv
