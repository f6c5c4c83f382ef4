// The read-only run modes beside the four of the program: help and version, list, extraction
// by name or mask, test, and the dry run of a script. None of them writes into a file-system
// folder; each writes dorvFS.log like every run.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/platform.h"
#include "engine/dorvFSclass.h"
#include "script/DFSscnparser.h"

namespace dorv {

// The folders a run holds locked until it ends.
using TFolderLocks = std::deque<TFolderLock>;
// Holds folder `dir` for this run (shared by runs that only read it); a folder that another
// run holds ends this one before it changes anything there (throws TDorvError).
void HoldFolder(TFolderLocks& locks, const std::string& dir, bool shared);
// Holds folder `dir` for a run that only reads it: shared, or exclusive when the folder holds
// the journal of an interrupted in-place write, which the mount restores.
void HoldFolderToRead(TFolderLocks& locks, const std::string& dir);

// When a mode is left through an error, prints what the engine has reported since its last
// report step, so that the error line follows the lines of the work that led to it; then
// closes the engine's archives (packing again those found packed) and prints what failed there.
class TPendingReport {
 public:
  // Also has the engine report its messages as they grow many.
  explicit TPendingReport(TDFS& fs);
  ~TPendingReport();
  TPendingReport(const TPendingReport&) = delete;
  TPendingReport& operator=(const TPendingReport&) = delete;

 private:
  TDFS& fs_;
};

// The script reader's hook for the destination of a "-cp" line, for a run and a dry run alike:
// what that file is to the script's file system (from its mountfs line) or to the archives its
// mountbig lines mount, "" when nothing; such a file is never written over by a copy.
scnparser::TDestinationHook CopyDestinationRoles();
// Prints the engine's list and empties it; false at a FATAL entry.
bool ReportStep(TDFS& fs);
// The last stages of every mode that changes a file system; false at a FATAL entry.
bool FinishingSequence(TDFS& fs);
// The closing NOTE of a run that reached its end without doing all it read: "<n> of the <all>
// <what> were not <done>; ...". Nothing when it did all, or stopped at an interrupt.
void NoteWhatWasNotDone(int64_t n, int64_t all, const std::string& what, const std::string& done);

// A file below a tree of folders and the entry name its path gives.
struct TTreeFile {
  std::string Path;
  std::string Name;  // the parts below the tree joined by '/', as -x writes entries
};
// The files below `dir` in listing order, a folder's files where the folder stands. Passed
// over with a WARNING "Can't put back ...": a name that names inside the archives can't hold,
// a file of the file system in `fs_dir`, that folder itself, and a link back to a folder above.
// `listed` counts every file met.
std::vector<TTreeFile> TreeFiles(const std::string& dir, const std::string& fs_dir,
                                 int64_t& listed);
// Prints the plan of a dry run after LoadTasks, and the space it needs; an extra archive that
// a copy line would make is named by `copied_mounts` (the file planned on -> the mount's path).
// Returns 1 when the space is short, else 0.
int PrintPlan(TDFS& fs, const std::map<std::string, std::string>& copied_mounts);
// True when `dir` is an existing folder; else prints "Can't find <dir>".
bool DirectoryTest(const std::string& dir);

// Throws TDorvError "Can't extract into <out_dir>: it lies in the file-system folder <fs_dir>,
// which a read-only mode leaves as it is" when LiesIn(out_dir, fs_dir).
void RefuseOutputIn(const std::string& out_dir, const std::string& fs_dir);

// "dorvFS <version>".
std::string VersionLine();
// The lines that follow the usage text in the help: the read-only modes and the mask rules.
void ShowToolsUsage();

// Each returns the exit code: 0, or 1 after a failed argument test, a FATAL diagnostic or (the
// test) a problem found.
int ListMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask);
int ExtractMatchingMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& mask,
                        const std::string& out_dir);
int TestMode(TFolderLocks& locks, const std::string& fs_dir);
int DryRunMode(TFolderLocks& locks, const std::string& script);
// The line of -l and -t on the restore points of the system in `fs_dir`; nothing when none.
void NoteRestorePoints(const std::string& fs_dir);
// -undo: takes back the last run that changed the system in `fs_dir`.
int UndoMode(TFolderLocks& locks, const std::string& fs_dir);
// -u: puts the files below `tree` back into the system in `fs_dir` (or, `dry`, shows what it
// would do).
int PutBackMode(TFolderLocks& locks, const std::string& fs_dir, const std::string& tree, bool dry);

}  // namespace dorv
