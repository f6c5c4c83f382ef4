// The script reader: reads a whole script in its constructor, substitutes variables, runs
// immediate copies, and leaves the tasks, the file-system folder, the archive mounts and its
// diagnostics for the driver and the engine.
//
// A script is 8-bit text. A line ends at LF; CR bytes are dropped; a byte 26 (Ctrl-Z) at the
// start of a line ends the script. A UTF-8 byte-order mark at the start is skipped; a script in
// UTF-16 gives one FATAL diagnostic and is not read. Lines are numbered from 0, in diagnostics and errors alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "script/DFSrecords.h"

namespace dorv {

// Items of `text` split at any of `separators`, with the quote rules of scripts: an item also
// ends at CR or LF; empty items are dropped; a '"' or '\'' opens a stretch in which separators
// do not split (closed by the quote that last opened or switched it; the other kind switches);
// quote characters stay in the item. Each item starts outside a stretch; a stretch left open
// runs to the end of the text (or to the next CR or LF).
std::vector<std::string> SplitItems(std::string_view text, std::string_view separators);

// A "-cp" line that a dry run reads but does not carry out.
struct TPlannedCopy {
  std::string Dest;
  std::string Source;
  bool Compress = false;  // "|c": the copy is compressed; else a compressed source is unpacked
};

// A line that the reader passes over although it is no comment, with a hint where the line
// looks like a command written slightly wrong.
struct TIgnoredLine {
  int32_t LineNo = 0;
  std::string Text;
  std::string Hint;
};

class scnparser {
 public:
  // Called with the folder of each "mountfs" and "mountbig" line as soon as the line is read,
  // before the lines after it run ("" for an archive named without a folder). False stops the
  // reading there: Stopped is then true, and the script must not be carried out.
  using TFolderHook = std::function<bool(const std::string& folder)>;
  // Called with the destination of each "-cp" line before it copies; a result other than ""
  // says what the file is to the script's file system ("the archive zdata_01.big"), and the
  // line then copies nothing, with a WARNING. The folder of the destination goes to the folder
  // hook first.
  using TDestinationHook =
      std::function<std::string(const std::string& dest, const scnparser& reader)>;

  // Opens, reads and parses the whole script `script_file`. A script that cannot be read gives
  // one FATAL diagnostic. Diagnostics go to Errors; a malformed line throws TDorvError whose
  // text names the script and the line ("Error in script '<name>', line <n>: <why>"); what the
  // lines before it did ("-cp" copies) stays done.
  // A dry run reads the script the same way and applies the same rules to a "-cp" line (its
  // source, its destination, the size a compressed copy can have), but takes no folder and
  // copies nothing: each copy is kept in PlannedCopies, with a NOTE saying what it would copy,
  // and a later line that names its destination finds it as if it were there. It also keeps
  // the lines it ignores in Ignored.
  explicit scnparser(const std::string& script_file, bool dry_run = false,
                     TFolderHook on_folder = nullptr, TDestinationHook destination_role = nullptr);

  // Parses `text` as the bytes of a script named `script_name`, exactly as the constructor
  // parses a file's bytes ("-cp" lines copy files as usual).
  static scnparser FromText(const std::string& script_name, std::string_view text);

  // Appends a diagnostic "Parsing script: Line <LineNo>: <msg>".
  void AddError(uint8_t severity, const std::string& msg);
  // The value of a "set" line's value text: "string{...}", "registry{root:key:value name}"
  // (keywords in any letter case), else empty. Throws TDorvError for a form without the text
  // it needs and for a registry value that is not a string.
  std::string EvalValue(const std::string& value_text);
  // Parses and executes one line. Throws TDorvError naming the script and LineNo for a
  // malformed line, and for a failure of an immediate copy.
  void ParseLine(std::string line);
  // True when a task with this name and action is already accepted (never for actExtract).
  bool IsDuplicate(const std::string& name, uint8_t action) const;

  // A dry run's view of the disk files after its copies: the last planned copy whose
  // destination is `path` (null when none); the bytes and the size of `path` as the planned
  // copies would leave them (the file itself where no copy names it); the file whose bytes a
  // planned copy at `path` would take, through copies of copies.
  const TPlannedCopy* PlannedCopyAt(const std::string& path) const;
  std::vector<uint8_t> PlannedContent(const std::string& path) const;
  int64_t PlannedSize(const std::string& path) const;
  std::string PlannedOrigin(std::string path) const;

  TTaskArray Tasks;
  TVariableArray Variables;
  std::string FSDir;
  TBigMountArray BigMounts;
  TErrorArray Errors;
  int32_t LineNo = 0;
  bool DryRun = false;
  bool Stopped = false;
  std::vector<TPlannedCopy> PlannedCopies;
  // Task and "-cp" lines read, and those of them that the reader refused with a WARNING.
  int32_t ActionLines = 0;
  int32_t SkippedActions = 0;
  std::vector<TIgnoredLine> Ignored;

 private:
  scnparser() = default;
  void ParseText(std::string_view text);
  void ExecuteLine(std::string line);
  std::string Substitute(std::string line);
  void IndexNames();
  size_t FirstNameIn(const std::string& line, size_t first) const;
  void TaskCommand(uint8_t action, const std::string& args);
  void MountFsCommand(const std::string& args);
  void MountBigCommand(const std::string& args);
  void CopyCommand(const std::string& args);
  // FileExists, or in a dry run the destination of a copy read before.
  bool DiskFileExists(const std::string& path) const;
  std::vector<uint8_t> PlannedContent(const std::string& path, size_t depth) const;
  void NoteIgnored(const std::string& line, const std::string& command, bool has_space);

  // Tells the hook about a folder the script names; false when it stops the reading.
  void ReachFolder(const std::string& folder);

  std::string script_file_;
  TFolderHook on_folder_;
  TDestinationHook destination_role_;
  // The names of the accepted tasks of each action that can be a duplicate (replace, add,
  // add-or-replace), so that the duplicate check does not scan the tasks.
  std::unordered_set<std::string> task_keys_[3];
  // Bytes that variable substitution may still produce in this script; a script that would
  // make more (names whose values hold other names, growing without end) is refused.
  uint64_t substitution_budget_ = 0;
  uint64_t substitution_allowance_ = 0;  // the budget at the start

  // Finds the variables that a line holds without trying every name: each name is kept under
  // a hash of its bytes, looked up for every stretch of the line as long as some name.
  struct TNameLength {
    size_t Length;
    uint64_t Power;    // the hash base to the power Length - 1
    size_t LastIndex;  // the latest variable whose name has this length
  };
  size_t indexed_ = 0;  // Variables[0, indexed_) are in the index
  std::vector<TNameLength> name_lengths_;  // ascending
  std::unordered_map<uint64_t, std::vector<size_t>> names_by_hash_;
  std::vector<uint64_t> hash_filter_;  // one bit per top 22 bits of a name's hash key
};

}  // namespace dorv
