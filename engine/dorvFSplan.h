// The dry run of a script. Its plan is the run's own: the same mount and the same LoadTasks,
// with the disk of TDryRun in place of the real one, which makes no copy and reads the files
// that the script's "-cp" lines would have made from the script reader. DescribePlan then reads
// the filed tasks through a TMountedView and says what each archive would go through.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/DFSrecords.h"

namespace dorv {

class scnparser;
class TMountedView;

// One task of a dry run's plan, with the sizes it involves.
struct TPlannedTask {
  TTask Task;              // as filed: DiskFile names the compressed copy where one is made
  int64_t InArchive = -1;  // stored size of the entry replaced or extracted; -1 for an add
  int64_t DiskSize = -1;   // size of the disk file taken; -1 for an extraction
};

// What a run would do to one archive.
struct TPlannedArchive {
  std::string Name;              // the archive file
  bool Extra = false;            // mounted by itself, not an archive of the index
  bool Rebuild = false;          // rebuilt through an unpack folder, else worked in place
  bool Exists = true;            // false: the run makes the archive
  std::vector<TPlannedTask> Tasks;
  int64_t UnpackBytes = 0;       // the unpack folder below ~~tmp (files and list), when rebuilt
  int64_t NewArchiveBytes = 0;   // the rebuilt archive, written beside the old one
};

// The disk as a dry run's task planning sees it: the files of the script's planned copies
// (`reader` stays alive while it is used; null: no copies), and the compressed copies measured,
// not made.
class TDryRun {
 public:
  explicit TDryRun(const scnparser* reader) : reader_(reader) {}
  // The size the run would find for disk file `path` (FileSizeOf where no copy is planned).
  int64_t SizeOf(const std::string& path) const;
  // Stands for the compressed copy `copy` of the task's disk file: measures what the copy would
  // hold and points the task at it, with the run's WARNINGs for a copy it could not make or
  // compress.
  void PlanCopy(TTask& task, const std::string& copy, const TMountedView& fs);

 private:
  const scnparser* reader_;
  // The compressed copies, measured, and the script's copies once measured.
  mutable std::unordered_map<std::string, int64_t> copy_sizes_;
};

// After LoadTasks of a dry run: per archive with tasks (index archives, then extra ones, in
// slot order), what the work would be.
std::vector<TPlannedArchive> DescribePlan(const TMountedView& fs, const TDryRun& disk);

}  // namespace dorv
