// The dry run of a script: task planning without writing, and the plan it arrives at.
#include "common/error.h"
#include "common/platform.h"
#include "compr/dorvCompr.h"
#include "engine/dorvFSclass.h"

namespace dorv {
namespace {

constexpr int64_t kBigHeader = 16;      // magic, archive size, entry count, header size
constexpr int64_t kBigRecord = 9;       // offset, size, the name's zero byte
constexpr int64_t kAlign = 256;         // a rebuilt archive starts each region at a multiple
constexpr int64_t kListLineEnd = 2;     // CR LF of a line of "~list"

// Rounds up to the next multiple of kAlign; for example, 1 and 256 both give 256, and 0 stays 0.
int64_t RoundUp(int64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

// Switches to plan mode: from here on, file contents and sizes come from these two callbacks
// instead of the disk.
void TDFS::PlanOnly(TContentOf content_of, TSizeOf size_of) {
  plan_only_ = true;
  content_of_ = std::move(content_of);
  size_of_ = std::move(size_of);
}

int64_t TDFS::DiskFileSize(const std::string& path) const {
  auto planned = planned_sizes_.find(path);
  // A size measured by PlanCopy wins over the callback and over the file on disk.
  if (planned != planned_sizes_.end()) return planned->second;
  return plan_only_ ? size_of_(path) : FileSizeOf(path);
}

// The compressed copy a run would make, measured instead of written.
void TDFS::PlanCopy(TTask& task, const std::string& copy) {
  std::vector<uint8_t> bytes;
  try {
    // An existing copy name fails the same way as unreadable content: the task keeps its original
    // DiskFile.
    if (PathExists(copy)) throw TDorvError(copy + " exists");
    bytes = content_of_(task.DiskFile);
  } catch (const TDorvError&) {
    AddError(sevWarning, "Can't make a copy of " + task.DiskFile + " for compressing");
    return;
  }
  int64_t size = static_cast<int64_t>(bytes.size());
  // Content that already carries the stream magic keeps its own size and is not compressed again.
  if (!HasStreamMagic(bytes)) {
    if (bytes.size() > kMaxUnpackedSize) {
      AddError(sevWarning, "Cannot compress file " + copy + ": its " + std::to_string(size) +
                               " bytes are more than the 16777215 a compressed file can hold" +
                               "; it is stored uncompressed");
    } else {
      size = static_cast<int64_t>(Compress(bytes.data(), bytes.size()).size());
    }
  }
  // Recorded so that a later DiskFileSize(copy) answers with the measured size.
  planned_sizes_[copy] = size;
  task.DiskFile = copy;
}

std::vector<TPlannedArchive> TDFS::DescribePlan() const {
  std::vector<TPlannedArchive> out;
  auto describe = [&](const TBigTask& lists, const std::vector<bool>& rebuild,
                      const std::vector<std::unique_ptr<TdorvBIG>>& bigs, bool extra) {
    for (size_t n = 0; n < lists.size(); ++n) {
      if (lists[n].empty()) continue;
      const TdorvBIG* big = bigs[n].get();
      TPlannedArchive a;
      a.Name = extra ? big->FileName : JoinPath(FSDir, EntryNamePath(FAT->ArchiveNames[n]));
      a.Extra = extra;
      a.Rebuild = rebuild[n];
      // A null big is an archive that does not exist yet; only its tasks' added entries make up
      // its contents.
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
        const int32_t k = big ? EntryPosition(*big, task.FileName, extra) : -1;
        const bool in_archive = k >= 0 && k < big->EntryCount;
        // An add has no old entry, so InArchive stays unset.
        if (in_archive && task.Action != actAdd) {
          t.InArchive = big->Files[static_cast<size_t>(k)].Size;
        }
        // An extraction reads no disk file, so it has no DiskSize.
        if (task.Action != actExtract) t.DiskSize = DiskFileSize(task.DiskFile);
        if (task.Action == actAdd) {
          sizes.push_back(t.DiskSize);
          name_bytes += static_cast<int64_t>(task.FileName.size());
        } else if (task.Action == actReplace && in_archive) {
          // A replacement whose entry lies outside the archive leaves the size list unchanged.
          sizes[static_cast<size_t>(k)] = t.DiskSize;
        }
        a.Tasks.push_back(std::move(t));
      }
      if (a.Rebuild) {
        const int64_t count = static_cast<int64_t>(sizes.size());
        // The header and the records are padded as one region; for example, two entries of 100 and
        // 300 bytes with 5- and 7-byte names give 16+18+12=46, padded to 256, plus 256 and 300,
        // which totals 812 bytes.
        a.NewArchiveBytes = RoundUp(kBigHeader + kBigRecord * count + name_bytes);
        a.UnpackBytes = name_bytes + kListLineEnd * count;
        for (size_t i = 0; i < sizes.size(); ++i) {
          a.UnpackBytes += sizes[i];
          // Every entry but the last is padded to the alignment.
          a.NewArchiveBytes += i + 1 < sizes.size() ? RoundUp(sizes[i]) : sizes[i];
        }
      }
      out.push_back(std::move(a));
    }
  };
  // Index archives come first, then extra ones, each in slot order.
  describe(BigTasks, Rebuild, Bigs, false);
  describe(ExtraTasks, ExtraRebuild, ExtraBigs, true);
  return out;
}

}  // namespace dorv
