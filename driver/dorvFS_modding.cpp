// The way back of a modder's work: -u puts the edited files of a folder tree back, -undo takes
// back the last run.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "driver/dorvFS.h"
#include "driver/dorvFS_tools.h"
#include "engine/dorvFSclass.h"
#include "engine/dorvFSguard.h"
#include "engine/dorvFSundo.h"

namespace dorv {

std::vector<TTreeFile> TreeFiles(const std::string& dir, const std::string& fs_dir,
                                 int64_t& listed) {
  // The files of the system are never taken as files of the tree (its folder may lie below).
  TSystemFiles system;
  system.AddFolder(fs_dir);
  std::vector<TTreeFile> files;
  std::vector<TFileId> walked;  // the folders being listed: a link back to one is not followed
  std::function<void(const std::string&, const std::string&)> list_folder =
      [&](const std::string& folder, const std::string& prefix) {
        TFileId id;
        const bool known = GetFileId(folder, id);
        if (known && std::find(walked.begin(), walked.end(), id) != walked.end()) {
          LogLine("WARNING   Can't put back the files of " + folder +
                  " - that folder lies above it, reached through a link");
          return;
        }
        if (known) walked.push_back(id);
        for (const TDirEntry& e : ListDirectory(folder)) {
          const std::string path = JoinPath(folder, e.Name);
          std::string part;
          // An entry name is in the ANSI code page on Windows, as the game reads it.
          if (!PathEntryName(e.Name, part)) {
            ++listed;
            LogLine("WARNING   Can't put back " + path +
                    " - its name has characters that names inside the archives can't hold");
            continue;
          }
          if (e.IsDir && SameDirectory(path, fs_dir)) {
            LogLine("WARNING   Can't put back the files of " + path +
                    " - that is the file-system folder");
            continue;
          }
          if (e.IsDir) {
            list_folder(path, prefix + part + "/");
            continue;
          }
          ++listed;
          const std::string role = system.RoleOf(path);
          if (!role.empty()) {
            LogLine("WARNING   Can't put back " + path + " - that file is " + role);
            continue;
          }
          files.push_back({path, prefix + part});
        }
        if (known) walked.pop_back();
      };
  list_folder(dir, "");
  return files;
}

int PutBackMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& tree,
                bool dry) {
  if (fs_dir.empty() || tree.empty()) {
    LogLine("Please specify a dorv FS folder and the folder of the files to put back!");
    return 1;
  }
  if (!DirectoryTest(fs_dir) || !DirectoryTest(tree)) return 1;
  // Files read from inside the system would be its own files, changed while they are read.
  if (LiesIn(tree, fs_dir)) {
    throw TDorvError("Can't put back " + tree + ": it lies in the file-system folder " + fs_dir);
  }
  if (dry) {
    HoldFolderToRead(locks, fs_dir);
  } else {
    HoldFolder(locks, fs_dir, false);
  }
  // Without an index there is nothing to put back into: the file layer says why.
  TFile(JoinPath(fs_dir, "dorv.fat"), TOpenMode::kRead).Close();
  int64_t listed = 0;
  std::vector<TPutBackFile> files;
  for (TTreeFile& f : TreeFiles(tree, fs_dir, listed)) {
    files.push_back({std::move(f.Path), std::move(f.Name)});
  }
  TDFS fs(fs_dir, dry ? TMountMode::kPlan : TMountMode::kWork);
  TPendingReport pending(fs);
  if (!ReportStep(fs)) return 1;
  const TPutBack back = fs.PutBackTasks(files);
  if (!ReportStep(fs)) return 1;
  const std::string counts = std::to_string(back.Replaced) + " replaced, " +
                             std::to_string(back.Added) + " added, " +
                             std::to_string(back.Unchanged) + " unchanged";
  if (dry) {
    fs.PlanOnly(nullptr);
    fs.LoadTasks(back.Tasks);
    if (!ReportStep(fs)) return 1;
    const int code = PrintPlan(fs, {});
    LogLine("Put back " + tree + " (a dry run): " + counts);
    return code;
  }
  // Nothing changed: the system is left as it is, index and header files included.
  if (!back.Tasks.empty()) {
    fs.LoadTasks(back.Tasks);
    if (!ReportStep(fs)) return 1;
    fs.WorkWithBigs();
    if (!FinishingSequence(fs)) return 1;
  } else {
    fs.Free();
    if (!ReportStep(fs)) return 1;
  }
  // A run cut short by an interrupt says so at its end; its counts would not be what it did.
  if (Interrupted()) return 0;
  // Every file met that was not left alone was to be put back: those refused on the way too.
  const int64_t to_put = listed - back.Unchanged;
  NoteWhatWasNotDone(to_put - fs.TasksDone(), to_put, "files of " + tree, "put back");
  // The counts say what was done: where tasks were refused on the way, how many of them.
  const int64_t tasks = static_cast<int64_t>(back.Tasks.size());
  if (fs.TasksDone() == tasks) {
    LogLine("Put back " + tree + ": " + counts);
  } else {
    LogLine("Put back " + tree + ": " + std::to_string(fs.TasksDone()) + " of the " +
            std::to_string(tasks) + " changed and new files, " +
            std::to_string(back.Unchanged) + " unchanged");
  }
  return 0;
}

int UndoMode(TFolderLocks& locks, const std::string& fs_dir) {
  if (fs_dir.empty()) {
    LogLine("Please specify a dorv FS folder!");
    return 1;
  }
  if (!DirectoryTest(fs_dir)) return 1;
  HoldFolder(locks, fs_dir, false);
  const TUndoResult result = UndoLastRun(fs_dir);
  LogLines(result.Lines);
  return result.Done ? 0 : 1;
}

}  // namespace dorv
