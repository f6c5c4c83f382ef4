// The read-only run modes: help, version, list, extraction by name or mask, and test.
#include <cstdio>
#include <string>

#include "common/interrupt.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "driver/dorvFS.h"
#include "driver/dorvFS_tools.h"
#include "engine/dorvFSclass.h"

#ifndef DORVFS_VERSION
#define DORVFS_VERSION "0.0.0"
#endif

namespace dorv {
namespace {

// Column where the descriptions of the help's command lines begin, as in the usage text.
constexpr size_t kHelpColumn = 40;

std::string HelpLine(const std::string& command, const std::string& what) {
  std::string line = command;
  line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
  return line + what;
}

// A mask as the user typed it: '\' separates folders as '/' does inside archives.
std::string EntryMask(const std::string& typed) { return ReplaceChar(typed, '\\', '/'); }

std::string Padded(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

std::string VersionLine() { return std::string("dorvFS ") + DORVFS_VERSION; }

void ShowToolsUsage() {
  LogLine("Read-only modes (they change no file):");
  LogLine(HelpLine("dorvFS.exe -l <dorv FS dir> [mask]", "list the files, or those matching mask"));
  LogLine("dorvFS.exe -x <dorv FS dir> <mask> <path>");
  LogLine(HelpLine("", "extract the matching files unpacked into path"));
  LogLine(HelpLine("dorvFS.exe -t <dorv FS dir>", "test the file system"));
  LogLine(HelpLine("dorvFS.exe -h, --help, /?", "show this text"));
  LogLine(HelpLine("dorvFS.exe --version", "show the name and version"));
  LogLine("");
  LogLine("<mask> is a file name inside the file system such as data/ball.o, in which");
  LogLine("* stands for any run of characters and ? for one; letters match in any case");
  LogLine("");
}

int ListMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask_arg) {
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolder(locks, fs_dir, true);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  const std::string mask = mask_arg.empty() ? "*" : EntryMask(mask_arg);
  const std::vector<TListedEntry> rows = fs.ListEntries(mask);
  if (!ReportStep(fs)) return 1;
  int64_t all = 0;
  int archives = 0;
  for (const auto& big : fs.Bigs) {
    if (!big) continue;
    ++archives;
    all += big->EntryCount;
  }
  int64_t stored = 0, unpacked = 0;
  std::string line;
  for (const TListedEntry& row : rows) {
    const TdorvBIG& big = *fs.Bigs[row.Slot];
    line = Printable(fs.FAT->ArchiveNames[row.Slot]);
    line += ' ' + Padded(std::to_string(row.Index), 6);
    line += ' ' + Padded(std::to_string(row.Stored), 10);
    line += ' ' + Padded(row.Readable ? std::to_string(row.Unpacked) : "?", 10);
    line += row.Readable ? (row.Packed ? " c " : " - ") : " ? ";
    line += Printable(big.Files[static_cast<size_t>(row.Index)].Name);
    LogLine(line);
    stored += row.Stored;
    unpacked += row.Unpacked;
  }
  std::string total = std::to_string(rows.size());
  if (mask != "*") total += " of " + std::to_string(all);
  total += all == 1 && mask == "*" ? " file" : " files";
  if (mask != "*") total += (rows.size() == 1 ? " matches " : " match ") + Printable(mask);
  total += " in " + std::to_string(archives) + (archives == 1 ? " archive" : " archives");
  total += ", " + std::to_string(stored) + " bytes stored, " + std::to_string(unpacked) +
           " bytes unpacked";
  LogLine(total);
  return 0;
}

int ExtractMatchingMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask,
                        const std::string& out_dir) {
  if (mask.empty() || out_dir.empty()) {
    LogLine("Please specify a file name or mask and a folder to extract into!");
    return 1;
  }
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolder(locks, fs_dir, true);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  if (!DirectoryExists(out_dir) && !MakeDir(out_dir)) {
    LogLine("Can't create " + out_dir);
    return 1;
  }
  const int64_t written = fs.ExtractMatching(EntryMask(mask), out_dir);
  if (!ReportStep(fs)) return 1;
  LogLine(std::to_string(written) + (written == 1 ? " file" : " files") + " extracted into " +
          out_dir);
  // Matching entries that were all skipped: the run did not do what was asked.
  return written > 0 ? 0 : 1;
}

int TestMode(TFolderLocks& locks, const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolder(locks, fs_dir, true);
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
    return 0;
  }
  LogLine(line + std::to_string(sum.Problems) +
          (sum.Problems == 1 ? " problem found" : " problems found"));
  const std::string fix = "dorvFS.exe -fix " + fs_dir;
  if (sum.Repairable == sum.Problems) {
    LogLine("Only dorv.fat and the header files are out of date: " + fix +
            " rebuilds them from the archives");
  } else if (sum.Repairable > 0) {
    LogLine(std::to_string(sum.Repairable) + " of them in dorv.fat and the header files: " + fix +
            " rebuilds those from the archives; it does not repair the others");
  }
  return 1;
}

}  // namespace dorv
