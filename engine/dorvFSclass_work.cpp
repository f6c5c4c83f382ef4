// Archive rework: each archive with tasks is changed in place or rebuilt through an unpack
// folder below "~~tmp"; then the compressed copies are deleted.
#include <algorithm>
#include <exception>
#include <utility>

#include "common/console.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/names.h"
#include "common/platform.h"
#include "common/textlist.h"
#include "engine/dorvFSclass.h"
#include "engine/dorvFSrecord.h"

namespace dorv {
namespace {

std::string UnpackDir(size_t slot) { return JoinPath(kTempRoot, std::to_string(slot)); }

// Runs `undo` when the scope is left through an error: a failed run removes what it made.
template <class F>
class TOnFailure {
 public:
  explicit TOnFailure(F undo) : undo_(std::move(undo)) {}
  ~TOnFailure() {
    if (std::uncaught_exceptions() > errors_) undo_();
  }
  TOnFailure(const TOnFailure&) = delete;
  TOnFailure& operator=(const TOnFailure&) = delete;

 private:
  F undo_;
  int errors_ = std::uncaught_exceptions();
};

// Makes `dir`, or warns when that fails; a folder that cannot be used at all ends the run.
void MakeWorkDir(TDFS& fs, const std::string& dir) {
  if (MakeDir(dir)) return;
  const std::string cause = LastFailureCause();
  fs.AddError(sevWarning, "Can't create temp directory: " + dir);
  if (!DirectoryExists(dir)) throw TDorvError("Can't create temp directory: " + dir, cause);
}

// Copies `from` into the unpack folder as `to`, written straight: the folder is scratch. False
// when `from` cannot be opened, with the OS's reason in `cause`; a write that fails (no space,
// a file-size limit, an I/O error) throws, since the archive must not be rebuilt without it.
bool CopyIntoScratch(const std::string& from, const std::string& to, std::string& cause) {
  TFile src;
  if (!src.TryOpen(from, TOpenMode::kRead)) {
    cause = LastFailureCause();
    return false;
  }
  TFile out(to, TOpenMode::kCreate);
  out.CopyFrom(src, src.Size());
  out.CloseWritten();
  return true;
}

// The second WARNING of a copy whose source could not be read.
void WarnUnreadable(TDFS& fs, const std::string& from, const std::string& cause) {
  if (!cause.empty()) fs.AddError(sevWarning, "Can't read " + from + ": " + cause);
}

}  // namespace

std::pair<int64_t, int64_t> TDFS::RebuildRoom(bool extra) const {
  const std::vector<bool>& rebuild = extra ? ExtraRebuild : Rebuild;
  const TBigTask& lists = extra ? ExtraTasks : BigTasks;
  const auto& bigs = extra ? ExtraBigs : Bigs;
  int64_t old = 0, largest = 0;
  for (size_t n = 0; n < rebuild.size() && n < bigs.size(); ++n) {
    if (!rebuild[n] || lists[n].empty() || !bigs[n]) continue;
    int64_t size = bigs[n]->ArchiveSize;
    old += size;
    for (const TTask& task : lists[n]) {
      TFileStamp file;  // measured silently: the tasks report their own files later
      if ((task.Action == actAdd || task.Action == actReplace) &&
          GetFileStamp(task.DiskFile, file)) {
        size += file.Size;
      }
    }
    largest = std::max(largest, size);
  }
  return {old, largest};
}

void TDFS::WorkWithBigs() {
  Stage = "working with bigs";
  bool any_rebuild = false;
  for (bool r : Rebuild) any_rebuild = any_rebuild || r;
  for (bool r : ExtraRebuild) any_rebuild = any_rebuild || r;
  if (!record_.MadeRoot() && !record_.MakeRoot()) {
    const std::string cause = LastFailureCause();
    AddError(sevWarning, std::string("Can't create temp directory: ") + kTempRoot);
    if (any_rebuild && !DirectoryExists(kTempRoot)) {
      throw TDorvError(std::string("Can't create temp directory: ") + kTempRoot, cause);
    }
  }
  TOnFailure remove_root([] { RemoveDir(kTempRoot); });
  // Every unpack folder must be usable before the first archive changes.
  auto probe = [&](const std::vector<bool>& rebuild) {
    for (size_t n = 0; n < rebuild.size(); ++n) {
      const std::string dir = UnpackDir(n);
      if (!rebuild[n] || DirectoryExists(dir)) continue;
      record_.Created(dir);  // first: a kill before it is removed again leaves it known
      if (!MakeDir(dir)) throw TDorvError("Can't create temp directory: " + dir, LastFailureCause());
      RemoveDir(dir);
    }
  };
  probe(Rebuild);
  probe(ExtraRebuild);
  // The restore point keeps the old archives: it gives way where the disk lacks their room.
  if (restore_) {
    const auto [index_old, index_largest] = RebuildRoom(false);
    const auto [extra_old, extra_largest] = RebuildRoom(true);
    restore_->MakeRoom(index_old + extra_old, std::max(index_largest, extra_largest));
  }

  // Index archives first, then extra archives, each group in slot order. An interrupt stops
  // the work between archives and at the safe points inside each; what is done stays done.
  auto work = [this](const TBigTask& lists, const std::vector<bool>& rebuild, bool extra) {
    for (size_t n = 0; n < lists.size(); ++n) {
      if (lists[n].empty() || Interrupted()) continue;
      if (rebuild[n]) {
        WorkUnpacked(n, extra);
      } else {
        WorkInPlace(n, extra);
      }
    }
  };
  work(BigTasks, Rebuild, false);
  work(ExtraTasks, ExtraRebuild, true);
  RemoveDir(kTempRoot);
  EndProgress();

  Stage = "removing compressed temp files";
  for (const std::string& copy : copies_) {
    AddError(sevNote, copy);
    if (!RemoveFile(copy)) AddError(sevNote, copy + " failed!");
  }
  copies_.clear();
  record_.Drop();
}

void TDFS::WorkInPlace(size_t slot, bool extra) {
  TdorvBIG& big = extra ? *ExtraBigs[slot] : *Bigs[slot];
  const std::string a = DisplayName(slot, extra);
  const TTaskArray& tasks = extra ? ExtraTasks[slot] : BigTasks[slot];
  // The old bytes of every replacement reach the journal on the disk together, before the first
  // of them is overwritten: one flush for the archive, not one per entry.
  std::vector<int32_t> replaced;
  for (const TTask& task : tasks) {
    if (task.Action == actReplace) replaced.push_back(EntryPosition(big, task.FileName, extra));
  }
  if (!Interrupted()) big.PrepareInPlace(replaced);
  for (const TTask& task : tasks) {
    if (Interrupted()) break;
    const int32_t k = EntryPosition(big, task.FileName, extra);
    if (task.Action == actReplace) {
      AddError(sevNote, "In-BIG Replacing of " + task.FileName + " into " + a + " from " +
                            task.DiskFile);
      big.ReplaceEntry(k, task.DiskFile);
      ++tasks_done_;
    } else if (task.Action == actExtract) {
      AddError(sevNote, "In-BIG Exporting of " + task.FileName + " from " + a + " to " +
                            task.DiskFile);
      // An extraction changes no archive: one that fails is reported, as on the other road,
      // and the work goes on.
      try {
        big.ExportEntry(k, task.DiskFile);
        ++tasks_done_;
      } catch (const TDorvError& e) {
        AddError(sevWarning, e.Cause().empty() ? std::string(e.what())
                                               : "Can't write " + task.DiskFile + ": " + e.Cause());
      }
    }
  }
  // Complete, or stopped between entries by an interrupt: what is written stays.
  big.FinishInPlace();
}

void TDFS::WorkUnpacked(size_t slot, bool extra) {
  const std::string t = UnpackDir(slot);
  const std::string a = DisplayName(slot, extra);
  record_.Created(t);  // first: a kill right after the folder is made leaves it known
  MakeWorkDir(*this, t);
  TOnFailure remove_unpacked([slot] { RemoveTempSubDir(std::to_string(slot)); });
  AddError(sevNote, "Unpacking " + a + " into " + t);
  const bool new_archive = !extra && !Bigs[slot];
  if (new_archive) {
    Bigs[slot] =
        std::make_unique<TdorvBIG>(JoinPath(FSDir, EntryNamePath(FAT->ArchiveNames[slot])));
    Bigs[slot]->CreateEmpty();
  }
  TdorvBIG& big = extra ? *ExtraBigs[slot] : *Bigs[slot];
  ShowProgress("Unpacking " + a);
  big.Unpack(t, true);
  // The added names join the list in memory; the list file is saved once, after the adds.
  const std::string list_path = JoinPath(t, "~list");
  std::string added_lines;  // lines of the list file for the added names
  int64_t copied = 0;  // replacements and adds in the unpack folder: done once it is built
  for (const TTask& task : extra ? ExtraTasks[slot] : BigTasks[slot]) {
    if (Interrupted()) break;
    // Entry names become file names in the unpack folder with '/' turned into '!'.
    const std::string file = FlattenName(task.FileName);
    const std::string unpacked = JoinPath(t, EntryNamePath(file));
    const bool safe = !IsUnsafeFileName(file);
    std::string cause;
    switch (task.Action) {
      case actReplace:
        if (safe && CopyIntoScratch(task.DiskFile, unpacked, cause)) {
          AddError(sevNote, "Replacing in unpacked " + a + ": file copied " + task.DiskFile +
                                " to " + file);
          ++copied;
        } else {
          AddError(sevWarning, "Replacing in unpacked " + a + ": can't copy " + task.DiskFile +
                                   " to " + file);
          WarnUnreadable(*this, task.DiskFile, cause);
        }
        break;
      case actAdd:
        if (safe && CopyIntoScratch(task.DiskFile, unpacked, cause)) {
          AddError(sevNote, "Adding to unpacked " + a + ": file copied " + task.DiskFile +
                                " to " + unpacked);
          added_lines += file + "\r\n";
          ++copied;
        } else {
          AddError(sevWarning, "Adding to unpacked " + a + ": can't copy " + task.DiskFile +
                                   " to " + unpacked);
          WarnUnreadable(*this, task.DiskFile, cause);
        }
        break;
      case actExtract:
        if (safe && CopyFileReplacing(unpacked, task.DiskFile, TSync::kUnflushed)) {
          AddError(sevNote, "Extracing from unpacked " + a + ": file copied " + unpacked +
                                " to " + task.DiskFile);
          ++tasks_done_;
        } else {
          const std::string cause = safe ? LastFailureCause() : std::string();
          AddError(sevWarning, "Extracing from unpacked " + a + ": can't copy " + unpacked +
                                   " to " + task.DiskFile);
          if (!cause.empty()) AddError(sevWarning, "Can't write " + task.DiskFile + ": " + cause);
        }
        break;
      default:
        break;
    }
  }
  if (!added_lines.empty()) {
    std::vector<uint8_t> text = ReadWholeFile(list_path);
    text.insert(text.end(), added_lines.begin(), added_lines.end());
    WriteWholeFile(list_path, text.data(), text.size(), TSync::kUnflushed);
  }
  // Interrupted before the new archive replaces the old one: the old one stays, and an archive
  // that did not exist stays absent.
  bool built = false;
  if (!Interrupted()) {
    AddError(sevNote, "Making " + a + " from " + JoinPath(t, "*.*"));
    ShowProgress("Building " + a);
    built = big.BuildFromList(JoinPath(t, "*.*"));
  }
  if (built) tasks_done_ += copied;
  if (!built && new_archive) Bigs[slot].reset();
  RemoveTempSubDir(std::to_string(slot));
}

}  // namespace dorv
