// The files of a file system that a run never writes as an output (an extracted file, a copy's
// destination): its index, its archives with their header files and journals, and the archives
// mounted by themselves. A file that is there is known by its identity, so another spelling of
// its path, another letter case or a link reaches it too; a file not there yet (a journal, a
// header file) by its folder's identity and its name in any letter case.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/names.h"
#include "common/platform.h"

namespace dorv {

class TdorvFAT;

class TSystemFiles {
 public:
  // Adds the file at `path` with what it is to the system, as a message names it ("the archive
  // zdata_01.big").
  void Add(const std::string& path, const std::string& role);
  // Adds dorv.fat of folder `dir`, and for each archive that `fat` names inside the folder, the
  // archive, its header file and its journal; and every file of the folder's restore points.
  // `fat` may be null (an index not read).
  void AddSystem(const std::string& dir, const TdorvFAT* fat);
  // AddSystem for the file system in folder `dir`, reading its dorv.fat for the archive names
  // (an index that cannot be read is still protected; its archives are then not known).
  void AddFolder(const std::string& dir);
  // Adds an archive mounted by itself, with its journal.
  void AddArchive(const std::string& path);
  // What the file that `path` reaches is to the system, or "" when it is none of its files.
  std::string RoleOf(const std::string& path) const;
  bool Empty() const { return by_file_.empty() && by_name_.empty(); }

 private:
  std::unordered_map<TFileId, std::string, TFileIdHash> by_file_;
  // Folder identity and upper-cased file name -> role.
  struct TKey {
    TFileId Folder;
    std::string Name;
    bool operator==(const TKey&) const = default;
  };
  struct TKeyHash {
    size_t operator()(const TKey& k) const;
  };
  std::unordered_map<TKey, std::string, TKeyHash> by_name_;
  // Folders whose files, and those of their sub-folders, are all the system's, with the role of
  // each file in them.
  std::vector<std::pair<TFileId, std::string>> folders_;
};

class TdorvBIG;

// The names of some archives' entries, found by their folded form. Holds a hash and a place per
// entry (16 bytes), not the names; of names spelt exactly alike in one archive only the first is
// kept, so a search meets each spelling at most once an archive, whatever an archive holds.
class TFoldedNames {
 public:
  struct TPlace {
    uint32_t Slot = 0;
    int32_t Index = 0;
  };
  // Adds the entries of `big` as held by `slot`; Find works after the last Add.
  void AddArchive(uint32_t slot, const TdorvBIG& big);
  // The first added entry of a slot in [lo, hi) (slot order, then directory order) whose name
  // folds like `name` but is not `name`; false when none. `name_of` gives the name of a place.
  template <class NameOf>
  bool FindOther(const std::string& name, NameOf name_of, uint32_t lo, uint32_t hi,
                 TPlace& found) {
    return Find(name, name_of, lo, hi, found, false);
  }
  // The first added entry of a slot in [lo, hi) named exactly `name`; false when none.
  template <class NameOf>
  bool FindSame(const std::string& name, NameOf name_of, uint32_t lo, uint32_t hi,
                TPlace& found) {
    return Find(name, name_of, lo, hi, found, true);
  }

 private:
  struct TKeyed {
    uint64_t Key;
    TPlace Place;
  };
  static bool Before(const TKeyed& a, const TKeyed& b) {
    if (a.Key != b.Key) return a.Key < b.Key;
    if (a.Place.Slot != b.Place.Slot) return a.Place.Slot < b.Place.Slot;
    return a.Place.Index < b.Place.Index;
  }
  void Sort();
  template <class NameOf>
  bool Find(const std::string& name, NameOf name_of, uint32_t lo, uint32_t hi, TPlace& found,
            bool same);
  std::vector<TKeyed> entries_;
  bool sorted_ = true;
  static uint64_t Key(std::string_view folded);
};

template <class NameOf>
bool TFoldedNames::Find(const std::string& name, NameOf name_of, uint32_t lo, uint32_t hi,
                        TPlace& found, bool same) {
  Sort();
  const std::string folded = FoldedName(name);
  const uint64_t key = Key(folded);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), TKeyed{key, TPlace{lo, INT32_MIN}},
                             Before);
  for (; it != entries_.end() && it->Key == key && it->Place.Slot < hi; ++it) {
    const std::string_view other = name_of(it->Place);
    if (same ? other == name : other != name && FoldedName(other) == folded) {
      found = it->Place;
      return true;
    }
  }
  return false;
}

// The names a run adds, kept apart by letter case from the entries of the archives they go to
// and from each other. The index archives form one system, an extra archive one by itself.
class TNewNames {
 public:
  // The engine's index archives (by slot) and extra archives; they must outlive this object
  // and keep their directories while it is used. Nothing is read before the first Refusal.
  TNewNames(const std::vector<std::unique_ptr<TdorvBIG>>& bigs,
            const std::vector<std::unique_ptr<TdorvBIG>>& extras)
      : bigs_(bigs), extras_(extras) {}
  // "" when `name` ('!' standing for '/') may be added to the index archives (`extra` -1) or to
  // extra archive `extra`, and it is then taken as added; else why not, to follow "Can't add
  // '<name>' - ": "that file exists in <A> as '<x>'", or "'<x>' is added in this run, and the
  // two differ only in letter case". `archive_name(slot, extra)` names an archive.
  // The first index slot whose archive holds an entry named exactly `name` ('!' standing for
  // '/'); -1 when none.
  int64_t SlotHolding(const std::string& name);
  std::string Refusal(const std::string& name, int extra,
                      const std::function<std::string(size_t, bool)>& archive_name);

 private:
  const std::vector<std::unique_ptr<TdorvBIG>>& bigs_;
  const std::vector<std::unique_ptr<TdorvBIG>>& extras_;
  // Makes stored_ with the index archives, and extra archive `extra` (when not -1) added.
  void KnowStored(int extra);
  std::string_view NameAt(const TFoldedNames::TPlace& place) const;
  std::unique_ptr<TFoldedNames> stored_;  // index archives at their slots, extra k at slot
                                          // bigs_.size() + k once a name goes to it
  std::vector<bool> extra_known_;
  std::unordered_map<std::string, std::string> added_;  // folded name (and extra) -> name
};

// Calls `run(first, last)` for each stretch of two or more elements of `keyed` (sorted by the
// hash they hold in `first`) that share one hash; the callee may reorder the stretch.
template <class Keyed, class Run>
void ForEachSharedHash(std::vector<Keyed>& keyed, Run run) {
  for (size_t a = 0; a < keyed.size();) {
    size_t b = a + 1;
    while (b < keyed.size() && keyed[b].first == keyed[a].first) ++b;
    if (b - a > 1) {
      run(keyed.begin() + static_cast<std::ptrdiff_t>(a),
          keyed.begin() + static_cast<std::ptrdiff_t>(b));
    }
    a = b;
  }
}

// The pairs of entries of `big` whose names fold alike but differ: (earlier, later) in
// directory order, each later entry once, in directory order of the later one.
std::vector<std::pair<int32_t, int32_t>> LetterCasePairs(const TdorvBIG& big);

}  // namespace dorv
