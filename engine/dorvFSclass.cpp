// Mounting, the index and header rewrite, whole-system extraction and release.
#include "engine/dorvFSclass.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <exception>
#include <functional>
#include <new>
#include <unordered_map>

#include "common/console.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/journal.h"
#include "common/names.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "common/workers.h"
#include "engine/dorvFSguard.h"
#include "engine/dorvFSrecord.h"
#include "engine/dorvFSundo.h"

namespace dorv {
namespace {

constexpr size_t kArchiveSlots = 256;  // the archive numbers an index record can hold

// An entry of the mounted archives: slot and directory position.
struct TPlace {
  uint32_t Slot = 0;
  int32_t Index = 0;
  auto operator<=>(const TPlace&) const = default;
};

}  // namespace

// An archive file that exists must open for the run's use (for work, read-only attributes are
// cleared for it, as reading it does); otherwise the run ends here, before any archive is read
// or changed.
void TDFS::ProbeArchive(const std::string& path) const {
  if (!FileExists(path)) return;
  const bool work = mode_ == TMountMode::kWork;
  if (work) ClearReadOnly(path);
  TFile probe;
  if (!probe.TryOpen(path, work ? TOpenMode::kReadWrite : TOpenMode::kRead)) {
    throw OpenError(path, LastFailureCause());
  }
}

TDFS::TDFS(const std::string& dir, TMountMode mode) : mode_(mode), asked_dir_(dir) {
  Stage = "mounting dorv FS";
  // An empty folder names no file system (the index would be looked for at the root).
  if (dir.empty()) return;
  const std::string fat_path = JoinPath(dir, "dorv.fat");
  if (mode_ == TMountMode::kNewIndex) {
    const std::vector<uint8_t> fresh = NewFatBytes();
    FAT = std::make_unique<TdorvFAT>(fat_path, fresh.data(), fresh.size());
  } else if (!FileExists(fat_path)) {
    if (mode_ != TMountMode::kRead && mode_ != TMountMode::kRepair) return;  // unmounted, silently
    const std::vector<uint8_t> fresh = NewFatBytes();
    FAT = std::make_unique<TdorvFAT>(fat_path, fresh.data(), fresh.size());
    if (mode_ == TMountMode::kRepair && AnyArchiveOf(*FAT, dir)) {
      AddError(sevNote, "No dorv.fat found in " + dir + " - a new one is made from the "
                        "archives present");
    } else {
      // Nothing to read or to repair from: the file layer names the index and says why.
      FAT.reset();
      TFile index(fat_path, TOpenMode::kRead);
      if (!ReadIndex(fat_path)) return;
    }
  } else if (!ReadIndex(fat_path)) {
    return;
  }
  FSDir = dir;
  // What the run replaces in the system is kept for -undo, the packed archives the mount
  // unpacks included.
  if (!ReadsOnly()) StartRestorePoint();
  // A record's archive byte names slots 0 to 255: archives named past them can hold no file
  // of the index and are never opened, however many names the index claims.
  size_t count = static_cast<size_t>(FAT->ArchiveCount);
  if (count > kArchiveSlots) {
    size_t named = 0;
    for (size_t i = kArchiveSlots; i < count; ++i) named += FAT->ArchiveNames[i].empty() ? 0 : 1;
    if (named > 0) {
      AddError(sevWarning, "dorv.fat names " + std::to_string(named) +
                               " archives past number 255; only archives 0 to 255 can hold "
                               "files, so those are not opened");
    }
    count = kArchiveSlots;
  }
  Bigs.resize(count);
  BigTasks.resize(count);
  Rebuild.assign(count, false);
  locked_.assign(count, std::string());

  // Every archive file must open before any is read: reading unpacks archives stored packed.
  std::vector<std::string> paths(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = FAT->ArchiveNames[i];
    if (!IsSafeRelativePath(name)) {
      if (!name.empty()) {
        AddError(sevWarning, "Archive name " + name + " leaves " + dir + "; it is not opened");
      }
      locked_[i] = "its name leaves the file-system folder";
      continue;
    }
    paths[i] = JoinPath(dir, EntryNamePath(name));
    ProbeArchive(paths[i]);
  }
  // One file in two slots (another letter case, a link) is worked on through the first only:
  // two objects on it would each write their own version of it.
  std::unordered_map<TFileId, size_t, TFileIdHash> slot_of;
  for (size_t i = 0; i < count; ++i) {
    TFileId id;
    if (paths[i].empty() || !GetFileId(paths[i], id)) continue;
    auto [it, first] = slot_of.try_emplace(id, i);
    if (first) continue;
    AddError(sevWarning, "dorv.fat names " + FAT->ArchiveNames[i] + " in slot " +
                             std::to_string(i) + ", the file of slot " +
                             std::to_string(it->second) + " (" +
                             FAT->ArchiveNames[it->second] + "); slot " + std::to_string(i) +
                             " is not worked on");
    paths[i].clear();
    locked_[i] = "its file is the archive of slot " + std::to_string(it->second);
  }
  for (const std::string& path : paths) {
    if (!path.empty()) Recover(path);
  }
  try {
    for (size_t i = 0; i < count; ++i) {
      if (paths[i].empty() || !FileExists(paths[i])) continue;
      Bigs[i] = std::make_unique<TdorvBIG>(paths[i], ArchivesReadOnly());
      AddError(sevNote, "Opening " + paths[i]);
      LockIfUnworkable(*Bigs[i], Bigs[i]->ReadDirectory(), locked_[i]);
    }
  } catch (...) {
    // Mounting stops here, and no destructor will run: every archive already unpacked from
    // its packed form is packed back, so none is left changed.
    try {
      Free();
    } catch (...) {
      // The failure that stopped the mounting is the one reported.
    }
    throw;
  }
  Mounted = true;
  if (mode_ != TMountMode::kRead) guard_.AddSystem(dir, FAT.get());
  // The named temporaries of the files this run writes into the system go into its record, so
  // that the next run removes those a kill left.
  if (!ReadsOnly()) SetTemporaryHook([this](const std::string& path) { record_.Created(path); });
}

void TDFS::Recover(const std::string& path) {
  const TError report = RecoverArchive(path, !ArchivesReadOnly());
  if (!report.Msg.empty()) AddError(report.Severity, report.Msg);
}

bool TDFS::ReadIndex(const std::string& fat_path) {
  TFile index;
  if (!index.TryOpen(fat_path, TOpenMode::kRead)) {
    AddError(sevFatal, OpenError(fat_path, LastFailureCause()).what());
    return false;
  }
  index.Close();
  try {
    FAT = std::make_unique<TdorvFAT>(fat_path);
  } catch (const TDorvError& e) {
    // An index that opens but cannot be read is damaged: -fix makes a new one once it is gone.
    AddError(sevNote, "To make a new dorv.fat from the archives, move " + fat_path +
                          " aside, then run -fix on " + ExtractFileDir(fat_path));
    AddError(sevFatal, e.what());
    return false;
  }
  return true;
}

bool TDFS::AnyArchiveOf(const TdorvFAT& fat, const std::string& dir) const {
  for (const std::string& name : fat.ArchiveNames) {
    if (FileExists(JoinPath(dir, EntryNamePath(name)))) return true;
  }
  return false;
}

TDFS::~TDFS() {
  SetTemporaryHook(nullptr);
  // A run that ends before the clean-up stage removes its compressed copies all the same.
  for (const std::string& copy : copies_) RemoveFile(copy);
  if (record_.Active()) record_.Drop();
  try {
    Free();
  } catch (...) {
    // Closing on the way out of a failed run: the failure already being reported wins.
  }
}

void TDFS::LockIfUnworkable(const TdorvBIG& big, int32_t read_result, std::string& reason) {
  if (read_result != 0) {
    reason = kNotReadable;
  } else {
    std::string bad = big.FirstUnsafeName();
    if (!bad.empty() || big.IndexOf("") >= 0) {
      reason = "its entry '" + bad + "' can't be a file name";
    }
  }
}

void TDFS::MountBigs(const TBigMountArray& mounts) {
  Stage = "mounting bigs";
  if (mounts.empty()) return;
  const size_t count = mounts.size();
  ExtraBigs.resize(count);
  ExtraTasks.resize(count);
  ExtraRebuild.assign(count, false);
  extra_locked_.assign(count, std::string());
  for (const TBigMount& m : mounts) {
    ProbeArchive(m.Path);
    if (mode_ != TMountMode::kRead) guard_.AddArchive(m.Path);
  }
  for (const TBigMount& m : mounts) Recover(m.Path);
  for (size_t k = 0; k < count; ++k) {
    if (!FileExists(mounts[k].Path)) continue;
    // One file is one archive: a second object on it would lose one of the two changes. (A
    // mount that only reads loses nothing; a dry run plans on the file a copy would come from.)
    const std::string open = ArchivesReadOnly() ? std::string() : OpenArchiveAt(mounts[k].Path);
    if (!open.empty()) {
      AddError(sevWarning, "Can't mount " + mounts[k].Path + " - that file is the archive " +
                               open + ", open already");
      continue;
    }
    ExtraBigs[k] = std::make_unique<TdorvBIG>(mounts[k].Path, ArchivesReadOnly());
    AddError(sevNote, "Opening " + mounts[k].Path);
    int32_t result = ExtraBigs[k]->ReadDirectory();
    if (result != 0) AddError(sevFatal, "Error opening " + mounts[k].Path);
    LockIfUnworkable(*ExtraBigs[k], result, extra_locked_[k]);
    ExtraBigs[k]->BigId = mounts[k].Id;
  }
}

std::string TDFS::OpenArchiveAt(const std::string& path) const {
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (Bigs[i] && SameFile(path, Bigs[i]->FileName)) return DisplayName(i, false);
  }
  for (size_t k = 0; k < ExtraBigs.size(); ++k) {
    if (ExtraBigs[k] && SameFile(path, ExtraBigs[k]->FileName)) return DisplayName(k, true);
  }
  return {};
}

void TDFS::IndexEntries() {
  size_t count = 0;
  for (const auto& big : Bigs) count += big ? big->Files.size() : 0;
  FAT->Entries.reserve(count);
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i]) continue;
    TdorvBIG& big = *Bigs[i];
    for (int32_t k = 0; k < big.EntryCount; ++k) {
      TFatEntry entry;
      try {
        big.FillFatEntry(k, entry);
      } catch (const TDorvError& e) {
        // The game could not read such an entry either; the rest of the index is still right.
        AddError(sevWarning, std::string(e.what()) + "; it is left out of dorv.fat");
        continue;
      }
      FAT->AddEntry(static_cast<uint8_t>(i), entry);
    }
  }
}

std::vector<int64_t> TDFS::MissingArchiveRecords() const {
  std::vector<int64_t> missing(Bigs.size(), -1);
  if (!FAT || mode_ == TMountMode::kNewIndex) return missing;
  for (size_t i = 0; i < Bigs.size(); ++i) {
    const std::string& name = FAT->ArchiveNames[i];
    if (Bigs[i] || name.empty() || !IsSafeRelativePath(name)) continue;
    if (!FileExists(JoinPath(FSDir.empty() ? asked_dir_ : FSDir, EntryNamePath(name)))) {
      missing[i] = 0;
    }
  }
  for (const TFatEntry& r : FAT->Entries) {
    if (r.Archive < missing.size() && missing[r.Archive] >= 0) ++missing[r.Archive];
  }
  // An archive no record names loses nothing by being absent.
  for (int64_t& n : missing) {
    if (n == 0) n = -1;
  }
  return missing;
}

void TDFS::FormNewFat() {
  if (!Mounted) return;
  Stage = "forming new fat";
  const std::vector<int64_t> missing = MissingArchiveRecords();
  for (size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] < 0) continue;
    AddError(sevWarning, JoinPath(FSDir, FAT->ArchiveNames[i]) + " named by dorv.fat is missing: " +
                             "its " + std::to_string(missing[i]) +
                             (missing[i] == 1 ? " file leaves" : " files leave") + " dorv.fat");
  }
  FAT->Clear();
  try {
    IndexEntries();
  } catch (const std::bad_alloc&) {
    throw TDorvError("Cannot rebuild " + FAT->FileName + ": its records need more memory than "
                     "this program can have");
  }
  AddError(sevNote, "Rewriting dorv.fat");
  FAT->Save();
}

void TDFS::FormNewBH() {
  if (!Mounted) return;
  Stage = "forming new BH files";
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i]) continue;
    const std::string path = JoinPath(FSDir, HeaderFileName(static_cast<int>(i)));
    const std::string archive = OpenArchiveAt(path);
    if (!archive.empty()) {
      AddError(sevWarning, "Can't write " + path + " - that file is the archive " + archive);
      continue;
    }
    Bigs[i]->WriteHeaderFile(path);
    AddError(sevNote, path + " generated");
  }
}

void TDFS::ExtractAll(const std::string& out_dir) {
  Stage = "decompiling dorv fs";
  // An entry is written unless its name can't be a file or its data lie outside its archive.
  // Names that differ only in letter case give one file where the OS ignores case (and on
  // POSIX, where the file layer follows it): the later entry's data remain, and a WARNING names
  // the two when they are spelt differently. The entries that fold alike are found by sorting
  // places by a hash of the folded name (16 bytes an entry, never the names).
  auto writes = [&](const TdorvBIG& big, int32_t k) {
    return !IsUnsafeFileName(FlattenName(big.Files[static_cast<size_t>(k)].Name)) &&
           big.EntryFault(k).empty();
  };
  auto name_at = [&](const TPlace& p) { return Bigs[p.Slot]->Files[static_cast<size_t>(p.Index)].Name; };
  auto key_of = [](std::string_view name) {
    return static_cast<uint64_t>(std::hash<std::string>()(FoldedName(name)));
  };
  std::vector<std::pair<uint64_t, TPlace>> keyed;
  size_t count = 0;
  for (const auto& big : Bigs) count += big ? big->Files.size() : 0;
  keyed.reserve(count);
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i]) continue;
    for (int32_t k = 0; k < Bigs[i]->EntryCount; ++k) {
      if (writes(*Bigs[i], k)) {
        keyed.push_back({key_of(Bigs[i]->Files[static_cast<size_t>(k)].Name),
                         TPlace{static_cast<uint32_t>(i), k}});
      }
    }
  }
  std::sort(keyed.begin(), keyed.end());
  // (later, earlier) of each two entries that write one file one after the other, spelt
  // differently; in the order of the later.
  std::vector<std::pair<TPlace, TPlace>> case_pairs;
  ForEachSharedHash(keyed, [&](auto first, auto last) {
    std::vector<std::pair<std::string, TPlace>> run;
    for (auto j = first; j != last; ++j) run.emplace_back(FoldedName(name_at(j->second)), j->second);
    std::sort(run.begin(), run.end());
    for (size_t j = 1; j < run.size(); ++j) {
      if (run[j].first == run[j - 1].first &&
          FlattenName(name_at(run[j].second)) != FlattenName(name_at(run[j - 1].second))) {
        case_pairs.emplace_back(run[j].second, run[j - 1].second);
      }
    }
  });
  std::vector<std::pair<uint64_t, TPlace>>().swap(keyed);  // its memory goes back
  std::sort(case_pairs.begin(), case_pairs.end());
  size_t next_pair = 0;

  const unsigned threads = FileWorkThreads();
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i] || Interrupted()) continue;
    TdorvBIG& big = *Bigs[i];
    AddError(sevNote, "extracting " + big.FileName);
    // The warnings of the entries before `before`, in entry order.
    int32_t reported = 0;
    auto report = [&](int32_t before) {
      for (int32_t k = reported; k < before; ++k) {
        const std::string name(big.Files[static_cast<size_t>(k)].Name);
        if (IsUnsafeFileName(FlattenName(name))) {
          AddError(sevWarning, "Skipping entry '" + name + "' of " + big.FileName +
                                   ": it can't be a file name");
          continue;
        }
        const std::string fault = big.EntryFault(k);
        if (!fault.empty()) {
          AddError(sevWarning, "Can't extract '" + name + "' of " + big.FileName + ": " + fault);
          continue;
        }
        const TPlace here{static_cast<uint32_t>(i), k};
        while (next_pair < case_pairs.size() && case_pairs[next_pair].first < here) ++next_pair;
        if (next_pair < case_pairs.size() && case_pairs[next_pair].first == here) {
          const TPlace was = case_pairs[next_pair].second;
          AddError(sevWarning, "Entries '" + std::string(name_at(was)) + "' of " +
                                   Bigs[was.Slot]->FileName + " and '" + name + "' of " +
                                   big.FileName +
                                   " differ only in letter case and give one file; it holds the "
                                   "later one");
        }
      }
      reported = std::max(reported, before);
    };
    // The archive's files are written by a few threads: the entries of one output file fall to
    // one thread by the hash of its folded name and are written by it in entry order. The
    // warnings wait for the writes, so that a write that fails ends the list where it did when
    // the entries were written one by one.
    TFirstFailure failed;
    std::atomic<size_t> done{0};
    ForEachItem(threads, threads, [&](size_t t) {
      // The entries before one that failed are still written, as one by one.
      for (int32_t k = 0; k < failed.Item() && k < big.EntryCount && !Interrupted(); ++k) {
        const std::string_view name = big.Files[static_cast<size_t>(k)].Name;
        if (threads > 1 && key_of(name) % threads != t) continue;
        if (!writes(big, k)) continue;
        try {
          // A failure ends the run.
          big.ExportEntry(k, JoinPath(out_dir, EntryNamePath(FlattenName(name))));
        } catch (...) {
          failed.Note(k);
          return;
        }
        const size_t n = ++done;
        if (n % 64 == 0) {
          ShowProgress("Extracting " + big.FileName + ": " + std::to_string(n) + " of " +
                       std::to_string(big.EntryCount));
        }
      }
    });
    if (failed.Item() < big.EntryCount) {
      report(static_cast<int32_t>(failed.Item()));
      failed.Rethrow();
    }
    report(big.EntryCount);
  }
  EndProgress();
}

void TDFS::Free() {
  const std::string stage = Stage;
  Stage = "closing bigs";
  // Every archive is closed even when one fails; the first failure is thrown at the end.
  std::exception_ptr first;
  auto release = [&](std::vector<std::unique_ptr<TdorvBIG>>& slots) {
    for (auto& slot : slots) {
      if (!slot) continue;
      std::unique_ptr<TdorvBIG> big = std::move(slot);
      try {
        std::string warning = big->Release();
        if (!warning.empty()) AddError(sevWarning, warning);
      } catch (const TDorvError&) {
        if (!first) first = std::current_exception();
      }
    }
  };
  FAT.reset();
  Mounted = false;
  release(Bigs);
  release(ExtraBigs);
  EndRestorePoint();
  Stage = stage;
  if (first) std::rethrow_exception(first);
}

void TDFS::StartRestorePoint() {
  restore_ = std::make_unique<TRestorePoint>(FSDir);
  SetReplaceHook([this](const std::string& target) { restore_->Replacing(target); });
  SetJournalKeeper([this](const std::string& file, const std::string& journal,
                          const TFileStamp& before) {
    return restore_->KeepJournal(file, journal, before);
  });
}

void TDFS::EndRestorePoint() {
  if (!restore_) return;
  SetReplaceHook(nullptr);
  SetJournalKeeper(nullptr);
  // Beside the mode's output, which stays as it is: a person at the terminal sees them.
  for (const std::string& remark : restore_->Close()) ShowRemark(remark);
  restore_.reset();
}

void TDFS::FreeAfterFailure() {
  try {
    Free();
  } catch (const std::exception& e) {  // a destructor's caller: nothing may leave
    const std::string stage = Stage;
    Stage = "closing bigs";
    AddError(sevWarning, e.what());
    Stage = stage;
  }
}

TListTotals TDFS::ListEntries(const std::string& mask,
                              const std::function<void(const TListedEntry&)>& row) {
  Stage = "listing files";
  return ListFiles(View(), mask, row);
}

int64_t TDFS::ExtractMatching(const std::string& mask, const std::string& out_dir,
                              const std::function<bool()>& make_out) {
  Stage = "extracting files";
  return ExtractFiles(View(), mask, out_dir, make_out);
}

TTestSummary TDFS::TestFileSystem(const std::string& dir) {
  Stage = "testing dorv FS";
  return TestSystem(View(), dir);
}

TPutBack TDFS::PutBackTasks(const std::vector<TPutBackFile>& files) {
  Stage = "comparing files";
  return PlanPutBack(View(), files);
}

void TDFS::AddError(uint8_t severity, const std::string& msg) {
  Errors.push_back({severity, Stage + ": " + msg});
  if (Errors.size() % kErrorsHeld != 0 || !hand_on_) return;
  for (const TError& e : Errors) {
    if (e.Severity >= sevFatal) return;
  }
  hand_on_(Errors);
}

void RemoveTempSubDir(const std::string& n) {
  RemoveDirWithFiles(JoinPath(kTempRoot, n));
}

}  // namespace dorv
