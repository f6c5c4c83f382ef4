// The script reader: reads a whole script in its constructor, substitutes variables, runs
// immediate copies, and leaves the tasks, the file-system folder, the archive mounts and its
// diagnostics for the driver and the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/DFSrecords.h"

namespace dorv {

// Items of `text` split at any of `separators`, with the quote rules of scripts: an item also
// ends at CR or LF; empty items are dropped; a '"' or '\'' opens a stretch in which separators
// do not split (closed by the quote that last opened or switched it; the other kind switches);
// quote characters stay in the item.
std::vector<std::string> SplitItems(std::string_view text, std::string_view separators);

class scnparser {
 public:
  // Opens, reads and parses the whole script `script_file`. Diagnostics go to Errors; a
  // malformed line throws TDorvError naming the script and the line.
  explicit scnparser(const std::string& script_file);

  void AddError(uint8_t severity, const std::string& msg);
  std::string EvalValue(const std::string& value_text);
  void ParseLine(std::string line);
  bool IsDuplicate(const std::string& name, uint8_t action) const;

  TTaskArray Tasks;
  TVariableArray Variables;
  std::string FSDir;
  TBigMountArray BigMounts;
  TErrorArray Errors;
  int32_t LineNo = 0;

 private:
  std::string script_file_;
};

}  // namespace dorv
