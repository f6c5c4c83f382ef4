#include "driver/dorvFS.h"

#include <exception>
#include <memory>

#include "common/console.h"
#include "common/error.h"
#include "common/platform.h"
#include "engine/dorvFSclass.h"
#include "fat/dorvFATclass.h"
#include "script/DFSscnparser.h"

namespace dorv {
namespace {

const char kLogName[] = "dorvFS.log";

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

// When a mode is left through an error, prints what the engine has reported since its last
// report step, so that the error line follows the lines of the work that led to it.
class TPendingReport {
 public:
  explicit TPendingReport(const TDFS& fs) : fs_(fs) {}
  ~TPendingReport() {
    if (std::uncaught_exceptions() == 0) return;
    for (const TError& e : fs_.Errors) LogLine(ErrorLine(e));
  }
  TPendingReport(const TPendingReport&) = delete;
  TPendingReport& operator=(const TPendingReport&) = delete;

 private:
  const TDFS& fs_;
};

// Prints the engine's list and empties it; false at a FATAL entry.
bool ReportStep(TDFS& fs) {
  bool go_on = PrintErrors(fs.Errors);
  fs.ClearErrors();
  return go_on;
}

// The last stages of every mode that changes a file system; false at a FATAL entry.
bool FinishingSequence(TDFS& fs) {
  if (!ReportStep(fs)) return false;
  fs.FormNewFat();
  if (!ReportStep(fs)) return false;
  fs.FormNewBH();
  if (!ReportStep(fs)) return false;
  fs.Free();
  return ReportStep(fs);
}

bool DirectoryTest(const std::string& dir) {
  if (DirectoryExists(dir)) return true;
  LogLine("Can't find " + dir);
  return false;
}

int ExtractAllMode(const std::string& fs_dir, const std::string& out_dir) {
  if (!DirectoryTest(fs_dir) || !DirectoryTest(out_dir)) return 1;
  TDFS fs(fs_dir, TMountMode::kRead);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  fs.ExtractAll(out_dir);
  if (!ReportStep(fs)) return 1;
  fs.Free();
  return ReportStep(fs) ? 0 : 1;
}

int CompileMode(const std::string& source_dir, const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir) || !DirectoryTest(source_dir)) return 1;
  // The fresh index stays in memory until the finishing sequence writes it: a run that fails
  // leaves the folder's old index, or none.
  TDFS fs(fs_dir, TMountMode::kNewIndex);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  TTaskArray tasks;
  for (const TDirEntry& e : ListDirectory(source_dir)) {
    TTask task;  // a folder among them is refused by LoadTasks with a warning
    task.Action = actAdd;
    task.FileName = e.Name;
    task.DiskFile = JoinPath(source_dir, e.Name);
    tasks.push_back(std::move(task));
  }
  fs.LoadTasks(tasks);
  if (!ReportStep(fs)) return 1;
  fs.WorkWithBigs();
  return FinishingSequence(fs) ? 0 : 1;
}

int FixMode(const std::string& fs_dir) {
  if (!DirectoryTest(fs_dir)) return 1;
  TDFS fs(fs_dir, TMountMode::kRepair);
  TPendingReport pending(fs);
  return FinishingSequence(fs) ? 0 : 1;
}

int ScriptMode(const std::string& script) {
  if (script.empty()) {
    ConsoleLine("Please specify a script file!");
    ShowUsage();
    return 1;
  }
  scnparser parser(script);
  if (!PrintErrors(parser.Errors)) return 1;
  TDFS fs(parser.FSDir);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  fs.MountBigs(parser.BigMounts);
  if (!ReportStep(fs)) return 1;
  fs.LoadTasks(parser.Tasks);
  if (!ReportStep(fs)) return 1;
  fs.WorkWithBigs();
  return FinishingSequence(fs) ? 0 : 1;
}

}  // namespace

void OpenLog() {
  if (!LogStream().TryOpen(kLogName, TOpenMode::kCreate)) {
    throw CreateError(kLogName, LastFailureCause());
  }
}

void CloseLog() { LogStream().Close(); }

void LogLine(const std::string& msg) {
  ConsoleLine(msg);
  TFile& log = LogStream();
  if (!log.IsOpen()) return;
  std::string line = msg + "\r\n";
  try {
    log.WriteBuffer(line.data(), line.size());
  } catch (const TDorvError&) {
    // A log that cannot take more lines does not stop the run; the console has the line.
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
  LogLine("Web site: https://dorvfs.example.org/");
  LogLine("Contact: dorvfs@example.org");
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

int RunDorvFS(const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  OpenLog();
  TLogCloser closer;
  ShowBanner();
  const std::string mode = arg(0);
  if (mode == "-o") return ExtractAllMode(arg(1), arg(2));
  if (mode == "-c") return CompileMode(arg(1), arg(2));
  if (mode == "-fix") return FixMode(arg(1));
  return ScriptMode(mode);
}

}  // namespace dorv
