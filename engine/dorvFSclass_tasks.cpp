// Task planning: files every task into the list of one archive, makes the compressed copies,
// and decides per archive between work in place and a rebuild.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/console.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "common/workers.h"
#include "compr/dorvCompr.h"
#include "engine/dorvFSclass.h"

namespace dorv {
namespace {

// Memory that compressions running at the same time may take beyond the largest file's.
constexpr int64_t kCompressionRoom = int64_t{16} << 20;

// Files are counted into one add archive until more than this many are in it.
constexpr int kAddLimit = 500;

bool TakesDiskFile(uint8_t action) { return action != actExtract; }

}  // namespace

std::string TDFS::DisplayName(size_t slot, bool extra) const {
  if (extra) return ExtraBigs[slot] ? ExtraBigs[slot]->FileName : std::string();
  return slot < FAT->ArchiveNames.size() ? FAT->ArchiveNames[slot]
                                         : "archive " + std::to_string(slot);
}

int32_t TDFS::EntryPosition(const TdorvBIG& big, const std::string& name, bool extra) const {
  if (extra) return big.IndexOf(name);
  int32_t p = FAT->FindEntry(name);
  return p < 0 ? -1 : FAT->Entries[static_cast<size_t>(p)].EntryIndex;
}

void TDFS::LoadTasks(const TTaskArray& tasks) {
  Stage = "loading tasks";
  int add_archive = 0;
  int add_count = 0;
  if (Mounted && !FAT->Entries.empty()) {
    add_archive = FAT->Entries.back().Archive;
    const size_t slot = static_cast<size_t>(add_archive);
    add_count = slot < Bigs.size() && Bigs[slot] ? Bigs[slot]->EntryCount : 0;
  }
  int unmounted = 0;  // tasks on the file system while none is mounted
  for (const TTask& task : tasks) {
    // An extraction never writes over a file of the system it reads from.
    const std::string role =
        task.Action == actExtract ? guard_.RoleOf(task.DiskFile) : std::string();
    if (!Mounted && task.BigId.empty()) {
      ++unmounted;
    } else if (!role.empty()) {
      AddError(sevWarning, "Can't write " + task.DiskFile + " - that file is " + role);
    } else if (TakesDiskFile(task.Action) && DirectoryExists(task.DiskFile)) {
      AddError(sevWarning, "Can't take '" + task.FileName + "' from " + task.DiskFile +
                               " - that is a folder");
    } else if (Mounted && task.BigId.empty()) {
      FileIndexTask(task, add_archive, add_count);
    } else if (!task.BigId.empty()) {
      FileExtraTask(task);
    }
    if (Mounted && task.BigId.empty() && add_count > kAddLimit) {
      ++add_archive;
      add_count = 0;
    }
  }
  if (unmounted > 0) {
    std::string why = asked_dir_.empty() ? ": no mountfs folder was given"
                      : !DirectoryExists(asked_dir_) ? " from " + asked_dir_ + ": no such folder"
                                                     : " from " + asked_dir_ + ": it holds no dorv.fat";
    AddError(sevWarning, "No dorv FS is mounted" + why + " - " + std::to_string(unmounted) +
                             (unmounted == 1 ? " task without a big id is" : " tasks without a big id are") +
                             " not carried out");
  }

  new_names_.reset();  // every add is checked; its tables are not needed for the work

  Stage = "prepairing external files";
  PrepareCopies(BigTasks);
  PrepareCopies(ExtraTasks);
  EndProgress();
  DecideRebuilds(BigTasks, Rebuild, Bigs, locked_, false);
  DecideRebuilds(ExtraTasks, ExtraRebuild, ExtraBigs, extra_locked_, true);
}

bool TDFS::AddKeepsNamesApart(const std::string& name, int extra) {
  if (!new_names_) new_names_ = std::make_unique<TNewNames>(Bigs, ExtraBigs);
  const std::string why = new_names_->Refusal(
      name, extra, [this](size_t slot, bool in_extra) { return DisplayName(slot, in_extra); });
  if (why.empty()) return true;
  AddError(sevWarning, "Can't add '" + name + "' - " + why);
  return false;
}

void TDFS::FileIndexTask(const TTask& task, int& add_archive, int& add_count) {
  const std::string& name = task.FileName;
  const int32_t p = FAT->FindEntry(name);
  size_t target = 0;
  // Found: the index knows the name and its record points at an entry of a present archive.
  bool known = p >= 0;
  bool found = false;
  if (known) {
    const TFatEntry& e = FAT->Entries[static_cast<size_t>(p)];
    target = e.Archive;
    found = target < Bigs.size() && Bigs[target] && e.EntryIndex >= 0 &&
            e.EntryIndex < Bigs[target]->EntryCount;
  } else if (task.Action == actAdd && mode_ == TMountMode::kNewIndex) {
    // A fresh index knows no name yet: the archives do, by the name an add would store.
    if (!new_names_) new_names_ = std::make_unique<TNewNames>(Bigs, ExtraBigs);
    const int64_t slot = new_names_->SlotHolding(name);
    if (slot >= 0) {
      known = true;
      target = static_cast<size_t>(slot);
    }
  }
  auto file = [&](size_t slot, uint8_t action) {
    BigTasks[slot].push_back(task);
    BigTasks[slot].back().Action = action;
  };
  // An add needs a slot of the index to go to.
  auto add_slot = [&]() -> bool {
    if (static_cast<size_t>(add_archive) < Bigs.size()) return true;
    AddError(sevWarning, "Can't add '" + name + "' - dorv.fat has no archive slot " +
                             std::to_string(add_archive) + " for it");
    return false;
  };
  switch (task.Action) {
    case actReplace:
      if (found) {
        file(target, actReplace);
      } else {
        AddError(sevWarning, "Can't replace '" + name + "' - no such file found in bigs");
      }
      break;
    case actAdd:
      if (known) {
        AddError(sevWarning, "Can't add '" + name + "' - that file exists in " +
                                 DisplayName(target, false));
      } else if (AddKeepsNamesApart(name, -1) && add_slot()) {
        file(static_cast<size_t>(add_archive), actAdd);
        ++add_count;
      }
      break;
    case actAddOrReplace:
      if (found) {
        file(target, actReplace);
        AddError(sevNote, "File '" + name + "' found in " + DisplayName(target, false) +
                              " and will be replaced");
      } else if (known) {
        AddError(sevWarning, "Can't replace '" + name + "' - no such file found in bigs");
      } else if (AddKeepsNamesApart(name, -1) && add_slot()) {
        file(static_cast<size_t>(add_archive), actAdd);
        AddError(sevNote, "File '" + name + "' will be added in " +
                              DisplayName(static_cast<size_t>(add_archive), false));
      }
      break;
    case actExtract:
      if (found) {
        file(target, actExtract);
      } else {
        AddError(sevWarning, "Can't extract '" + name + "' - no such file found in bigs");
      }
      break;
    default:
      break;
  }
}

void TDFS::FileExtraTask(const TTask& task) {
  const std::string& name = task.FileName;
  size_t target = ExtraBigs.size();
  for (size_t k = 0; k < ExtraBigs.size(); ++k) {
    if (ExtraBigs[k] && ExtraBigs[k]->BigId == task.BigId) target = k;
  }
  if (target == ExtraBigs.size()) {
    AddError(sevWarning, "Can't work with '" + name + "' - no open archive has the id '" +
                             task.BigId + "'");
    return;
  }
  const std::string& a = ExtraBigs[target]->FileName;
  const bool found = ExtraBigs[target]->IndexOf(name) >= 0;
  auto file = [&](uint8_t action) {
    ExtraTasks[target].push_back(task);
    ExtraTasks[target].back().Action = action;
  };
  switch (task.Action) {
    case actReplace:
      if (found) {
        file(actReplace);
      } else {
        AddError(sevWarning, "Can't replace '" + name + "' - no such file found in " + a);
      }
      break;
    case actAdd:
      if (found) {
        AddError(sevWarning, "Can't add '" + name + "' - that file exists in " + a);
      } else if (AddKeepsNamesApart(name, static_cast<int>(target))) {
        file(actAdd);
      }
      break;
    case actAddOrReplace:
      if (found) {
        file(actReplace);
        AddError(sevNote, "File '" + name + "' found in " + a + " and will be replaced");
      } else if (AddKeepsNamesApart(name, static_cast<int>(target))) {
        file(actAdd);
        AddError(sevNote, "File '" + name + "' will be added in " + a);
      }
      break;
    case actExtract:
      if (found) {
        file(actExtract);
      } else {
        AddError(sevWarning, "Can't extract '" + name + "' - no such file found in " + a);
      }
      break;
    default:
      break;
  }
}

void TDFS::PrepareCopies(TBigTask& lists) {
  // The copies are made in task order; their compression runs afterwards, two at a time where
  // two cores are free, and its warnings join the messages where they belong in that order.
  struct TCompression {
    std::string Source;
    std::string Copy;
    int64_t Size = 0;
    size_t After = 0;  // messages[After - 1] is the copy's note
    std::string Warning;
  };
  std::vector<std::pair<uint8_t, std::string>> messages;
  std::vector<TCompression> jobs;
  // The messages join the list in task order, each compression's warning after its copy's note;
  // a compression that ended the run leaves the messages before it reported.
  auto report = [&] {
    size_t next_job = 0;
    for (size_t m = 0; m <= messages.size(); ++m) {
      for (; next_job < jobs.size() && jobs[next_job].After == m; ++next_job) {
        if (!jobs[next_job].Warning.empty()) AddError(sevWarning, jobs[next_job].Warning);
      }
      if (m < messages.size()) AddError(messages[m].first, messages[m].second);
    }
  };
  for (TTaskArray& list : lists) {
    for (TTask& task : list) {
      // An extraction writes the entry as stored; compression has no meaning for it. After an
      // interrupt no archive is worked on, so no more copies are made.
      if (!task.Compress || task.Action == actExtract || Interrupted()) continue;
      if (dry_run_) {
        AddError(sevNote, "Compressing " + task.DiskFile);
        dry_run_->PlanCopy(task, task.DiskFile + "~", View());
        continue;
      }
      messages.emplace_back(sevNote, "Compressing " + task.DiskFile);
      const std::string copy = task.DiskFile + "~";
      // A file already there is the user's: it is neither overwritten nor deleted later. The
      // copy is recorded before its name is taken, so a kill leaves no copy the record does not
      // know; a name another process took in between is recorded as not this run's.
      record_.Created(copy);
      TFile taken;
      const bool ours = taken.TryOpen(copy, TOpenMode::kCreateNew);
      taken.Close();
      if (ours) {
        copies_.push_back(copy);
      } else {
        record_.Created(copy, false);
      }
      // A source that cannot be read is skipped with a warning; a copy that cannot be written
      // (no space, a file-size limit) ends the run like every failed write.
      TFile source;
      const bool readable = ours && source.TryOpen(task.DiskFile, TOpenMode::kRead);
      if (!readable) {
        const std::string cause = ours ? LastFailureCause() : std::string();
        messages.emplace_back(sevWarning,
                              "Can't make a copy of " + task.DiskFile + " for compressing");
        if (!cause.empty()) messages.emplace_back(sevWarning, "Can't read " + task.DiskFile + ": " + cause);
        continue;
      }
      // The copy is scratch: the compression writes it straight (it goes at the end of the
      // run, and is never flushed).
      TCompression job;
      job.Source = task.DiskFile;
      job.Copy = copy;
      job.Size = source.Size();
      source.Close();
      task.DiskFile = copy;
      job.After = messages.size();
      jobs.push_back(std::move(job));
    }
  }
  // Each compression holds its file and its packed form; two run at once only while the two
  // files together are at most the largest one plus 16 MiB, so that memory stays within twice
  // the largest file and 32 MiB.
  int64_t largest = 0;
  for (const TCompression& job : jobs) largest = std::max(largest, job.Size);
  std::mutex lock;
  std::condition_variable freed;
  int64_t in_flight = 0;
  try {
    ForEachItem(jobs.size(), WorkThreads(), [&](size_t i) {
      TCompression& job = jobs[i];
      {
        std::unique_lock<std::mutex> hold(lock);
        freed.wait(hold, [&] {
          return in_flight == 0 || in_flight + job.Size <= largest + kCompressionRoom;
        });
        in_flight += job.Size;
      }
      // Whatever ends the compression (out of memory included), its share is handed back and
      // the other thread woken, so that no wait is left without its wake-up.
      struct TRelease {
        std::mutex& Lock;
        std::condition_variable& Freed;
        int64_t& InFlight;
        int64_t Size;
        ~TRelease() {
          {
            std::lock_guard<std::mutex> hold(Lock);
            InFlight -= Size;
          }
          Freed.notify_all();
        }
      } release{lock, freed, in_flight, job.Size};
      ShowProgress("Compressing " + job.Copy);
      try {
        // The copy is this run's own, empty: it is written straight.
        TFile copy(job.Copy, TOpenMode::kReadWrite);
        try {
          CompressFileInto(job.Source, copy);
        } catch (const TDorvError&) {
          copy.CloseWritten();  // a file too large to compress is kept as it is
          throw;
        }
        copy.CloseWritten();
      } catch (const TDorvError& e) {
        // A file too large to compress is stored as it is; a write that failed ends the run.
        if (!e.Cause().empty()) throw;
        job.Warning = std::string(e.what()) + "; it is stored uncompressed";
      }
    });
  } catch (...) {
    report();
    throw;
  }
  report();
}

void TDFS::PlanOnly(const scnparser* reader) { dry_run_ = std::make_unique<TDryRun>(reader); }

std::vector<TPlannedArchive> TDFS::DescribePlan() { return dorv::DescribePlan(View(), *dry_run_); }

int64_t TDFS::DiskFileSize(const std::string& path) const {
  return dry_run_ ? dry_run_->SizeOf(path) : FileSizeOf(path);
}

bool TDFS::NeedsRebuild(const TTaskArray& list, TdorvBIG* big, bool extra) const {
  for (const TTask& task : list) {
    if (task.Action == actAdd || !big) return true;
    if (task.Action != actReplace) continue;
    const int32_t k = EntryPosition(*big, task.FileName, extra);
    if (k < 0 || k >= big->EntryCount) return true;
    const TBigEntry& e = big->Files[static_cast<size_t>(k)];
    if (e.Offset == 0 || e.Size != DiskFileSize(task.DiskFile)) return true;
  }
  return false;
}

void TDFS::DecideRebuilds(TBigTask& lists, std::vector<bool>& rebuild,
                          const std::vector<std::unique_ptr<TdorvBIG>>& bigs,
                          const std::vector<std::string>& locked, bool extra) {
  for (size_t i = 0; i < lists.size(); ++i) {
    rebuild[i] = NeedsRebuild(lists[i], bigs[i].get(), extra);
    // Two entries whose names differ only in letter case would become one file in the unpack
    // folder: such an archive is worked on in place or not at all.
    if (rebuild[i] && locked[i].empty() && bigs[i]) {
      const auto pairs = LetterCasePairs(*bigs[i]);
      if (!pairs.empty()) {
        const auto& files = bigs[i]->Files;
        AddError(sevWarning, "Can't rebuild " + DisplayName(i, extra) + " - its entries '" +
                                 std::string(files[static_cast<size_t>(pairs[0].first)].Name) + "' and '" +
                                 std::string(files[static_cast<size_t>(pairs[0].second)].Name) +
                                 "' differ only in letter case and would become one file; its "
                                 "tasks are skipped");
        lists[i].clear();
        rebuild[i] = false;
        continue;
      }
    }
    if (rebuild[i] && !locked[i].empty()) {
      AddError(sevWarning, "Can't rebuild " + DisplayName(i, extra) + " - " + locked[i] +
                               "; its tasks are skipped");
      lists[i].clear();
      rebuild[i] = false;
    }
  }
}

}  // namespace dorv
