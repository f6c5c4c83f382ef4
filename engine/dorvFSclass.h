// The file-system engine: mounts a file-system folder (dorv.fat and the archives it names)
// and extra archives by id, files tasks per archive, carries them out in place or by
// rebuilding archives, rebuilds the index and the header files, extracts a whole system.
// Every stage reports through Errors, each message prefixed by the stage's name and ": ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "big/dorvBIGclass.h"
#include "fat/dorvFATclass.h"
#include "script/DFSrecords.h"

namespace dorv {

using TBigTask = std::vector<TTaskArray>;  // one task list per archive slot

// Empties and removes "~~tmp" + separator + `n`; no diagnostics.
void RemoveTempSubDir(const std::string& n);

class TDFS {
 public:
  // Mounts the file system in `dir`. No dorv.fat: unmounted, silently. An unreadable index:
  // a FATAL diagnostic. An archive file that exists but cannot be opened throws TDorvError.
  explicit TDFS(const std::string& dir);
  // Closes the archives without re-packing; Free() is the end of a run.
  ~TDFS();
  TDFS(const TDFS&) = delete;
  TDFS& operator=(const TDFS&) = delete;

  void MountBigs(const TBigMountArray& mounts);
  void LoadTasks(const TTaskArray& tasks);
  void WorkWithBigs();
  void FormNewFat();
  void FormNewBH();
  void ExtractAll(const std::string& out_dir);
  // Closes every archive, packing again those found packed; a refused re-pack is a WARNING.
  void Free();

  void AddError(uint8_t severity, const std::string& msg);
  void ClearErrors() { Errors.clear(); }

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
  // Archives that must never be rewritten: unreadable as BIG archives, or holding a name that
  // cannot become a file.
  std::vector<bool> locked_, extra_locked_;
  // Tasks whose DiskFile names a compressed copy made by LoadTasks.
  std::vector<std::vector<bool>> copied_, extra_copied_;
  void FileTasks(const TTaskArray& tasks);
  void PrepareCopies();
  void DecideRebuilds();
  void WorkInPlace(TdorvBIG& big, const TTaskArray& list, const std::string& name, bool extra);
  void WorkUnpacked(int slot, int number, bool extra);
};

}  // namespace dorv
