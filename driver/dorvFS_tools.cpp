// The read-only run modes: help, version, list, extraction by name or mask, and test.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "driver/dorvFS.h"
#include "driver/dorvFS_tools.h"
#include "engine/dorvFSclass.h"
#include "engine/dorvFSundo.h"
#include "script/DFSscnparser.h"

#ifndef DORVFS_VERSION
// Used by VersionLine when the build defines no version, giving "dorvFS 0.0.0".
#define DORVFS_VERSION "0.0.0"
#endif

namespace dorv {
namespace {

// Column where the descriptions of the help's command lines begin, as in the usage text.
constexpr size_t kHelpColumn = 40;

// Pads the command with spaces up to kHelpColumn, or adds one space when it is already that long
// or longer. For example, "dorvFS.exe -t <dorv FS dir>" has 28 characters and gets 12 spaces. An
// empty command gets 40 spaces, which puts a continuation line under the description above it.
std::string HelpLine(const std::string& command, const std::string& what) {
  std::string line = command;
  line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
  return line + what;
}

// A mask as the user typed it: '\' separates folders as '/' does inside archives.
// A mask that ends in '/' matches everything below that folder.
std::string EntryMask(const std::string& typed) {
  const std::string mask = ReplaceChar(typed, '\\', '/');
  return !mask.empty() && mask.back() == '/' ? mask + "*" : mask;
}

}  // namespace

void RefuseOutputIn(const std::string& out_dir, const std::string& fs_dir) {
  // Any other output folder is accepted without further checks here.
  if (!LiesIn(out_dir, fs_dir)) return;
  throw TDorvError("Can't extract into " + out_dir + ": it lies in the file-system folder " +
                   fs_dir + ", which a read-only mode leaves as it is");
}

namespace {

// Right-aligns s in width columns. A longer string is returned whole, so a wide number pushes the
// columns that follow rather than being cut.
std::string Padded(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The singular is used only for exactly 1, so 0 gives "0 bytes".
std::string Bytes(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string TaskLine(const TPlannedTask& t, const std::string& original_disk_file) {
  // Indexed by task.Action. Any value above actExtract prints "?" instead of reading past the
  // array.
  static const char* const kWords[] = {"replace", "add", "add or replace", "extract"};
  const TTask& task = t.Task;
  std::string line = "  ";
  line += task.Action <= actExtract ? kWords[task.Action] : "?";
  line += " " + EscapeControls(task.FileName);
  // A negative InArchive leaves out the archive size.
  if (t.InArchive >= 0) line += " (" + Bytes(t.InArchive) + " in the archive)";
  // An extraction line ends at its destination; every other action names its source file and that
  // file's size.
  if (task.Action == actExtract) return line + " to " + task.DiskFile;
  line += " from " + task.DiskFile + " (" + Bytes(t.DiskSize);
  // original_disk_file is what the script named. A different DiskFile means a compressed copy took
  // its place.
  if (task.DiskFile != original_disk_file) line += ", compressed from " + original_disk_file;
  return line + ")";
}

// "<need> bytes needed, <free> free" and whether the free space is enough.
std::string SpaceLine(const std::string& where, int64_t need, int64_t free, bool& short_of) {
  // A negative free means the size could not be found; it never marks the run short of space.
  // short_of is only ever set, never cleared, so one shortfall across several calls stays
  // reported.
  std::string line = where + ": " + Bytes(need) + " needed at most, ";
  if (free < 0) return line + "free space unknown";
  line += Bytes(free) + " free";
  if (need > free) {
    short_of = true;
    line += " - NOT ENOUGH";
  }
  return line;
}

}  // namespace

std::string VersionLine() { return std::string("dorvFS ") + DORVFS_VERSION; }

// The HelpLine calls with an empty command continue the description of the line before them.
void ShowToolsUsage() {
  LogLine("Read-only modes (they change no file):");
  LogLine(HelpLine("dorvFS.exe -l <dorv FS dir> [mask]", "list the files, or those matching mask"));
  LogLine("dorvFS.exe -x <dorv FS dir> <mask> <path>");
  LogLine(HelpLine("", "extract the matching files unpacked into path"));
  LogLine(HelpLine("dorvFS.exe -t <dorv FS dir>", "test the file system"));
  LogLine(HelpLine("dorvFS.exe -n <script file>", "show what the script would do"));
  LogLine(HelpLine("dorvFS.exe -h, --help, /?", "show this text"));
  LogLine(HelpLine("dorvFS.exe --version", "show the name and version"));
  LogLine("");
  LogLine("Putting edited files back:");
  LogLine(HelpLine("dorvFS.exe -u <dorv FS dir> <path>", "put the changed and new files below"));
  LogLine(HelpLine("", "path back, as -x wrote them"));
  LogLine(HelpLine("dorvFS.exe -n -u <dorv FS dir> <path>", "show what -u would do"));
  LogLine(HelpLine("dorvFS.exe -undo <dorv FS dir>", "take back the last run that changed"));
  LogLine(HelpLine("", "the file system; again for the one before"));
  LogLine("");
  LogLine("<mask> is a file name inside the file system such as data/ball.o, in which");
  LogLine("* stands for any run of characters and ? for one; letters match in any case;");
  LogLine("a mask ending in / such as data/ matches every file below that folder");
  LogLine("");
}

void NoteRestorePoints(const std::string& fs_dir) {
  const TRestoreSummary points = SummarizeRestorePoints(fs_dir);
  // Nothing is printed when there are no restore points.
  if (points.Count == 0) return;
  LogLine(std::to_string(points.Count) +
          (points.Count == 1 ? " restore point in " : " restore points in ") +
          JoinPath(fs_dir, kUndoRoot) + (points.Count == 1 ? " takes " : " take ") +
          std::to_string(points.Bytes) +
          " bytes; -undo takes back the last run");
}

// Checks the folder, holds it to read, mounts it read-only, and then streams the matching entries
// through the callback. Totals and the restore-point note come only when both report steps pass.
int ListMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask_arg) {
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolderToRead(locks, fs_dir);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  // An empty mask argument lists every entry.
  const std::string mask = mask_arg.empty() ? "*" : EntryMask(mask_arg);
  int64_t stored = 0, unpacked = 0;
  std::string line;
  // Lines go out in blocks: a listing of many entries is written with few calls.
  constexpr size_t kBlock = 512;
  std::vector<std::string> block;
  block.reserve(kBlock);
  int64_t listed = 0;
  const TListTotals totals = fs.ListEntries(mask, [&](const TListedEntry& row) {
    ++listed;
    line = EscapeControls(row.Archive);
    line += ' ' + Padded(std::to_string(row.Index), 6);
    line += ' ' + Padded(std::to_string(row.Stored), 10);
    // An unreadable entry still shows its stored size, but "?" for its unpacked size and its
    // packed flag.
    line += ' ' + Padded(row.Readable ? std::to_string(row.Unpacked) : "?", 10);
    line += row.Readable ? (row.Packed ? " c " : " - ") : " ? ";
    line += row.Name;
    block.push_back(line);
    if (block.size() == kBlock) {
      LogLines(block);
      block.clear();
    }
    stored += row.Stored;
    unpacked += row.Unpacked;
  });
  // Writes the last, partly filled block.
  if (!block.empty()) LogLines(block);
  if (!ReportStep(fs)) return 1;
  // totals.Entries counts every entry, while listed counts only the matches.
  const int64_t all = totals.Entries;
  const int archives = totals.Archives;
  std::string total = std::to_string(listed);
  if (mask != "*") total += " of " + std::to_string(all);
  total += all == 1 && mask == "*" ? " file" : " files";
  if (mask != "*") total += (listed == 1 ? " matches " : " match ") + EscapeControls(mask);
  total += " in " + std::to_string(archives) + (archives == 1 ? " archive" : " archives");
  total += ", " + std::to_string(stored) + " bytes stored, " + std::to_string(unpacked) +
           " bytes unpacked";
  LogLine(total);
  NoteRestorePoints(fs_dir);
  return 0;
}

int ExtractMatchingMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask,
                        const std::string& out_dir) {
  // Both arguments are required; the check happens before the folder is even looked at.
  if (mask.empty() || out_dir.empty()) {
    LogLine("Please specify a file name or mask and a folder to extract into!");
    return 1;
  }
  if (!DirectoryTest(fs_dir)) return 1;
  // Refused before any lock or mount, so the run throws without having opened anything.
  RefuseOutputIn(out_dir, fs_dir);
  HoldFolderToRead(locks, fs_dir);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  // The folder is made once something matches: a mask that matches nothing leaves no trace.
  const int64_t written = fs.ExtractMatching(EntryMask(mask), out_dir, [&] {
    if (DirectoryExists(out_dir) || MakeDir(out_dir)) return true;
    LogLine("Can't create " + out_dir);
    return false;
  });
  // A negative count means the extraction failed.
  if (written < 0) return 1;
  if (!ReportStep(fs)) return 1;
  LogLine(std::to_string(written) + (written == 1 ? " file" : " files") + " extracted into " +
          out_dir);
  // Matching entries that were all skipped: the run did not do what was asked.
  return written > 0 ? 0 : 1;
}

// Mounts the folder read-only and tests it. Any problem found gives exit code 1, along with a -fix
// hint when some of the problems are repairable.
int TestMode(TFolderLocks& locks, const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolderToRead(locks, fs_dir);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
    if (!ReportStep(fs)) return 1;
  const TTestSummary sum = fs.TestFileSystem(fs_dir);
  if (!ReportStep(fs)) return 1;
  if (Interrupted()) return 0;  // a test cut short judges nothing; the run reports the stop
  std::string line = "Tested " + fs_dir + ": " + std::to_string(sum.Archives) +
                     (sum.Archives == 1 ? " archive, " : " archives, ") +
                     std::to_string(sum.Entries) + (sum.Entries == 1 ? " file, " : " files, ") +
                     std::to_string(sum.Bytes) + " bytes: ";
  if (sum.Problems == 0) {
    LogLine(line + "no problems found");
    NoteRestorePoints(fs_dir);
    return 0;
  }
  LogLine(line + std::to_string(sum.Problems) +
          (sum.Problems == 1 ? " problem found" : " problems found"));
  const std::string fix = "dorvFS.exe -fix " + fs_dir;
  // Problems is above 0 here. For example, 5 problems with 5 repairable gives the first hint, 5
  // with 2 repairable gives "2 of them ...", and 0 repairable gives no hint.
  if (sum.Repairable == sum.Problems) {
    LogLine("Only dorv.fat and the header files are out of date: " + fix +
            " rebuilds them from the archives");
  } else if (sum.Repairable > 0) {
    LogLine(std::to_string(sum.Repairable) + " of them in dorv.fat and the header files: " + fix +
            " rebuilds those from the archives; it does not repair the others");
  }
  NoteRestorePoints(fs_dir);
  return 1;
}

}  // namespace dorv

namespace dorv {

// Reads the script, rewrites the copied mounts, holds the folders that exist, mounts in plan mode,
// loads the tasks and prints the plan. Each report step ends the run with 1 at a FATAL entry.
int DryRunMode(TFolderLocks& locks, const std::string& script) {
  if (script.empty()) {
    LogLine("Please specify a script file!");
    return 1;
  }
  // Read with the run's own rules; only the folders are not taken and nothing is copied.
  scnparser parser(script, true, nullptr, CopyDestinationRoles());
  // The script's diagnostics are printed before anything is mounted; a FATAL one ends the dry run.
  if (!PrintErrors(parser.Errors)) return 1;
  if (!parser.Ignored.empty()) {
    LogLine("Lines the script reader passes over:");
    for (const TIgnoredLine& l : parser.Ignored) {
      LogLine("  Line " + std::to_string(l.LineNo) + ": " + EscapeControls(l.Text) + " - " + l.Hint);
    }
  }
  // An interrupt after reading ends the dry run with 0 and no plan.
  if (Interrupted()) return 0;
  // An extra archive that a copy line would make is planned on the file it would copy.
  TBigMountArray mounts = parser.BigMounts;
  std::map<std::string, std::string> copied_mounts;  // file planned on -> the mount's path
  for (TBigMount& m : mounts) {
    // For example, if a copy line would make "b.big" from "a.big", the mount is planned on "a.big"
    // and copied_mounts maps "a.big" to "b.big". A path that no copy makes comes back as itself.
    const std::string origin = parser.PlannedOrigin(m.Path);
    if (origin == m.Path) continue;
    copied_mounts[origin] = m.Path;
    LogLine("NOTE   Dry run: " + m.Path + " would be a copy of " + origin +
            "; its plan is made on " + origin);
    m.Path = origin;
  }
  // Only folders that exist are held. A mount path with no folder part takes no extra lock.
  if (DirectoryExists(parser.FSDir)) HoldFolderToRead(locks, parser.FSDir);
  for (const TBigMount& m : mounts) {
    const std::string dir = ExtractFileDir(m.Path);
    if (!dir.empty() && DirectoryExists(dir)) HoldFolderToRead(locks, dir);
  }
  TDFS fs(parser.FSDir, TMountMode::kPlan);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  fs.MountBigs(mounts);
  if (!ReportStep(fs)) return 1;
  fs.PlanOnly(&parser);
  fs.LoadTasks(parser.Tasks);
  if (!ReportStep(fs)) return 1;
  return PrintPlan(fs, copied_mounts);
}

int PrintPlan(TDFS& fs, const std::map<std::string, std::string>& copied_mounts) {
  const std::vector<TPlannedArchive> plan = fs.DescribePlan();
  LogLine("");
  LogLine("Plan of the run (a dry run: nothing was copied or changed):");
  if (plan.empty()) LogLine("  no archive would be changed");
  // Rebuilds run one after another: the unpack folder holds one archive at a time, and beside
  // each archive's folder one new archive waits for the rename.
  int64_t work_need = 0;
  // For each archive folder, the largest new archive that would wait there for its rename.
  std::map<std::string, int64_t> beside;
  std::map<std::string, int64_t> copies;  // the compressed copies, all there at once, per folder
  for (const TPlannedArchive& a : plan) {
    std::string head = a.Name + ": ";
    auto copied = copied_mounts.find(a.Name);
    // PrintPlan shows an extra archive under the mount's own path, naming the file it copies.
    if (a.Extra && copied != copied_mounts.end()) {
      head = copied->second + " (a copy of " + a.Name + "): ";
    }
    if (a.Rebuild) {
      head += a.Exists ? "rebuilt" : "made anew";
      head += " (unpacked into ~~tmp: " + Bytes(a.UnpackBytes) + "; new archive about " +
              Bytes(a.NewArchiveBytes) + ")";
      // Since archives are unpacked one at a time, the working folder needs only the largest
      // unpack. For example, 300 and 500 bytes need 500.
      work_need = std::max(work_need, a.UnpackBytes);
      int64_t& need = beside[ExtractFileDir(a.Name)];
      need = std::max(need, a.NewArchiveBytes);
    } else {
      head += "worked in place";
    }
    LogLine(head);
    // The disk file a task named in the script, before a compressed copy took its place.
    for (const TPlannedTask& t : a.Tasks) {
      std::string original = t.Task.DiskFile;
      // A compressed copy's name ends in '~'. For example, "data/ball.o~" gives "data/ball.o", and
      // its DiskSize is added to copies["data"]. The size test keeps a bare "~" as it is.
      if (t.Task.Compress && original.size() > 1 && original.back() == '~') {
        original.pop_back();
        copies[ExtractFileDir(original)] += t.DiskSize;
      }
      LogLine(TaskLine(t, original));
    }
  }
  bool short_of = false;
  // The empty path stands for the working folder in both AbsolutePath and FreeSpace.
  LogLine(SpaceLine("Working folder (" + AbsolutePath("") + ")", work_need, FreeSpace(""),
                    short_of));
  for (const auto& [dir, need] : beside) {
    // A folder with an empty name is shown as ".".
    LogLine(SpaceLine("Beside the archives in " + (dir.empty() ? std::string(".") : dir), need,
                      FreeSpace(dir), short_of));
  }
  for (const auto& [dir, need] : copies) {
    LogLine(SpaceLine("Compressed copies in " + (dir.empty() ? std::string(".") : dir), need,
                      FreeSpace(dir), short_of));
  }
  // Set by any SpaceLine above whose need exceeds a known free space.
  if (short_of) {
    LogLine("The run would fail for want of space: free some, or work in another folder");
    return 1;
  }
  return 0;
}

}  // namespace dorv
