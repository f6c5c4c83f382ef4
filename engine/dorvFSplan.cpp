// The dry run's disk and the plan it arrives at.
#include "engine/dorvFSplan.h"

#include "big/dorvBIGclass.h"
#include "common/error.h"
#include "common/platform.h"
#include "compr/dorvCompr.h"
#include "engine/dorvFSview.h"
#include "script/DFSscnparser.h"

namespace dorv {
namespace {

constexpr int64_t kBigHeader = 16;      // magic, archive size, entry count, header size
constexpr int64_t kBigRecord = 9;       // offset, size, the name's zero byte
constexpr int64_t kAlign = 256;         // a rebuilt archive starts each region at a multiple
constexpr int64_t kListLineEnd = 2;     // CR LF of a line of "~list"

int64_t RoundUp(int64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

int64_t TDryRun::SizeOf(const std::string& path) const {
  auto measured = copy_sizes_.find(path);
  if (measured != copy_sizes_.end()) return measured->second;
  if (!reader_ || !reader_->PlannedCopyAt(path)) return FileSizeOf(path);
  // A planned copy is worked out in memory: once for all the tasks that take it.
  return copy_sizes_.emplace(path, reader_->PlannedSize(path)).first->second;
}

void TDryRun::PlanCopy(TTask& task, const std::string& copy, const TMountedView& fs) {
  std::vector<uint8_t> bytes;
  try {
    // A file already there is the user's: the run makes no copy over it.
    if (PathExists(copy)) throw TDorvError(copy + " exists");
    bytes = reader_ ? reader_->PlannedContent(task.DiskFile) : ReadWholeFile(task.DiskFile);
  } catch (const TDorvError&) {
    fs.Report(sevWarning, "Can't make a copy of " + task.DiskFile + " for compressing");
    return;
  }
  int64_t size = static_cast<int64_t>(bytes.size());
  try {
    size = static_cast<int64_t>(ConvertedBytes(std::move(bytes), true, copy).size());
  } catch (const TDorvError& e) {
    fs.Report(sevWarning, std::string(e.what()) + "; it is stored uncompressed");
  }
  copy_sizes_[copy] = size;
  task.DiskFile = copy;
}

std::vector<TPlannedArchive> DescribePlan(const TMountedView& fs, const TDryRun& disk) {
  std::vector<TPlannedArchive> out;
  auto describe = [&](bool extra) {
    const TBigTask& lists = fs.Tasks(extra);
    for (size_t n = 0; n < lists.size(); ++n) {
      if (lists[n].empty()) continue;
      const TdorvBIG* big = fs.Archive(n, extra);
      TPlannedArchive a;
      a.Name = extra ? big->FileName
                     : JoinPath(fs.Dir(), EntryNamePath(fs.Index().ArchiveNames[n]));
      a.Extra = extra;
      a.Rebuild = fs.Rebuilt(n, extra);
      a.Exists = big != nullptr;
      // The entries the archive holds once its tasks are done: their sizes, and their names'
      // length together.
      std::vector<int64_t> sizes;
      int64_t name_bytes = 0;
      if (big) {
        sizes.reserve(big->Files.size());
        for (const TBigEntry& e : big->Files) {
          sizes.push_back(e.Size);
          name_bytes += static_cast<int64_t>(e.Name.size());
        }
      }
      for (const TTask& task : lists[n]) {
        TPlannedTask t;
        t.Task = task;
        const int32_t k = big ? fs.EntryPosition(n, task.FileName, extra) : -1;
        const bool in_archive = k >= 0 && k < big->EntryCount;
        if (in_archive && task.Action != actAdd) {
          t.InArchive = big->Files[static_cast<size_t>(k)].Size;
        }
        if (task.Action != actExtract) t.DiskSize = disk.SizeOf(task.DiskFile);
        if (task.Action == actAdd) {
          sizes.push_back(t.DiskSize);
          name_bytes += static_cast<int64_t>(task.FileName.size());
        } else if (task.Action == actReplace && in_archive) {
          sizes[static_cast<size_t>(k)] = t.DiskSize;
        }
        a.Tasks.push_back(std::move(t));
      }
      if (a.Rebuild) {
        const int64_t count = static_cast<int64_t>(sizes.size());
        a.NewArchiveBytes = RoundUp(kBigHeader + kBigRecord * count + name_bytes);
        a.UnpackBytes = name_bytes + kListLineEnd * count;
        for (size_t i = 0; i < sizes.size(); ++i) {
          a.UnpackBytes += sizes[i];
          a.NewArchiveBytes += i + 1 < sizes.size() ? RoundUp(sizes[i]) : sizes[i];
        }
      }
      out.push_back(std::move(a));
    }
  };
  describe(false);
  describe(true);
  return out;
}

}  // namespace dorv
