// Restore points: what a run that changes a file system replaced, kept inside the system's
// folder, so that -undo can take the run back. Works on paths alone; knows nothing of a
// mounted system.
//
// A restore point is a folder "~~undo\<n>" (n counts up; the highest is the newest) holding
//   - the old file of every file of the system that the run gave new content through a rename
//     (an archive rebuilt, the index, a header file): a second name of the old file where the
//     disk allows it, else a copy;
//   - the journal of every archive the run changed in place: the old bytes of every range it
//     overwrote;
//   - "~restore", the list of them: per file of the system how it is restored, and its stamp
//     after the run, so that a file changed since by another program is seen.
// Only files inside the system folder are kept (an extra archive elsewhere is not). The lists
// are read as anyone may have written them: a name that is not a plain file name of the system
// folder makes a list unreadable, and nothing of it is applied.
// While a run works its restore point is "~~undo\~next", with the list "~record" written
// before each change; a killed run leaves it, and the next run (or -undo) makes it a restore
// point of what was changed before the kill.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform.h"

namespace dorv {

// The folder of the restore points, inside the file-system folder.
inline constexpr char kUndoRoot[] = "~~undo";
// How many restore points a run leaves; an older one is dropped.
inline constexpr int kRestorePointsKept = 3;

// The restore point of one run that may change the system in a folder, filled while it works.
class TRestorePoint {
 public:
  // Makes nothing on disk but what a killed earlier run left: that becomes a restore point.
  explicit TRestorePoint(const std::string& fs_dir);
  TRestorePoint(const TRestorePoint&) = delete;
  TRestorePoint& operator=(const TRestorePoint&) = delete;

  // `target`, a file of the system, is about to take new content through a rename: keeps its
  // old file, or notes that it is new. The first call for a file counts; a later one (a file
  // written twice by one run) keeps nothing. A file that cannot be kept makes the whole
  // restore point void (Close drops it); it never stops the run.
  void Replacing(const std::string& target);
  // The in-place work on `file` is complete and on the disk: takes its journal (at `journal`)
  // as the record of the bytes it overwrote; false when it does not (the caller removes it).
  bool KeepJournal(const std::string& file, const std::string& journal, const TFileStamp& before);
  // Before the archives are worked on: the run keeps `kept` bytes of old archives beside new
  // ones of which the largest takes `largest`. Where the disk of the system lacks that room, the
  // oldest restore points are dropped until it has it; if even that is not enough, this run
  // keeps no restore point: the old archives go as they are replaced, as without restore
  // points, so that they never cost a run its success.
  void MakeRoom(int64_t kept, int64_t largest);
  // The run has ended: a restore point of the files it changed becomes the newest, and the
  // oldest beyond kRestorePointsKept are dropped. Returns what to tell the user (the dropped
  // ones; a restore point that could not be kept). Nothing is kept when nothing changed.
  std::vector<std::string> Close();

 private:
  // Adds a record line; makes the folder and its list first when needed. False when it cannot.
  bool Record(const std::string& line);
  // The name of `target` in the list: its name alone; "" for a file outside the system folder,
  // which is not kept.
  std::string ListedName(const std::string& target) const;
  std::string fs_dir_;
  std::string folder_;              // ~~undo\~next
  std::vector<std::string> kept_;  // the files recorded, by their listed names
  int pieces_ = 0;
  bool started_ = false;
  bool void_ = false;  // a file could not be kept: nothing of this run can be undone
  std::string why_void_;
  bool closed_ = false;
  std::vector<std::string> remarks_;  // what a killed earlier run left, for Close
  std::mutex lock_;                   // files may be written by more than one thread
};

// The restore points of the system in `fs_dir`: how many, and the bytes their files take.
struct TRestoreSummary {
  int Count = 0;
  int64_t Bytes = 0;
};
TRestoreSummary SummarizeRestorePoints(const std::string& fs_dir);

// What -undo did, line by line, and whether it took a run back.
struct TUndoResult {
  std::vector<std::string> Lines;  // each a line for the user, a severity word first if any
  bool Done = false;
};
// Takes back the last run recorded in the restore points of `fs_dir`: every file it replaced
// gets its old bytes again, every file it made is removed. Crash-safe: a kill leaves every
// file old or new, and the next call finishes the same restore point. A restore point whose
// files were changed since is refused, and nothing of it is applied.
TUndoResult UndoLastRun(const std::string& fs_dir);

}  // namespace dorv
