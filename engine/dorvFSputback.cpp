// The comparison of edited files with the entries they name.
#include "engine/dorvFSputback.h"

#include <algorithm>
#include <unordered_map>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/names.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "compr/dorvCompr.h"
#include "engine/dorvFSview.h"

namespace dorv {
namespace {

struct TPlace {
  bool Found = false;
  uint32_t Slot = 0;
  int32_t Index = 0;
};

// The entry a valid index record `p` points at, if any.
TPlace RecordPlace(const TMountedView& fs, int32_t p) {
  if (p < 0) return {};
  const TFatEntry& r = fs.Index().Entries[static_cast<size_t>(p)];
  if (r.Archive >= fs.Slots() || !fs.Archive(r.Archive)) return {};
  if (r.EntryIndex < 0 || r.EntryIndex >= fs.Archive(r.Archive)->EntryCount) return {};
  return {true, r.Archive, r.EntryIndex};
}

// How an entry is stored, read from its own head (not from the index record, which protected
// entries force): compressed or not, and the size it unpacks to. False when its data lie
// outside its archive.
struct THead {
  bool Packed = false;
  size_t Unpacked = 0;
};

bool ReadHead(const TMountedView& fs, const TPlace& at, THead& head) {
  if (!fs.Archive(at.Slot)->EntryFault(at.Index).empty()) return false;
  uint8_t bytes[kStreamHeader] = {};
  const size_t got = fs.ReadEntryData(at.Slot, at.Index, bytes, sizeof bytes);
  head.Packed = HasStreamMagic(bytes, got) && got == kStreamHeader;
  head.Unpacked = head.Packed ? UnpackedSize(bytes, got) : 0;
  return true;
}

// True when the file at `path`, `size` bytes, holds the entry's bytes, unpacked or as stored.
// The file is read only when its size is one of the two; compressed data are read no further
// than a decoding to the declared size uses.
bool SameAsEntry(const TMountedView& fs, const TPlace& at, const THead& head,
                 const std::string& path, int64_t size) {
  const TBigEntry e = fs.Archive(at.Slot)->Files[static_cast<size_t>(at.Index)];
  const bool as_unpacked = head.Packed && size == static_cast<int64_t>(head.Unpacked);
  const bool as_stored = size == e.Size;
  if (!as_unpacked && !as_stored) return false;
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  if (as_stored) {
    std::vector<uint8_t> stored(static_cast<size_t>(e.Size));
    stored.resize(fs.ReadEntryData(at.Slot, at.Index, stored.data(), stored.size()));
    if (stored == bytes) return true;
  }
  if (!as_unpacked) return false;
  std::vector<uint8_t> stream(
      std::min(static_cast<size_t>(e.Size), UsableStreamLength(head.Unpacked)));
  stream.resize(fs.ReadEntryData(at.Slot, at.Index, stream.data(), stream.size()));
  return CheckStream(stream.data(), stream.size()).Sound &&
         Decompress(stream.data(), stream.size()) == bytes;
}

// The entries the index points at for `names`: by the name as written, else in any letter case.
std::vector<TPlace> FindEntries(const TMountedView& fs, const std::vector<std::string>& names) {
  std::vector<TPlace> places(names.size());
  std::unordered_map<std::string, std::vector<size_t>> unmatched;  // folded name -> names
  for (size_t i = 0; i < names.size(); ++i) {
    const TPlace at = RecordPlace(fs, fs.Index().FindEntry(names[i]));
    if (at.Found && fs.Archive(at.Slot)->Files[static_cast<size_t>(at.Index)].Name == names[i]) {
      places[i] = at;
    } else if (!names[i].empty()) {
      unmatched[FoldedName(names[i])].push_back(i);
    }
  }
  // One pass over the index for the rest; the first record of a folded name wins.
  const TdorvFAT& index = fs.Index();
  for (size_t p = 0; p < index.Entries.size() && !unmatched.empty(); ++p) {
    const TPlace at = RecordPlace(fs, static_cast<int32_t>(p));
    if (!at.Found) continue;
    auto it =
        unmatched.find(FoldedName(fs.Archive(at.Slot)->Files[static_cast<size_t>(at.Index)].Name));
    if (it == unmatched.end()) continue;
    for (size_t i : it->second) places[i] = at;
    unmatched.erase(it);
  }
  return places;
}

bool HasCompressSuffix(const std::string& name) {
  const size_t n = sizeof kCompressSuffix - 1;
  return name.size() > n && name.compare(name.size() - n, n, kCompressSuffix) == 0;
}

}  // namespace

TPutBack PlanPutBack(const TMountedView& fs, const std::vector<TPutBackFile>& files) {
  TPutBack out;
  // The entry of each file, and of each name with the suffix, by the name without it.
  std::vector<std::string> names;
  names.reserve(files.size() * 2);
  for (const TPutBackFile& f : files) names.push_back(f.Name);
  for (const TPutBackFile& f : files) {
    names.push_back(HasCompressSuffix(f.Name)
                        ? f.Name.substr(0, f.Name.size() - (sizeof kCompressSuffix - 1))
                        : std::string());
  }
  std::vector<TPlace> places = FindEntries(fs, names);
  std::vector<bool> compress(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    if (places[i].Found || names[files.size() + i].empty()) continue;
    places[i] = places[files.size() + i];
    names[i] = names[files.size() + i];
    compress[i] = true;
  }
  places.resize(files.size());
  // One file for one entry: a second one (another spelling of the name) is refused.
  std::unordered_map<std::string, size_t> taken;  // folded entry name -> file
  for (size_t i = 0; i < files.size() && !Interrupted(); ++i) {
    const TPutBackFile& f = files[i];
    const TPlace& at = places[i];
    const std::string name =
        at.Found ? std::string(fs.Archive(at.Slot)->Files[static_cast<size_t>(at.Index)].Name)
                 : names[i];
    auto [first, fresh] = taken.try_emplace(FoldedName(name), i);
    if (!fresh) {
      fs.Report(sevWarning, "Can't put back " + f.Path + " - " + files[first->second].Path +
                                " names the same file '" + EscapeControls(name) + "'");
      continue;
    }
    // The file is measured first: one that differs in size from its entry is never read here.
    THead head;
    bool same = false;
    try {
      const int64_t size = TFile(f.Path, TOpenMode::kRead).Size();
      same = at.Found && ReadHead(fs, at, head) && SameAsEntry(fs, at, head, f.Path, size);
    } catch (const TDorvError& e) {
      fs.Report(sevWarning, "Can't put back " + f.Path + ": " +
                                (e.Cause().empty() ? std::string(e.what()) : e.Cause()));
      continue;
    }
    TTask task;
    task.FileName = name;
    task.DiskFile = f.Path;
    task.Compress = compress[i];
    if (!at.Found) {
      task.Action = actAdd;
      ++out.Added;
      out.Tasks.push_back(std::move(task));
      continue;
    }
    if (same) {
      ++out.Unchanged;
      continue;
    }
    if (head.Packed) task.Compress = true;
    task.Action = actReplace;
    ++out.Replaced;
    out.Tasks.push_back(std::move(task));
  }
  return out;
}

}  // namespace dorv
