// The files no output may replace, and entry names that meet in any letter case.
#include "engine/dorvFSguard.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "common/journal.h"
#include "common/names.h"
#include "common/strutil.h"
#include "big/dorvBIGclass.h"
#include "engine/dorvFSundo.h"
#include "fat/dorvFATclass.h"

namespace dorv {
namespace {

// The last part of `path`, after its last separator ('/' or '\').
std::string FilePart(const std::string& path) {
  const size_t k = path.find_last_of("/\\");
  // For "dir/sub\x.big" k is 7 and the result is "x.big"; a path with no separator is returned
  // whole.
  return k == std::string::npos ? path : path.substr(k + 1);
}

// The folder that holds `path`: its directory part, or the working folder.
std::string FolderOf(const std::string& path) {
  const std::string dir = ExtractFileDir(path);
  // When ExtractFileDir gives nothing, a path starting with a separator lies in the root, given as
  // its first character, and any other bare name lies in ".".
  return dir.empty() && !path.empty() && (path[0] == '/' || path[0] == '\\') ? path.substr(0, 1)
         : dir.empty()                                                       ? std::string(".")
                                                                             : dir;
}

}  // namespace

size_t TSystemFiles::TKeyHash::operator()(const TKey& k) const {
  // Equal keys have equal folders and names, so they hash alike, as the unordered_map needs.
  return TFileIdHash()(k.Folder) ^ std::hash<std::string>()(k.Name);
}

void TSystemFiles::Add(const std::string& path, const std::string& role) {
  TFileId id;
  // try_emplace keeps the first role given for a file, so a later Add of the same file never
  // renames it; a file that cannot be identified, for example one not there yet, is skipped here.
  if (GetFileId(path, id)) by_file_.try_emplace(id, role);
  TFileId folder;
  // The name is upper-cased so that any letter case of it in this folder matches; this needs only
  // the folder to exist, which is how journals and header files not yet made are protected.
  if (GetFileId(FolderOf(path), folder)) by_name_.try_emplace(TKey{folder, UpperAscii(FilePart(path))}, role);
}

void TSystemFiles::AddArchive(const std::string& path) {
  Add(path, "the archive " + path);
  // The journal is added whether or not it exists; if it is absent, only the folder-and-name entry
  // takes it.
  Add(JournalPath(path), "the journal " + JournalPath(path));
}

void TSystemFiles::AddSystem(const std::string& dir, const TdorvFAT* fat) {
  const std::string index = JoinPath(dir, "dorv.fat");
  Add(index, "the index " + index);
  // A file written there would be restored over the system by -undo.
  const std::string undo = JoinPath(dir, kUndoRoot);
  TFileId undo_id;
  // The restore points' folder is recorded only if it exists at this moment.
  if (GetFileId(undo, undo_id)) {
    folders_.emplace_back(undo_id, "a file of the restore points in " + undo);
  }
  if (!fat) return;
  // At most the first 256 archive names of the index are protected.
  const size_t count = std::min<size_t>(fat->ArchiveNames.size(), 256);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = fat->ArchiveNames[i];
    // Names that fail IsSafeRelativePath are skipped, so their archives, journals and header files
    // are not added.
    if (!IsSafeRelativePath(name)) continue;
    const std::string path = JoinPath(dir, EntryNamePath(name));
    Add(path, "the archive " + name);
    Add(JournalPath(path), "the journal " + JournalPath(path));
    // The header file is named from the slot number `i`, not from the archive's name.
    const std::string header = JoinPath(dir, HeaderFileName(static_cast<int>(i)));
    Add(header, "the header file " + header);
  }
}

void TSystemFiles::AddFolder(const std::string& dir) {
  const std::string index = JoinPath(dir, "dorv.fat");
  std::unique_ptr<TdorvFAT> fat;
  try {
    // An index that is absent leaves `fat` null; a failed read also leaves it null, and AddSystem
    // still adds dorv.fat.
    if (FileExists(index)) fat = std::make_unique<TdorvFAT>(index);
  } catch (const std::exception&) {
    // Damaged or too large: the index itself is still the system's.
  }
  AddSystem(dir, fat.get());
}

std::string TSystemFiles::RoleOf(const std::string& path) const {
  TFileId id;
  // Identity comes first, so links and other spellings of an existing file are matched before the
  // name lookup.
  if (GetFileId(path, id)) {
    auto it = by_file_.find(id);
    if (it != by_file_.end()) return it->second;
  }
  TFileId folder;
  if (!GetFileId(FolderOf(path), folder)) return {};
  auto it = by_name_.find(TKey{folder, UpperAscii(FilePart(path))});
  if (it != by_name_.end()) return it->second;
  // The restore points' folder holds one folder for each: a file lies at most two levels below.
  std::string above = FolderOf(path);
  // Level 0 checks the folder of the file, and level 1 checks the folder above it: for undo/P/x,
  // undo/P is tried and then undo.
  for (int level = 0; level < 2 && !folders_.empty(); ++level) {
    TFileId id;
    if (!GetFileId(above, id)) break;
    for (const auto& [kept, role] : folders_) {
      if (kept == id) return role;
    }
    above = FolderOf(above);
  }
  return {};
}

uint64_t TFoldedNames::Key(std::string_view folded) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (char c : folded) {
    // The byte is cast to unsigned so that characters above 127 do not sign-extend into the hash.
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

namespace {

// The entries of `big` by the hash of their folded names, in directory order within one hash.
std::vector<std::pair<uint64_t, int32_t>> KeyedEntries(const TdorvBIG& big,
                                                       uint64_t (*key)(std::string_view)) {
  std::vector<std::pair<uint64_t, int32_t>> keyed(big.Files.size());
  for (size_t k = 0; k < big.Files.size(); ++k) {
    keyed[k] = {key(FoldedName(big.Files[k].Name)), static_cast<int32_t>(k)};
  }
  // The pairs sort by hash and then by entry number, so directory order holds within one hash.
  std::sort(keyed.begin(), keyed.end());
  return keyed;
}

}  // namespace

void TFoldedNames::AddArchive(uint32_t slot, const TdorvBIG& big) {
  auto name = [&](int32_t k) -> std::string_view { return big.Files[static_cast<size_t>(k)].Name; };
  std::vector<std::pair<uint64_t, int32_t>> keyed = KeyedEntries(big, &Key);
  // Of one spelling only its first place: sorted by name within a hash, then back in order.
  std::vector<bool> dropped(keyed.size(), false);
  ForEachSharedHash(keyed, [&](auto first, auto last) {
    // Within one hash, exact names become adjacent with the earliest entry first, so each later
    // copy follows its twin and is dropped.
    std::sort(first, last, [&](const auto& x, const auto& y) {
      const int c = name(x.second).compare(name(y.second));
      return c != 0 ? c < 0 : x.second < y.second;
    });
    for (auto e = first + 1; e != last; ++e) {
      if (name(e->second) == name((e - 1)->second)) dropped[static_cast<size_t>(e->second)] = true;
    }
  });
  entries_.reserve(entries_.size() + keyed.size());
  // The stretches are now in name order; Sort restores key, slot and directory order before any
  // Find.
  for (const auto& [key, k] : keyed) {
    if (!dropped[static_cast<size_t>(k)]) entries_.push_back({key, TPlace{slot, k}});
  }
  sorted_ = false;
}

void TFoldedNames::Sort() {
  // Sorting waits until the first Find, so several AddArchive calls cost a single sort.
  if (sorted_) return;
  std::sort(entries_.begin(), entries_.end(), Before);
  sorted_ = true;
}

void TNewNames::KnowStored(int extra) {
  // The first call adds every non-null index archive; each extra archive is added only once, when
  // a name first goes to it.
  if (!stored_) {
    stored_ = std::make_unique<TFoldedNames>();
    for (size_t i = 0; i < bigs_.size(); ++i) {
      if (bigs_[i]) stored_->AddArchive(static_cast<uint32_t>(i), *bigs_[i]);
    }
    extra_known_.assign(extras_.size(), false);
  }
  const size_t x = static_cast<size_t>(extra);
  if (extra >= 0 && !extra_known_[x] && extras_[x]) {
    // Extra archives take the slots after the index ones: with 3 index archives, extra 1 is slot
    // 4.
    stored_->AddArchive(static_cast<uint32_t>(bigs_.size() + x), *extras_[x]);
    extra_known_[x] = true;
  }
}

std::string_view TNewNames::NameAt(const TFoldedNames::TPlace& p) const {
  const TdorvBIG& big = p.Slot < bigs_.size() ? *bigs_[p.Slot] : *extras_[p.Slot - bigs_.size()];
  return big.Files[static_cast<size_t>(p.Index)].Name;
}

int64_t TNewNames::SlotHolding(const std::string& name) {
  KnowStored(-1);
  TFoldedNames::TPlace found;
  auto name_of = [&](const TFoldedNames::TPlace& p) { return NameAt(p); };
  // Only the index slots [0, bigs_.size()) are searched, so extra archives never count here.
  if (!stored_->FindSame(ReplaceChar(name, '!', '/'), name_of, 0,
                         static_cast<uint32_t>(bigs_.size()), found)) {
    return -1;
  }
  return found.Slot;
}

std::string TNewNames::Refusal(const std::string& name, int extra,
                               const std::function<std::string(size_t, bool)>& archive_name) {
  KnowStored(extra);
  const size_t x = static_cast<size_t>(extra);
  auto name_of = [&](const TFoldedNames::TPlace& p) { return NameAt(p); };
  const std::string stored = ReplaceChar(name, '!', '/');
  // With 3 index archives, extra 2 searches [5, 6) only, and -1 searches [0, 3).
  const size_t lo = extra < 0 ? 0 : bigs_.size() + x;
  const size_t hi = extra < 0 ? bigs_.size() : lo + 1;
  TFoldedNames::TPlace other;
  if (stored_->FindOther(stored, name_of, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi),
                         other)) {
    const bool in_extra = other.Slot >= bigs_.size();
    return "that file exists in " +
           archive_name(in_extra ? other.Slot - bigs_.size() : other.Slot, in_extra) + " as '" +
           std::string(name_of(other)) + "'";
  }
  // The "\n" and the extra's number keep the same folded name apart in different extras and in the
  // index system.
  const std::string key = FoldedName(stored) + (extra < 0 ? "" : "\n" + std::to_string(extra));
  auto [it, fresh] = added_.try_emplace(key, stored);
  // The first spelling added is kept: the same spelling again passes, and another spelling is
  // refused. A name refused by FindOther is never recorded.
  if (!fresh && it->second != stored) {
    return "'" + it->second + "' is added in this run, and the two differ only in letter case";
  }
  return {};
}

std::vector<std::pair<int32_t, int32_t>> LetterCasePairs(const TdorvBIG& big) {
  auto name = [&](int32_t k) -> std::string_view { return big.Files[static_cast<size_t>(k)].Name; };
  // Any hash works here, since each shared-hash stretch is checked again by folded name.
  std::vector<std::pair<uint64_t, int32_t>> keyed = KeyedEntries(big, [](std::string_view f) {
    return static_cast<uint64_t>(std::hash<std::string_view>()(f));
  });
  std::vector<std::pair<int32_t, int32_t>> pairs;
  ForEachSharedHash(keyed, [&](auto first, auto last) {
    // By folded name, then directory order: each run of one folded name in entry order.
    std::sort(first, last, [&](const auto& x, const auto& y) {
      const int c = FoldedName(name(x.second)).compare(FoldedName(name(y.second)));
      return c != 0 ? c < 0 : x.second < y.second;
    });
    for (auto run = first; run != last;) {
      auto end = run + 1;
      const std::string folded = FoldedName(name(run->second));
      while (end != last && FoldedName(name(end->second)) == folded) ++end;
      // The earliest entry, and the earliest one spelt otherwise: every later entry pairs with
      // the first of them whose spelling differs from its own.
      auto other = run + 1;
      while (other != end && name(other->second) == name(run->second)) ++other;
      // For 0 "a", 1 "A", 2 "a", other is 1: x=1 pairs with 0, and x=2 pairs with 1. If every
      // spelling is alike, other reaches end and no pair is made.
      for (auto x = run + 1; x != end && other != end; ++x) {
        const auto& with = name(x->second) != name(run->second) ? *run : *other;
        // If `with` comes after x, x has no earlier entry that differs from it, so no pair is made
        // for it.
        if (with.second < x->second) pairs.emplace_back(with.second, x->second);
      }
      run = end;
    }
  });
  // Each later entry appears at most once, so this sort gives a single order.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& x, const auto& y) { return x.second < y.second; });
  return pairs;
}

}  // namespace dorv
