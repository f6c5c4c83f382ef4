#include "driver/dorvFS.h"

#include <deque>
#include <exception>
#include <memory>

#include "common/console.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "driver/dorvFS_tools.h"
#include "engine/dorvFSclass.h"
#include "engine/dorvFSguard.h"
#include "script/DFSscnparser.h"

namespace dorv {
namespace {

const char kLogName[] = "dorvFS.log";
const char kInterrupted[] =
    "Interrupted: the run stopped at a safe point; the work done so far is kept and consistent";

TFile& LogStream() {
  static TFile log;
  return log;
}

// Closes the log when the run leaves RunDorvFS normally. A run that ends in an error leaves
// it open for ReportFailure, which writes the error as its last line and closes it.
struct TLogCloser {
  ~TLogCloser() {
    if (std::uncaught_exceptions() == 0) CloseLog();
  }
};

const char* const kSeverityWords[] = {"NOTE", "WARNING", "FATAL"};

std::string ErrorLine(const TError& e) {
  const char* word = e.Severity <= sevFatal ? kSeverityWords[e.Severity] : "FATAL";
  return std::string(word) + "   " + e.Msg;
}

TDorvError BusyError(const std::string& dir) {
  return TDorvError("Another dorvFS run is working in " + dir + "; try again when it has ended");
}

int ExtractAllMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& out_dir) {
  if (!DirectoryTest(fs_dir) || !DirectoryTest(out_dir)) return 1;
  // Its files would be written over the archives and the index they are read from.
  RefuseOutputIn(out_dir, fs_dir);
  HoldFolderToRead(locks, fs_dir);
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  fs.ExtractAll(out_dir);
  if (!ReportStep(fs)) return 1;
  fs.Free();
  return ReportStep(fs) ? 0 : 1;
}

int CompileMode(TFolderLocks& locks, const std::string& source_dir, const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir) || !DirectoryTest(source_dir)) return 1;
  // The index and archives written into the source would be packed up among its files.
  if (SameDirectory(source_dir, fs_dir)) {
    throw TDorvError("Cannot compile " + source_dir + " into " + fs_dir +
                     ": they are the same folder");
  }
  HoldFolder(locks, fs_dir, false);
  // The fresh index stays in memory until the finishing sequence writes it: a run that fails
  // leaves the folder's old index, or none.
  TDFS fs(fs_dir, TMountMode::kNewIndex);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  // A folder that is a file system itself is packed as plain files: its index and archives
  // become entries, which the game never reads as such.
  if (FileExists(JoinPath(source_dir, "dorv.fat"))) {
    LogLine("WARNING   " + source_dir + " is a dorv file system itself (it holds dorv.fat): its "
            "index and archives are packed as plain files; -x takes the files out of it");
  }
  TTaskArray tasks;
  int64_t listed = 0;
  for (const TDirEntry& e : ListDirectory(source_dir)) {
    ++listed;
    TTask task;  // a folder among them is refused by LoadTasks with a warning
    task.Action = actAdd;
    task.DiskFile = JoinPath(source_dir, e.Name);
    // An entry name is in the ANSI code page on Windows, as the game reads it.
    if (!PathEntryName(e.Name, task.FileName)) {
      LogLine("WARNING   Can't add " + task.DiskFile +
              " - its name has characters that names inside the archives can't hold");
      continue;
    }
    tasks.push_back(std::move(task));
  }
  fs.LoadTasks(tasks);
  if (!ReportStep(fs)) return 1;
  fs.WorkWithBigs();
  if (!FinishingSequence(fs)) return 1;
  NoteWhatWasNotDone(listed - fs.TasksDone(), listed, "files of " + source_dir, "added");
  return 0;
}

int FixMode(TFolderLocks& locks, const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolder(locks, fs_dir, false);
  TDFS fs(fs_dir, TMountMode::kRepair);
  TPendingReport pending(fs);
  return FinishingSequence(fs) ? 0 : 1;
}

int ScriptMode(TFolderLocks& locks, const std::string& script) {
  if (script.empty()) {
    ConsoleLine("Please specify a script file!");
    ShowUsage();
    return 1;
  }
  // The file system and the folders of the extra archives are each worked on by one run; each
  // is taken as soon as the script names it, before its later "-cp" lines run.
  std::string busy;
  auto hold = [&](const std::string& dir) {
    if (!dir.empty() && !DirectoryExists(dir)) return true;
    if (locks.emplace_back().TryLock(dir, false)) return true;
    busy = dir;
    return false;
  };
  scnparser parser(script, false, hold, CopyDestinationRoles());
  if (parser.Stopped) throw BusyError(busy);
  if (!PrintErrors(parser.Errors)) return 1;
  if (Interrupted()) return 0;  // the script was not read whole: none of it is carried out
  // A script whose tasks only extract reads the archives; it writes the index and header files.
  bool extracts_only = true;
  for (const TTask& task : parser.Tasks) extracts_only = extracts_only && task.Action == actExtract;
  TDFS fs(parser.FSDir, extracts_only ? TMountMode::kExtract : TMountMode::kWork);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  fs.MountBigs(parser.BigMounts);
  if (!ReportStep(fs)) return 1;
  fs.LoadTasks(parser.Tasks);
  if (!ReportStep(fs)) return 1;
  fs.WorkWithBigs();
  if (!FinishingSequence(fs)) return 1;
  // A run that did less than it read says so once at its end; its exit code stays 0.
  NoteWhatWasNotDone(parser.SkippedActions + static_cast<int64_t>(parser.Tasks.size()) -
                         fs.TasksDone(),
                     parser.ActionLines, "actions of " + script, "carried out");
  return 0;
}

}  // namespace

bool FinishingSequence(TDFS& fs) {
  if (!ReportStep(fs)) return false;
  fs.FormNewFat();
  if (!ReportStep(fs)) return false;
  fs.FormNewBH();
  if (!ReportStep(fs)) return false;
  fs.Free();
  return ReportStep(fs);
}

void NoteWhatWasNotDone(int64_t n, int64_t all, const std::string& what, const std::string& done) {
  if (n <= 0 || Interrupted()) return;
  std::string text = what;
  // "actions of job.dfs" or "files of src" for more than one; "action of", "file of" for one.
  if (all == 1) text.erase(text.find(' ') - 1, 1);
  LogLine("NOTE   " + std::to_string(n) + " of the " + std::to_string(all) + " " + text +
          (n == 1 ? " was" : " were") + " not " + done + "; the WARNING lines above say why");
}

TPendingReport::TPendingReport(TDFS& fs) : fs_(fs) {
  fs_.HandOnErrors([](TErrorArray& list) {
    PrintErrors(list);
    list.clear();
  });
}

TPendingReport::~TPendingReport() {
  if (std::uncaught_exceptions() == 0) return;
  for (const TError& e : fs_.Errors) LogLine(ErrorLine(e));
  fs_.ClearErrors();
  fs_.FreeAfterFailure();
  for (const TError& e : fs_.Errors) LogLine(ErrorLine(e));
  fs_.ClearErrors();
}

scnparser::TDestinationHook CopyDestinationRoles() {
  // The system's files are learnt from the reader's mountfs and mountbig lines as they come.
  struct TKnown {
    std::unique_ptr<TSystemFiles> System;
    std::string SystemDir;
    size_t Mounts = 0;
  };
  auto known = std::make_shared<TKnown>();
  return [known](const std::string& dest, const scnparser& reader) {
    TKnown& k = *known;
    if (!k.System || k.SystemDir != reader.FSDir) {
      k.System = std::make_unique<TSystemFiles>();
      k.SystemDir = reader.FSDir;
      k.Mounts = 0;
      if (!reader.FSDir.empty()) k.System->AddFolder(reader.FSDir);
    }
    while (k.Mounts < reader.BigMounts.size()) {
      k.System->AddArchive(reader.BigMounts[k.Mounts++].Path);
    }
    return k.System->RoleOf(dest);
  };
}

bool ReportStep(TDFS& fs) {
  bool go_on = PrintErrors(fs.Errors);
  fs.ClearErrors();
  return go_on;
}

void HoldFolder(TFolderLocks& locks, const std::string& dir, bool shared) {
  if (!locks.emplace_back().TryLock(dir, shared)) throw BusyError(dir);
}

void HoldFolderToRead(TFolderLocks& locks, const std::string& dir) {
  // A journal is restored before anything is read, and by one run only.
  HoldFolder(locks, dir, !HasJournal(dir));
}

bool DirectoryTest(const std::string& dir) {
  if (DirectoryExists(dir)) return true;
  LogLine("Can't find " + dir);
  return false;
}

void OpenLog() {
  if (!LogStream().TryOpen(kLogName, TOpenMode::kCreate)) {
    throw CreateError(kLogName, LastFailureCause());
  }
}

void CloseLog() { LogStream().Close(); }

void LogLine(const std::string& msg) {
  // Names and paths read from files may hold any byte: none may end or forge a line.
  std::string line = EscapeControls(msg);
  ConsoleLine(line);
  TFile& log = LogStream();
  if (!log.IsOpen()) return;
  line = AnsiText(line) + "\r\n";
  try {
    log.WriteBuffer(line.data(), line.size());
  } catch (const TDorvError&) {
    // A log that cannot take more lines does not stop the run; the console has the line.
  }
}

void LogLines(const std::vector<std::string>& lines) {
  ConsoleLines(lines);
  TFile& log = LogStream();
  if (!log.IsOpen()) return;
  std::string text;
  for (const std::string& line : lines) {
    text += AnsiText(EscapeControls(line));
    text += "\r\n";
  }
  try {
    log.WriteBuffer(text.data(), text.size());
  } catch (const TDorvError&) {
    // As in LogLine: the console has the lines.
  }
}

bool PrintErrors(const TErrorArray& list) {
  for (const TError& e : list) {
    LogLine(ErrorLine(e));
    if (e.Severity >= sevFatal) {
      CloseLog();
      return false;
    }
  }
  return true;
}

void ShowBanner() {
  LogLine("dorvFS 1.0.0 - maintains the packed file system of dorv.fat and zdata_xx.big");
  LogLine("Copyright (c) 2026 the dorvFS authors");
  LogLine("Extracts, replaces and adds files, and rebuilds dorv.fat and the zdata_xx.bh files");
  LogLine("Documentation: README.md (commands, scripts, messages and what to do about them)");
  LogLine("");
  LogLine("");
}

void ShowUsage() {
  static const char* const kLines[] = {
      "",
      "Usage:",
      "dorvFS.exe <script file>                execute script",
      "dorvFS.exe -o <dorv FS dir> <path>      extract all the files into path",
      "dorvFS.exe -c <path> <new dorv FS dir>  compile all files in path into dorv FS",
      "dorvFS.exe -fix <dorv FS dir>           remake dorv.fat and zdata_xx.bh files",
      "",
      "Note:",
      "<dorv FS dir> is the directory where ",
      "dorv.fat and zdata_xx.big files are located",
      "",
      "btw, <dorv FS> stands for <dorv file system>",
      "",
  };
  for (const char* line : kLines) LogLine(line);
}

void ReportFailure(const std::string& msg) {
  LogLine(msg);
  CloseLog();
}

namespace {

// The words of the modes that change no file system; the log is all they would write in the
// working folder.
bool ReadOnlyMode(const std::string& mode) {
  return mode == "-l" || mode == "-x" || mode == "-t" || mode == "-n" || mode == "-o";
}

int RunMode(TFolderLocks& locks, const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string mode = arg(0);
  // What a killed run in this working folder left, known from its record, goes first (a dry
  // run changes nothing).
  if (mode != "-n" && !PrintErrors(RemoveLeftovers())) return 1;
  // The words of the read-only modes are taken before any script name.
  if (mode == "-l") return ListMode(locks, arg(1), arg(2));
  if (mode == "-x") return ExtractMatchingMode(locks, arg(1), arg(2), arg(3));
  if (mode == "-t") return TestMode(locks, arg(1));
  if (mode == "-n" && arg(1) == "-u") return PutBackMode(locks, arg(2), arg(3), true);
  if (mode == "-n") return DryRunMode(locks, arg(1));
  if (mode == "-o") return ExtractAllMode(locks, arg(1), arg(2));
  if (mode == "-c") return CompileMode(locks, arg(1), arg(2));
  if (mode == "-u") return PutBackMode(locks, arg(1), arg(2), false);
  if (mode == "-fix") return FixMode(locks, arg(1));
  if (mode == "-undo") return UndoMode(locks, arg(1));
  return ScriptMode(locks, mode);
}

}  // namespace

int RunDorvFS(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? std::string() : args[0];
  // Help and version need nothing: no log, no lock, no folder that can be written.
  if (mode == "--version") {
    ConsoleLine(VersionLine());
    return 0;
  }
  if (mode == "-h" || mode == "--help" || mode == "/?") {
    ShowBanner();
    ShowUsage();
    ShowToolsUsage();
    return 0;
  }
  // One run at a time in a working folder: its dorvFS.log and "~~tmp" are this run's.
  TFolderLocks locks;
  if (!locks.emplace_back().TryLock("", false)) throw BusyError(AbsolutePath(""));
  // The error that ends the run is printed and logged while the run still holds its folders.
  try {
    try {
      OpenLog();
    } catch (const TDorvError& e) {
      if (!ReadOnlyMode(mode)) throw;
      ConsoleLine("NOTE   Can't create " + JoinPath(AbsolutePath(""), kLogName) +
                  (e.Cause().empty() ? "" : ": " + e.Cause()) + "; this run keeps no log");
    }
    TLogCloser closer;
    ShowBanner();
    int code = RunMode(locks, args);
    // Every stage stops at its next safe point after an interrupt; the run still rewrote the
    // index and header files and removed its temporaries.
    if (code == 0 && Interrupted()) {
      LogLine(kInterrupted);
      code = 1;
    }
    return code;
  } catch (const std::exception& e) {
    ReportFailure(e.what());
    return 1;
  }
}

}  // namespace dorv
