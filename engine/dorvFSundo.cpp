#include "engine/dorvFSundo.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/error.h"
#include "common/journal.h"
#include "common/names.h"
#include "common/strutil.h"
#include "engine/dorvFSrecord.h"

namespace dorv {
namespace {

constexpr char kNext[] = "~next";        // the restore point of the run at work
constexpr char kDone[] = "~done";        // a restore point being removed after its undo
constexpr char kRecordName[] = "~record";  // its list while the run works
constexpr char kListName[] = "~restore";   // its list once the run has ended
constexpr char kUndoing[] = "~undoing";    // -undo has begun to apply it
constexpr char kListHead[] = "dorvFS restore point";
// Files up to this size that kept their size are compared byte for byte at the end of a run:
// the header files and the index a run writes again unchanged are not kept.
constexpr int64_t kCompareLimit = int64_t{64} << 20;

// How a file of the system is restored.
enum class TKind : char {
  kWhole = 'F',    // its old file is kept: it is renamed back
  kJournal = 'J',  // changed in place: the journal of its overwritten bytes is put back
  kNew = 'N',      // the run made it: it is removed
};

struct TListed {
  TKind Kind = TKind::kNew;
  std::string Piece;  // the file kept in the restore point's folder; "-" for none
  int64_t Before = 0;  // kJournal: the file's time of last change before the run
  TFileStamp After;    // the file after the run; Size -1 when there was none
  std::string Name;    // the file of the system, as ListedName gives it
};

std::string Root(const std::string& fs_dir) { return JoinPath(fs_dir, kUndoRoot); }

// The file of the system a listed name stands for.
std::string TargetOf(const std::string& fs_dir, const std::string& name) {
  return JoinPath(fs_dir, name);
}

// A list is read from the folder, which anyone may have written: only a plain name of a file
// in the system folder is a file to restore, and only a number names a kept file.
bool ListedFile(const std::string& name) { return !IsUnsafeFileName(name) && name != kUndoRoot; }
bool PieceName(const std::string& name) {
  return !name.empty() && name.size() <= 18 &&
         name.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> SplitTabs(const std::string& line, size_t parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    const size_t tab = line.find('\t', at);
    if (tab == std::string::npos) return {};
    out.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  out.push_back(line.substr(at));
  return out;
}

bool ToInt(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0';
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  TFile file;
  if (!file.TryOpen(path, TOpenMode::kRead)) return lines;
  std::string text(static_cast<size_t>(file.Size()), '\0');
  text.resize(file.Read(text.data(), text.size()));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short by a kill
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The numbered restore points of a system, oldest first.
std::vector<int64_t> Points(const std::string& fs_dir) {
  std::vector<int64_t> points;
  for (const TDirEntry& e : ListDirectory(Root(fs_dir))) {
    int64_t n = 0;
    if (e.IsDir && e.Name.find_first_not_of("0123456789") == std::string::npos &&
        ToInt(e.Name, n)) {
      points.push_back(n);
    }
  }
  std::sort(points.begin(), points.end());
  return points;
}

std::string PointFolder(const std::string& fs_dir, int64_t n) {
  return JoinPath(Root(fs_dir), std::to_string(n));
}

std::string TimeText(int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  char text[32] = "an unknown time";
  if (const std::tm* local = std::localtime(&t)) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  }
  return text;
}

std::string StampText(const TFileStamp& s) {
  return std::to_string(s.Size) + '\t' + std::to_string(s.Modified) + '\t' +
         std::to_string(s.Id.Volume) + ':' + std::to_string(s.Id.High) + ':' +
         std::to_string(s.Id.Low);
}

bool ParseStamp(const std::string& size, const std::string& modified, const std::string& id,
                TFileStamp& s) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> p;
    size_t at = 0;
    for (size_t colon; (colon = id.find(':', at)) != std::string::npos; at = colon + 1) {
      p.push_back(id.substr(at, colon - at));
    }
    p.push_back(id.substr(at));
    return p;
  }();
  int64_t v = 0, h = 0, l = 0;
  if (parts.size() != 3 || !ToInt(size, s.Size) || !ToInt(modified, s.Modified) ||
      !ToInt(parts[0], v) || !ToInt(parts[1], h) || !ToInt(parts[2], l)) {
    return false;
  }
  s.Id = {static_cast<uint64_t>(v), static_cast<uint64_t>(h), static_cast<uint64_t>(l)};
  return true;
}

// The stamp of `path`, Size -1 when there is no file.
TFileStamp StampOf(const std::string& path) {
  TFileStamp s;
  if (!GetFileStamp(path, s)) {
    s = TFileStamp();
    s.Size = -1;
  }
  return s;
}

// A file as the run left it: the same size and time of last change. Its identity is left out:
// a copy of the whole folder (a backup put back) keeps its restore points usable.
bool SameState(const TFileStamp& now, const TFileStamp& after) {
  return now.Size == after.Size && now.Modified == after.Modified;
}

bool SameBytes(const std::string& a, const std::string& b) {
  TFile fa, fb;
  if (!fa.TryOpen(a, TOpenMode::kRead) || !fb.TryOpen(b, TOpenMode::kRead)) return false;
  if (fa.Size() != fb.Size()) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const size_t na = fa.Read(ba.data(), ba.size());
    const size_t nb = fb.Read(bb.data(), bb.size());
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return true;
  }
}

// Writes `text` as file `path`, on the disk before it returns; false when it cannot.
bool WriteFlushed(const std::string& path, const std::string& text) {
  TFile file;
  if (!file.TryOpen(path, TOpenMode::kCreate)) return false;
  try {
    file.WriteBuffer(text.data(), text.size());
    file.Flush();
  } catch (const TDorvError&) {
    return false;
  }
  return file.Close();
}

// The time of the run a restore point's list (its lines) is of; false when its head is not one.
bool RunTime(const std::vector<std::string>& list, int64_t& when) {
  if (list.empty()) return false;
  const std::vector<std::string> head = SplitTabs(list[0], 2);
  return head.size() == 2 && head[0] == kListHead && ToInt(head[1], when);
}

// Removes restore point `n`; returns when its run was, as ", of the run of <time>" ("" unknown).
std::string DropPoint(const std::string& fs_dir, int64_t n) {
  const std::string folder = PointFolder(fs_dir, n);
  int64_t when = 0;
  const bool known = RunTime(Lines(JoinPath(folder, kListName)), when);
  RemoveDirWithFiles(folder);
  return known ? ", of the run of " + TimeText(when) : std::string();
}

// Drops the oldest restore points beyond kRestorePointsKept, each with a NOTE.
void DropOld(const std::string& fs_dir, std::vector<std::string>& remarks) {
  std::vector<int64_t> points = Points(fs_dir);
  for (size_t i = 0; i + kRestorePointsKept < points.size(); ++i) {
    remarks.push_back("NOTE   The oldest restore point" + DropPoint(fs_dir, points[i]) +
                      " is dropped: " + Root(fs_dir) + " keeps the last " +
                      std::to_string(kRestorePointsKept) + " runs");
  }
}

// Makes the restore point filled in `folder` (its list "~record") the newest: each file is
// stamped as it is now, what the run did not change is dropped. Nothing is kept when nothing
// was changed.
void Seal(const std::string& fs_dir, const std::string& folder,
          std::vector<std::string>& remarks) {
  std::string list = std::string(kListHead) + '\t' + std::to_string(std::time(nullptr)) + '\n';
  // A run that only made new files (-c into an empty folder) replaced nothing to take back.
  bool replaced = false;
  for (const std::string& line : Lines(JoinPath(folder, kRecordName))) {
    const std::vector<std::string> f = SplitTabs(line, 4);
    int64_t before = 0;
    if (f.size() != 4 || f[0].size() != 1 || !ToInt(f[2], before) || !ListedFile(f[3]) ||
        !(f[1] == "-" || PieceName(f[1]))) {
      continue;
    }
    const TKind kind = static_cast<TKind>(f[0][0]);
    const std::string target = TargetOf(fs_dir, f[3]);
    const std::string piece = JoinPath(folder, f[1]);
    const TFileStamp after = StampOf(target);
    bool keep = true;
    if (kind == TKind::kWhole) {
      TFileStamp old;
      // A kill between the keeping of the old file and the rename leaves the file as it was.
      keep = GetFileStamp(piece, old) && !(after.Size >= 0 && after.Id == old.Id);
      // Written again with the same bytes: the old file takes its place back, with its time of
      // last change, so that the restore points before this one still find it as they left it.
      if (keep && after.Size == old.Size && old.Size <= kCompareLimit &&
          SameBytes(piece, target) && MoveFileOver(piece, target)) {
        continue;
      }
    } else if (kind == TKind::kJournal) {
      keep = FileExists(piece);
    } else if (kind == TKind::kNew) {
      keep = after.Size >= 0;
    } else {
      keep = false;
    }
    if (!keep) {
      if (f[1] != "-") RemoveFile(piece);
      continue;
    }
    replaced = replaced || kind != TKind::kNew;
    list += f[0] + '\t' + f[1] + '\t' + f[2] + '\t' + StampText(after) + '\t' + f[3] + '\n';
  }
  if (!replaced) {
    RemoveDirWithFiles(folder);
    RemoveDir(Root(fs_dir));  // only when empty
    return;
  }
  const std::vector<int64_t> points = Points(fs_dir);
  const std::string sealed = PointFolder(fs_dir, points.empty() ? 1 : points.back() + 1);
  if (!WriteFlushed(JoinPath(folder, kListName), list) || !RenameFolder(folder, sealed)) {
    remarks.push_back("WARNING   The restore point of this run can't be kept in " +
                      Root(fs_dir) + ": " + LastFailureCause() + "; -undo can't take it back");
    RemoveDirWithFiles(folder);
    return;
  }
  RemoveFile(JoinPath(sealed, kRecordName));
  DropOld(fs_dir, remarks);
}

// What a killed run or a killed -undo left in the restore points' folder.
void FinishLeftovers(const std::string& fs_dir, std::vector<std::string>& remarks) {
  const std::string root = Root(fs_dir);
  if (!DirectoryExists(root)) return;
  const std::string done = JoinPath(root, kDone);
  if (DirectoryExists(done)) RemoveDirWithFiles(done);
  const std::string next = JoinPath(root, kNext);
  if (!DirectoryExists(next)) return;
  const size_t before = Points(fs_dir).size();
  Seal(fs_dir, next, remarks);
  if (Points(fs_dir).size() > before || !remarks.empty()) {
    remarks.insert(remarks.begin(), "NOTE   A run in " + fs_dir +
                                        " was stopped before its end: what it changed is a "
                                        "restore point, which -undo takes back");
  }
}

}  // namespace

TRestorePoint::TRestorePoint(const std::string& fs_dir)
    : fs_dir_(fs_dir), folder_(JoinPath(Root(fs_dir), kNext)) {
  FinishLeftovers(fs_dir_, remarks_);
}

std::string TRestorePoint::ListedName(const std::string& target) const {
  const std::string dir = ExtractFileDir(target);
  if (!SameDirectory(dir.empty() ? "." : dir, fs_dir_)) return {};
  const size_t k = target.find_last_of(std::string("/") + kPathSep);
  const std::string name = k == std::string::npos ? target : target.substr(k + 1);
  return ListedFile(name) ? name : std::string();
}

bool TRestorePoint::Record(const std::string& line) {
  if (void_) return false;
  const std::string list = JoinPath(folder_, kRecordName);
  if (!started_) {
    MakeDir(Root(fs_dir_));
    if (!MakeDir(folder_)) {
      void_ = true;
      why_void_ = folder_ + " can't be made: " + LastFailureCause();
      return false;
    }
    started_ = true;
  }
  TFile file;
  const bool ok = file.TryOpen(list, FileExists(list) ? TOpenMode::kReadWrite : TOpenMode::kCreate);
  try {
    if (ok) {
      file.Seek(file.Size());
      file.WriteBuffer(line.data(), line.size());
      file.WriteBuffer("\n", 1);
    }
  } catch (const TDorvError& e) {
    void_ = true;
    why_void_ = e.what();
    return false;
  }
  if (!ok || !file.Close()) {
    void_ = true;
    why_void_ = list + " can't be written: " + LastFailureCause();
    return false;
  }
  return true;
}

void TRestorePoint::Replacing(const std::string& target) {
  std::lock_guard<std::mutex> hold(lock_);
  if (void_ || closed_) return;
  const std::string name = ListedName(target);
  // A file outside the system folder (an extra archive elsewhere) is not kept.
  if (name.empty() || std::find(kept_.begin(), kept_.end(), name) != kept_.end()) return;
  kept_.push_back(name);
  if (!FileExists(target)) {
    Record(std::string(1, static_cast<char>(TKind::kNew)) + "\t-\t0\t" + name);
    return;
  }
  const std::string piece = std::to_string(++pieces_);
  if (!Record(std::string(1, static_cast<char>(TKind::kWhole)) + '\t' + piece + "\t0\t" + name)) {
    return;
  }
  const std::string path = JoinPath(folder_, piece);
  if (LinkFile(target, path)) return;
  // A disk without second names gets a copy, with the file's time of last change.
  TFileStamp stamp;
  if (GetFileStamp(target, stamp) && CopyFileReplacing(target, path, TSync::kUnflushed)) {
    TFile copy;
    try {
      if (copy.TryOpen(path, TOpenMode::kReadWrite)) {
        copy.Flush();
        copy.Close();
        if (SetModifiedTime(path, stamp.Modified)) return;
      }
    } catch (const TDorvError&) {
    }
  }
  void_ = true;
  why_void_ = "the old " + target + " can't be kept: " + LastFailureCause();
}

bool TRestorePoint::KeepJournal(const std::string& file, const std::string& journal,
                                const TFileStamp& before) {
  std::lock_guard<std::mutex> hold(lock_);
  if (void_ || closed_) return false;
  const std::string name = ListedName(file);
  // A file kept whole already is restored from that; one outside the system folder is not kept.
  if (name.empty() || std::find(kept_.begin(), kept_.end(), name) != kept_.end()) return false;
  const std::string piece = std::to_string(++pieces_);
  if (!Record(std::string(1, static_cast<char>(TKind::kJournal)) + '\t' + piece + '\t' +
              std::to_string(before.Modified) + '\t' + name)) {
    return false;
  }
  // The journal lies in the system folder, as the restore point does: a rename keeps it.
  if (MoveFileOver(journal, JoinPath(folder_, piece))) return true;
  void_ = true;
  why_void_ = "the journal of " + file + " can't be kept: " + LastFailureCause();
  return false;
}

void TRestorePoint::MakeRoom(int64_t kept, int64_t largest) {
  std::lock_guard<std::mutex> hold(lock_);
  if (void_ || kept <= 0) return;
  int64_t free = FreeSpace(fs_dir_);
  for (const int64_t n : Points(fs_dir_)) {
    if (free < 0 || free >= kept + largest) return;
    remarks_.push_back("NOTE   The oldest restore point" + DropPoint(fs_dir_, n) +
                       " is dropped: the disk of " + fs_dir_ + " needs its room for this run");
    free = FreeSpace(fs_dir_);
  }
  if (free < 0 || free >= kept + largest) return;
  void_ = true;
  why_void_ = "the disk of " + fs_dir_ + " has no room to keep the old archives (" +
              std::to_string(kept) + " bytes) beside the new ones";
}

std::vector<std::string> TRestorePoint::Close() {
  std::vector<std::string> remarks = std::move(remarks_);
  remarks_.clear();
  if (closed_) return remarks;
  closed_ = true;
  if (void_) {
    if (started_) RemoveDirWithFiles(folder_);
    RemoveDir(Root(fs_dir_));  // only when empty
    remarks.push_back("WARNING   -undo can't take this run back: " + why_void_);
    return remarks;
  }
  if (started_) Seal(fs_dir_, folder_, remarks);
  return remarks;
}

TRestoreSummary SummarizeRestorePoints(const std::string& fs_dir) {
  TRestoreSummary summary;
  for (int64_t n : Points(fs_dir)) {
    const std::string folder = PointFolder(fs_dir, n);
    ++summary.Count;
    for (const TDirEntry& e : ListDirectory(folder)) {
      TFileStamp s;
      if (!e.IsDir && GetFileStamp(JoinPath(folder, e.Name), s)) summary.Bytes += s.Size;
    }
  }
  return summary;
}

TUndoResult UndoLastRun(const std::string& fs_dir) {
  TUndoResult result;
  std::vector<std::string>& out = result.Lines;
  // An in-place write a kill left unfinished is put back first, as any run does.
  const std::string suffix = JournalPath("");
  for (const TDirEntry& e : ListDirectory(fs_dir)) {
    if (e.IsDir || e.Name.size() <= suffix.size() ||
        e.Name.compare(e.Name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const TError report =
        RecoverArchive(JoinPath(fs_dir, e.Name.substr(0, e.Name.size() - suffix.size())), true);
    if (!report.Msg.empty()) {
      out.push_back(std::string(report.Severity == sevNote ? "NOTE" : "WARNING") + "   " +
                    report.Msg);
    }
  }
  FinishLeftovers(fs_dir, out);
  const std::vector<int64_t> points = Points(fs_dir);
  if (points.empty()) {
    RemoveDir(Root(fs_dir));  // left empty by an undo that was killed at its end
    out.push_back("Nothing to undo: " + fs_dir + " holds no restore point");
    return result;
  }
  const std::string folder = PointFolder(fs_dir, points.back());
  const std::vector<std::string> lines = Lines(JoinPath(folder, kListName));
  std::vector<TListed> listed;
  int64_t when = 0;
  bool readable = RunTime(lines, when);
  for (size_t i = 1; readable && i < lines.size(); ++i) {
    const std::vector<std::string> f = SplitTabs(lines[i], 7);
    TListed l;
    readable = f.size() == 7 && f[0].size() == 1 && ToInt(f[2], l.Before) &&
               ParseStamp(f[3], f[4], f[5], l.After) && !f[6].empty();
    if (!readable) break;
    l.Kind = static_cast<TKind>(f[0][0]);
    l.Piece = f[1];
    l.Name = f[6];
    readable = ListedFile(l.Name) &&
               (l.Kind == TKind::kNew ? l.Piece == "-"
                                      : (l.Kind == TKind::kWhole || l.Kind == TKind::kJournal) &&
                                            PieceName(l.Piece));
    listed.push_back(std::move(l));
  }
  if (!readable) {
    out.push_back("WARNING   Can't undo with the restore point " + folder +
                  ": its list " + kListName + " can't be read; nothing was restored");
    return result;
  }
  const std::string run = "the run of " + TimeText(when);
  const std::string marker = JoinPath(folder, kUndoing);
  // Every file is checked before the first is restored: a restore point is applied whole.
  if (!FileExists(marker)) {
    for (const TListed& l : listed) {
      const std::string target = TargetOf(fs_dir, l.Name);
      const std::string piece = JoinPath(folder, l.Piece);
      std::string why;
      if (l.Kind != TKind::kNew && !FileExists(piece)) {
        why = "its copy of " + target + " (" + piece + ") is missing";
      } else if (!SameState(StampOf(target), l.After)) {
        why = target + " was changed after that run, by another program or by hand";
      }
      if (!why.empty()) {
        out.push_back("WARNING   Can't undo " + run + ": " + why +
                      "; nothing was restored, and the restore point stays in " + folder);
        return result;
      }
    }
    if (!WriteFlushed(marker, run + "\n") || !SyncFolderOf(marker)) {
      throw TDorvError("Cannot create file " + marker, LastFailureCause());
    }
  }
  // Latest first: a file recorded twice ends with its oldest bytes.
  for (auto l = listed.rbegin(); l != listed.rend(); ++l) {
    const std::string target = TargetOf(fs_dir, l->Name);
    const std::string piece = JoinPath(folder, l->Piece);
    if (l->Kind == TKind::kWhole) {
      if (FileExists(piece) && !MoveFileOver(piece, target)) {
        throw TDorvError("Cannot restore " + target, LastFailureCause());
      }
      out.push_back("Restored " + target);
    } else if (l->Kind == TKind::kJournal) {
      const std::string journal = JournalPath(target);
      if (FileExists(piece) && !MoveFileOver(piece, journal)) {
        throw TDorvError("Cannot restore " + target, LastFailureCause());
      }
      std::string why;
      if (FileExists(journal) && RestoreJournal(target, why) && !why.empty()) {
        throw TDorvError("Cannot restore " + target + ": its journal " + why);
      }
      SetModifiedTime(target, l->Before);
      out.push_back("Restored " + target + " (the bytes written in place)");
    } else {
      if (FileExists(target) && !RemoveFile(target)) {
        throw TDorvError("Cannot delete file " + target, LastFailureCause());
      }
      out.push_back("Removed " + target + ", which that run made");
    }
  }
  // Gone at once: a kill from here leaves "~done", which the next run removes.
  const std::string done = JoinPath(Root(fs_dir), kDone);
  if (RenameFolder(folder, done)) RemoveDirWithFiles(done);
  const int left = static_cast<int>(points.size()) - 1;
  if (left == 0) RemoveDir(Root(fs_dir));
  out.push_back("Undone: " + run + " is taken back; " + std::to_string(left) +
                (left == 1 ? " restore point is" : " restore points are") + " left");
  result.Done = true;
  return result;
}

}  // namespace dorv
