// The file-system engine: mounts a file-system folder (dorv.fat and the archives it names)
// and extra archives by id, files tasks per archive, carries them out in place or by
// rebuilding archives, rebuilds the index and the header files, extracts a whole system.
// Every stage reports through Errors, each message prefixed by the stage's name and ": ".
//
// TDFS is the one face of the engine for every front end. A front end opens a system with a
// TMountMode, calls the stages in their order and, after each, prints Errors and empties
// them; it never reaches into the engine's data or its archives. What the engine does beyond
// the stages lives in units of its own that read the system through a TMountedView:
// engine/dorvFSquery.h (list, extract by mask, test), engine/dorvFSputback.h (edited files
// compared with their entries), engine/dorvFSplan.h (the dry run),
// engine/dorvFSrecord.h (what a killed run leaves), engine/dorvFSundo.h (restore points for
// -undo), engine/dorvFSguard.h (the files no output
// may replace, names that meet in any letter case).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "big/dorvBIGclass.h"
#include "engine/dorvFSguard.h"
#include "engine/dorvFSplan.h"
#include "engine/dorvFSputback.h"
#include "engine/dorvFSquery.h"
#include "engine/dorvFSrecord.h"
#include "engine/dorvFSundo.h"
#include "engine/dorvFSview.h"
#include "fat/dorvFATclass.h"
#include "script/DFSrecords.h"

namespace dorv {

// Empties and removes "~~tmp" + separator + `n`; no diagnostics.
void RemoveTempSubDir(const std::string& n);

// How a run uses the file system it mounts.
enum class TMountMode {
  kWork,      // archives opened for reading and writing, read-only attributes cleared
  kRead,      // archives opened for reading only, attributes left alone, nothing written
              // back; an index that cannot be opened throws
  kNewIndex,  // as kWork, with a fresh, empty index in place of dorv.fat, which is not read
              // (FormNewFat writes it)
  kPlan,      // as kRead for the archives; a folder without dorv.fat stays unmounted silently,
              // as for work (the dry run of a script)
  kRepair,    // archives opened for reading only, as kRead (a packed one through a scratch
              // copy); the index and header files are written; without dorv.fat, as kNewIndex
              // with a NOTE, and when no archive of the fresh index is there either, the missing
              // index throws
  kExtract,   // as kWork, with the archives opened for reading only: every task extracts
};

class TDFS {
 public:
  // Mounts the file system in `dir`. No dorv.fat: unmounted, silently. An unreadable index:
  // a FATAL diagnostic. An archive file that exists but cannot be opened throws TDorvError.
  // With kRead, the archives are opened for reading only; such an engine only reads them
  // (extraction, listing, the test).
  explicit TDFS(const std::string& dir, TMountMode mode = TMountMode::kWork);
  // Closes the archives without re-packing (Free() is the end of a run), and removes the
  // compressed copies of a run that ends before its clean-up stage.
  ~TDFS();
  TDFS(const TDFS&) = delete;
  TDFS& operator=(const TDFS&) = delete;

  // A run that changes the system: MountBigs, LoadTasks, WorkWithBigs, FormNewFat, FormNewBH,
  // Free. A dry run: PlanOnly before LoadTasks, then DescribePlan.
  void MountBigs(const TBigMountArray& mounts);
  void LoadTasks(const TTaskArray& tasks);
  void WorkWithBigs();
  void FormNewFat();
  void FormNewBH();
  // Writes every entry of every index archive into `out_dir`. An entry whose name cannot be a
  // file name, or whose data lie outside its archive, is skipped with a WARNING; a write that
  // fails throws TDorvError and ends the run.
  void ExtractAll(const std::string& out_dir);

  // The read-only queries (engine/dorvFSquery.h), for a mount with TMountMode::kRead, each a
  // stage of its own.
  TListTotals ListEntries(const std::string& mask,
                          const std::function<void(const TListedEntry&)>& row);
  int64_t ExtractMatching(const std::string& mask, const std::string& out_dir,
                          const std::function<bool()>& make_out);
  TTestSummary TestFileSystem(const std::string& dir);
  // The tasks that put `files` back (engine/dorvFSputback.h); then LoadTasks takes them.
  TPutBack PutBackTasks(const std::vector<TPutBackFile>& files);
  // Makes LoadTasks a dry run (engine/dorvFSplan.h) on the disk files that `reader`, a dry
  // run's script reader, leaves after its planned copies (the disk as it is when null);
  // `reader` outlives the engine.
  void PlanOnly(const scnparser* reader);
  // After LoadTasks of a dry run: what the work would be, per archive with tasks.
  std::vector<TPlannedArchive> DescribePlan();

  // Closes every archive, packing again those found packed; a refused re-pack is a WARNING.
  // Every archive is closed even when one fails; then the first failure is thrown.
  void Free();
  // Free for a run that is ending through an error: a failure becomes a WARNING in Errors, so
  // it is reported and not lost under the error being reported.
  void FreeAfterFailure();

  // How many tasks WorkWithBigs carried out: replacements and adds that reached their archive,
  // extractions that wrote their file.
  int64_t TasksDone() const { return tasks_done_; }

  // What the units beside the stages see of the mounted system.
  TMountedView View() { return TMountedView(*this); }

  void AddError(uint8_t severity, const std::string& msg);
  void ClearErrors() { Errors.clear(); }
  // Once Errors holds many entries and none is FATAL, AddError hands them to `hand_on`, which
  // reports and removes them: a stage that warns of millions of entries keeps only a few.
  void HandOnErrors(std::function<void(TErrorArray&)> hand_on) { hand_on_ = std::move(hand_on); }

  // The engine's data: the stages work on it, the units beside them read it through View().
  std::string FSDir;
  std::unique_ptr<TdorvFAT> FAT;
  std::vector<std::unique_ptr<TdorvBIG>> Bigs;
  TBigTask BigTasks;
  std::vector<bool> Rebuild;
  std::vector<std::unique_ptr<TdorvBIG>> ExtraBigs;
  TBigTask ExtraTasks;
  std::vector<bool> ExtraRebuild;
  std::string Stage;
  TErrorArray Errors;
  bool Mounted = false;

 private:
  friend class TMountedView;
  static constexpr const char* kNotReadable = "it is not a readable BIG archive";
  static constexpr size_t kErrorsHeld = 4096;  // Errors handed on past this many
  std::function<void(TErrorArray&)> hand_on_;
  // Why an archive must never be rebuilt ("" when it may be): unreadable as a BIG archive,
  // holding an entry name that cannot become a file, or named outside the folder.
  std::vector<std::string> locked_, extra_locked_;
  // The compressed copies made by LoadTasks, in the order they were made.
  std::vector<std::string> copies_;
  TRunRecord record_;  // what this run makes outside the archives, for the run after a kill
  // What this run replaces in the system, for -undo (engine/dorvFSundo.h); null for a run that
  // only reads.
  std::unique_ptr<TRestorePoint> restore_;
  void StartRestorePoint();
  // The archives to be rebuilt (index ones, or extra ones): the bytes of their old files, and
  // about the largest new one.
  std::pair<int64_t, int64_t> RebuildRoom(bool extra) const;
  // Makes the restore point the newest, and stops keeping files; nothing when there is none.
  void EndRestorePoint();
  TMountMode mode_ = TMountMode::kWork;
  int64_t tasks_done_ = 0;
  bool ReadsOnly() const { return mode_ == TMountMode::kRead || mode_ == TMountMode::kPlan; }
  bool ArchivesReadOnly() const {
    return ReadsOnly() || mode_ == TMountMode::kRepair || mode_ == TMountMode::kExtract;
  }
  // The disk of a dry run (PlanOnly); null for a run.
  std::unique_ptr<TDryRun> dry_run_;
  // The size of a disk file a task takes, as the run (or the dry run) finds it.
  int64_t DiskFileSize(const std::string& path) const;
  std::string asked_dir_;  // the folder given to the constructor, mounted or not
  // The files of the mounted system that no extraction may write over (not for kRead).
  TSystemFiles guard_;
  // The names this run adds, kept apart by letter case (made at the first add).
  std::unique_ptr<TNewNames> new_names_;
  // False, with a "Can't add" WARNING, when `name` differs only in letter case from an entry of
  // the system (or of extra archive `extra`, when not -1) or from a name the run adds already.
  bool AddKeepsNamesApart(const std::string& name, int extra);

  void ProbeArchive(const std::string& path) const;
  // Per index slot: how many records of dorv.fat point at the slot's archive when its file is
  // missing and some do; -1 for every other slot.
  std::vector<int64_t> MissingArchiveRecords() const;
  // RecoverArchive for an archive of this mount, with what it reports.
  void Recover(const std::string& path);
  bool ReadIndex(const std::string& fat_path);
  bool AnyArchiveOf(const TdorvFAT& fat, const std::string& dir) const;
  static void LockIfUnworkable(const TdorvBIG& big, int32_t read_result, std::string& reason);
  void FileIndexTask(const TTask& task, int& add_archive, int& add_count);
  void FileExtraTask(const TTask& task);
  void PrepareCopies(TBigTask& lists);
  bool NeedsRebuild(const TTaskArray& list, TdorvBIG* big, bool extra) const;
  void DecideRebuilds(TBigTask& lists, std::vector<bool>& rebuild,
                      const std::vector<std::unique_ptr<TdorvBIG>>& bigs,
                      const std::vector<std::string>& locked, bool extra);
  int32_t EntryPosition(const TdorvBIG& big, const std::string& name, bool extra) const;
  std::string DisplayName(size_t slot, bool extra) const;
  // The display name of the open archive, index or extra, whose file `path` reaches (the same
  // file by identity, however written); "" when none.
  std::string OpenArchiveAt(const std::string& path) const;
  // Fills the cleared index with one record per entry of every present archive, in order.
  void IndexEntries();
  void WorkInPlace(size_t slot, bool extra);
  void WorkUnpacked(size_t slot, bool extra);
};

}  // namespace dorv
