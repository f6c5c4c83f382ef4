// The read-only queries: listing, extraction by name or mask, and the test of a system.
#include "engine/dorvFSquery.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "common/console.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/names.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "compr/dorvCompr.h"
#include "engine/dorvFSguard.h"
#include "engine/dorvFSview.h"
#include "script/DFSrecords.h"

namespace dorv {
namespace {

// `name` quoted for a message, control characters escaped.
std::string Quoted(std::string_view name) { return "'" + EscapeControls(name) + "'"; }

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

TListTotals ListFiles(const TMountedView& fs, const std::string& mask,
                      const std::function<void(const TListedEntry&)>& row_out) {
  TListTotals totals;
  for (size_t i = 0; i < fs.Slots(); ++i) {
    if (!fs.Archive(i)) continue;
    const TdorvBIG& big = *fs.Archive(i);
    ++totals.Archives;
    totals.Entries += big.EntryCount;
    for (int32_t k = 0; k < big.EntryCount; ++k) {
      const TBigEntry& e = big.Files[static_cast<size_t>(k)];
      if (!MaskMatches(mask, e.Name)) continue;
      TListedEntry row;
      row.Slot = i;
      row.Index = k;
      row.Archive = fs.Index().ArchiveNames[i];
      row.Name = e.Name;
      row.Stored = e.Size;
      TFatEntry record;
      row.Readable = fs.RecordOf(i, k, record);
      row.Unpacked = row.Readable ? record.UnpackedSize : 0;
      row.Packed = row.Readable && record.Packed == 1;
      row_out(row);
    }
  }
  return totals;
}

int64_t ExtractFiles(const TMountedView& fs, const std::string& mask, const std::string& out_dir,
                     const std::function<bool()>& make_out) {
  // The entry each matching name comes from: the one the index points at, else the first;
  // taken in the order of the names' first entries. Names are found by a hash and their place
  // (16 bytes a matching entry, no map of names); the same table then holds, per name, its
  // first place and the chosen one.
  struct TKeyed {
    uint64_t Key;  // the name's hash, later its first place (slot << 32 | entry)
    uint32_t Slot;
    int32_t Index;
    bool operator<(const TKeyed& o) const {
      return Key != o.Key ? Key < o.Key : Slot != o.Slot ? Slot < o.Slot : Index < o.Index;
    }
  };
  auto name_at = [&](const TKeyed& r) {
    return fs.Archive(r.Slot)->Files[static_cast<size_t>(r.Index)].Name;
  };
  std::vector<TKeyed> keyed;
  size_t count = 0;
  for (size_t i = 0; i < fs.Slots(); ++i) {
    count += fs.Archive(i) ? fs.Archive(i)->Files.size() : 0;
  }
  keyed.reserve(count);  // only the room the matching entries take is ever touched
  for (size_t i = 0; i < fs.Slots(); ++i) {
    if (!fs.Archive(i)) continue;
    const TdorvBIG& big = *fs.Archive(i);
    for (int32_t k = 0; k < big.EntryCount; ++k) {
      const std::string_view name = big.Files[static_cast<size_t>(k)].Name;
      if (MaskMatches(mask, name)) {
        keyed.push_back({std::hash<std::string_view>()(name), static_cast<uint32_t>(i), k});
      }
    }
  }
  std::sort(keyed.begin(), keyed.end());
  size_t names = 0;  // keyed[0, names) hold the names found so far: first place, chosen place
  for (size_t a = 0; a < keyed.size();) {
    size_t b = a + 1;
    while (b < keyed.size() && keyed[b].Key == keyed[a].Key) ++b;
    std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(a),
              keyed.begin() + static_cast<std::ptrdiff_t>(b), [&](const auto& x, const auto& y) {
                const int c = name_at(x).compare(name_at(y));
                return c != 0 ? c < 0 : x < y;
              });
    for (size_t x = a; x < b;) {
      size_t y = x + 1;
      const std::string_view name = name_at(keyed[x]);
      while (y < b && name_at(keyed[y]) == name) ++y;
      TKeyed chosen = keyed[x];
      chosen.Key = uint64_t{chosen.Slot} << 32 | static_cast<uint32_t>(chosen.Index);
      const int32_t p = fs.Index().FindEntry(name);
      if (p >= 0) {
        const TFatEntry r = fs.Index().Entries[static_cast<size_t>(p)];
        for (size_t j = x; j < y; ++j) {
          if (keyed[j].Slot == r.Archive && keyed[j].Index == r.EntryIndex) {
            chosen.Slot = r.Archive;
            chosen.Index = r.EntryIndex;
          }
        }
      }
      keyed[names++] = chosen;  // names <= x: no place still to be read is written
      x = y;
    }
    a = b;
  }
  keyed.resize(names);
  std::sort(keyed.begin(), keyed.end());
  if (keyed.empty()) {
    fs.Report(sevFatal, "No file in " + fs.Dir() + " matches " + Quoted(mask));
    return 0;
  }
  if (!make_out()) return -1;
  int64_t written = 0;
  std::vector<uint8_t> stream;
  for (const TKeyed& ref : keyed) {
    if (Interrupted()) break;
    const TdorvBIG& big = *fs.Archive(ref.Slot);
    const int32_t k = ref.Index;
    const std::string name(big.Files[static_cast<size_t>(k)].Name);
    const std::string from = " of " + big.FileName;
    if (!IsSafeEntryPath(name)) {
      fs.Report(sevWarning, "Skipping " + Quoted(name) + from + ": it can't be a path");
      continue;
    }
    ShowProgress("Extracting " + EscapeControls(name));
    TFatEntry record;
    if (!fs.RecordOf(ref.Slot, k, record)) {
      fs.Report(sevWarning,
               "Skipping " + Quoted(name) + from + ": its data lie outside the archive");
      continue;
    }
    {
      // Compressed data are checked whole before anything is made for them.
      std::vector<uint8_t> data;
      if (record.Packed == 1) {
        const size_t stored = static_cast<size_t>(big.Files[static_cast<size_t>(k)].Size);
        uint8_t head[kFatEntryProbe] = {};
        fs.ReadEntryData(ref.Slot, k, head, sizeof head);
        stream.resize(std::min(stored, UsableStreamLength(UnpackedSize(head, sizeof head))));
        stream.resize(fs.ReadEntryData(ref.Slot, k, stream.data(), stream.size()));
        const TStreamCheck check = CheckStream(stream.data(), stream.size());
        if (!check.Sound) {
          fs.Report(sevWarning, "Skipping " + Quoted(name) + from +
                                   ": its compressed data are damaged (" + check.Problem + ")");
          continue;
        }
        data = Decompress(stream.data(), stream.size());
      }
      // Folders as the name's parts, made where missing.
      std::string path = out_dir;
      bool folders = true;
      for (size_t a = 0, b; (b = name.find('/', a)) != std::string::npos; a = b + 1) {
        path = JoinPath(path, EntryNamePath(name.substr(a, b - a)));
        if (!DirectoryExists(path) && !MakeDir(path)) {
          fs.Report(sevWarning, "Skipping " + Quoted(name) + from + ": can't create folder " +
                                   EscapeControls(path));
          folders = false;
          break;
        }
      }
      if (!folders) continue;
      path = JoinPath(path, EntryNamePath(name.substr(name.rfind('/') + 1)));
      int64_t size = 0;
      if (record.Packed == 1) {
        WriteWholeFile(path, data.data(), data.size(), TSync::kUnflushed);
        size = static_cast<int64_t>(data.size());
      } else {
        fs.ExportEntry(ref.Slot, k, path);
        size = big.Files[static_cast<size_t>(k)].Size;
      }
      fs.Report(sevNote, EscapeControls(name) + from + " -> " + EscapeControls(path) + " (" +
                            Plural(size, "byte", "bytes") + ")");
      ++written;
    }
  }
  EndProgress();
  return written;
}

namespace {

// Counts a problem of the test; a WARNING with msg() for the first of its kind.
template <class Msg>
void ReportProblem(const TMountedView& fs, TTestSummary& sum, const char* kind, bool repairable,
                   const Msg& msg) {
  ++sum.Problems;
  if (repairable) ++sum.Repairable;
  auto [it, fresh] = sum.Kinds.try_emplace(kind, 0);
  if (fresh) sum.KindOrder.push_back(kind);
  if (++it->second <= TTestSummary::kShownPerKind) fs.Report(sevWarning, msg());
}

// What a rebuild would index of an entry: its unpacked size and compressed flag, or no record
// at all.
struct TWantedRecord {
  uint32_t UnpackedSize = 0;
  uint8_t Packed = 0;
  bool None = false;
};

void TestArchive(const TMountedView& fs, size_t slot, TTestSummary& sum,
                 std::vector<std::vector<TWantedRecord>>& want) {
  const TdorvBIG& big = *fs.Archive(slot);
  const std::string& a = big.FileName;
  auto problem = [&](const char* kind, bool repairable, const auto& msg) {
    ReportProblem(fs, sum, kind, repairable, msg);
  };
  ++sum.Archives;
  const int64_t length = big.FileSize();
  sum.Bytes += length;
  if (!fs.Readable(slot)) {
    problem("archives that are not readable BIG archives", false,
            [&] { return a + " is not a readable BIG archive"; });
    return;
  }
  sum.Entries += big.EntryCount;
  want[slot].assign(static_cast<size_t>(big.EntryCount), TWantedRecord{});
  for (const auto& [x, y] : LetterCasePairs(big)) {
    problem("pairs of entries whose names differ only in letter case", false, [&] {
      return Quoted(big.Files[static_cast<size_t>(x)].Name) + " (entry " + std::to_string(x) +
             ") and " + Quoted(big.Files[static_cast<size_t>(y)].Name) + " (entry " +
             std::to_string(y) + ") of " + a +
             " differ only in letter case: they are one "
             "file where letter case is ignored, and " +
             a + " can't be rebuilt";
    });
  }

  // Entries in the order of their data, so the file is read front to back once.
  std::vector<int32_t> by_offset(static_cast<size_t>(big.EntryCount));
  std::iota(by_offset.begin(), by_offset.end(), 0);
  std::stable_sort(by_offset.begin(), by_offset.end(), [&](int32_t x, int32_t y) {
    return big.Files[static_cast<size_t>(x)].Offset < big.Files[static_cast<size_t>(y)].Offset;
  });
  // Compressed data are read as they come and checked a few entries at a time.
  std::vector<uint8_t> streams[kStreamsAtOnce];
  TStreamRef refs[kStreamsAtOnce];
  int32_t batch[kStreamsAtOnce];
  size_t batched = 0;
  auto check_batch = [&] {
    TStreamCheck checks[kStreamsAtOnce];
    CheckStreams(refs, batched, checks);
    for (size_t j = 0; j < batched; ++j) {
      if (checks[j].Sound) continue;
      problem("entries whose compressed data are damaged", false, [&] {
        return Quoted(big.Files[static_cast<size_t>(batch[j])].Name) + " (entry " +
               std::to_string(batch[j]) + " of " + a +
               "): its compressed data are damaged: " + checks[j].Problem;
      });
    }
    batched = 0;
  };
  int64_t done = 0;
  for (int32_t k : by_offset) {
    if (Interrupted()) return;
    const TBigEntry& e = big.Files[static_cast<size_t>(k)];
    if (++done % 256 == 0) {
      ShowProgress("Testing " + a + ": " + std::to_string(done) + " of " +
                   std::to_string(big.EntryCount));
    }
    const bool has_data = e.Offset != 0 && e.Size != 0;
    if (has_data && (e.Offset < 0 || e.Size < 0 || int64_t{e.Offset} + e.Size > length)) {
      problem("entries that lie outside their archive", false, [&] {
        return Quoted(e.Name) + " (entry " + std::to_string(k) + " of " + a +
               ") lies outside the file: offset " + std::to_string(e.Offset) + ", size " +
               std::to_string(e.Size) + ", archive length " + std::to_string(length);
      });
      want[slot][static_cast<size_t>(k)].None = true;  // no record can be right for it
      continue;
    }
    uint8_t head[kFatEntryProbe] = {};
    const size_t got = fs.ReadAt(slot, e.Offset, head, sizeof head);
    const TFatEntry r = FatEntryFor(e, k, head, got);
    want[slot][static_cast<size_t>(k)] = {r.UnpackedSize, r.Packed, r.Spare != 0};
    if (r.Packed != 1 || !has_data || !HasStreamMagic(head, got)) continue;
    std::vector<uint8_t>& stream = streams[batched];
    stream.resize(
        std::min(static_cast<size_t>(e.Size), UsableStreamLength(UnpackedSize(head, sizeof head))));
    stream.resize(fs.ReadAt(slot, e.Offset, stream.data(), stream.size()));
    refs[batched] = {stream.data(), stream.size()};
    batch[batched++] = k;
    if (batched == kStreamsAtOnce) check_batch();
  }
  if (batched > 0) check_batch();

  // The header file beside the archive.
  const std::string bh = JoinPath(fs.Dir(), HeaderFileName(static_cast<int>(slot)));
  if (!FileExists(bh)) {
    problem("missing header files", true, [&] { return bh + " is missing"; });
  } else {
    std::vector<uint8_t> have;
    try {
      have = ReadWholeFile(bh);
    } catch (const TDorvError& e) {
      problem("header files that cannot be read", true, [&] { return std::string(e.what()); });
      return;
    }
    const std::vector<uint8_t> should = big.HeaderFileBytes();
    if (have != should) {
      const auto diff = std::mismatch(have.begin(), have.end(), should.begin(), should.end());
      problem("header files that do not match their archive", true, [&] {
        return bh + " does not match " + a + " (first difference at byte " +
               std::to_string(diff.first - have.begin()) + ")";
      });
    }
  }
}

// One WARNING per kind of problem found more often than was printed: how many more.
void ReportMoreProblems(const TMountedView& fs, const TTestSummary& sum) {
  for (const std::string& kind : sum.KindOrder) {
    const int64_t more = sum.Kinds.at(kind) - TTestSummary::kShownPerKind;
    if (more > 0) {
      fs.Report(sevWarning, std::to_string(more) + " more " + (more == 1 ? "problem" : "problems") +
                               " of this kind: " + kind);
    }
  }
}

}  // namespace

TTestSummary TestSystem(const TMountedView& fs, const std::string& dir) {
  TTestSummary sum;
  auto problem = [&](const char* kind, bool repairable, const auto& msg) {
    ReportProblem(fs, sum, kind, repairable, msg);
  };
  if (!fs.Mounted()) {
    problem("folders without dorv.fat", false, [&] { return "No dorv.fat in " + dir; });
    return sum;
  }
  // The records a rebuild would write, per slot and position.
  std::vector<std::vector<TWantedRecord>> want(fs.Slots());
  for (size_t i = 0; i < fs.Slots(); ++i) {
    const std::string& name = fs.Index().ArchiveNames[i];
    if (!name.empty() && !IsSafeRelativePath(name)) {
      problem("archive names that leave the folder", false, [&] {
        return "dorv.fat names the archive " + Quoted(name) + ", which leaves " + dir;
      });
    }
    if (!fs.Archive(i) || Interrupted()) continue;
    TestArchive(fs, i, sum, want);
    if (i > 255 && fs.Archive(i)->EntryCount > 0) {
      problem("archives past number 255 that hold files", false, [&] {
        return fs.Archive(i)->FileName + " can't be listed in dorv.fat: only archives 0 to 255 can";
      });
    }
  }
  EndProgress();

  // An archive the index names that is not there: its files are lost to the game, and -fix
  // would drop them from the index; that is no repair.
  const std::vector<int64_t> missing = fs.MissingArchiveRecords();
  for (size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] < 0) continue;
    problem("archives named by dorv.fat that are missing", false, [&] {
      return JoinPath(dir, fs.Index().ArchiveNames[i]) +
             " named by dorv.fat is missing: dorv.fat lists " +
             Plural(missing[i], "file", "files") + " in it";
    });
  }
  // Every record must point at the entry of its name, with the rebuild's size and flag.
  // Per archive entry, the first record that points at it (-1: none); 4 bytes an entry.
  std::vector<std::vector<int32_t>> pointed(fs.Slots());
  for (size_t i = 0; i < fs.Slots(); ++i) {
    if (fs.Archive(i)) pointed[i].assign(static_cast<size_t>(fs.Archive(i)->EntryCount), -1);
  }
  for (size_t p = 0; p < fs.Index().Entries.size(); ++p) {
    const TFatEntry& r = fs.Index().Entries[p];
    auto rec = [p] { return "dorv.fat record " + std::to_string(p); };
    const size_t slot = r.Archive;
    if (slot < missing.size() && missing[slot] >= 0) continue;
    if (slot >= fs.Slots() || !fs.Archive(slot)) {
      problem("records that point at an archive not present", true, [&] {
        return rec() + " points at archive " + std::to_string(slot) + ", which is not present";
      });
      continue;
    }
    const TdorvBIG& big = *fs.Archive(slot);
    if (r.EntryIndex < 0 || r.EntryIndex >= big.EntryCount) {
      problem("records that point past the end of an archive", true, [&] {
        return rec() + " points at entry " + std::to_string(r.EntryIndex) + " of " + big.FileName +
               ", which has " + Plural(big.EntryCount, "entry", "entries");
      });
      continue;
    }
    const TBigEntry& e = big.Files[static_cast<size_t>(r.EntryIndex)];
    if (NameKey(e.Name) != r.Key) {
      problem("records that point at an entry of another name", true, [&] {
        return rec() + " points at " + Quoted(e.Name) + " (entry " + std::to_string(r.EntryIndex) +
               " of " + big.FileName + "), whose name has another key";
      });
      continue;
    }
    int32_t& first = pointed[slot][static_cast<size_t>(r.EntryIndex)];
    if (first >= 0) {
      problem("records that repeat another record", true, [&] {
        return rec() + " repeats record " + std::to_string(first) + " for " + Quoted(e.Name);
      });
      continue;
    }
    first = static_cast<int32_t>(p);
    const TWantedRecord& w = want[slot][static_cast<size_t>(r.EntryIndex)];
    if (!w.None && (w.UnpackedSize != r.UnpackedSize || w.Packed != r.Packed)) {
      problem("records whose size or compression flag differs from their entry", true, [&] {
        return rec() + " gives " + Quoted(e.Name) + " " + std::to_string(r.UnpackedSize) +
               " bytes unpacked, " + (r.Packed ? "compressed" : "not compressed") + "; " +
               big.FileName + " gives " + std::to_string(w.UnpackedSize) + ", " +
               (w.Packed ? "compressed" : "not compressed");
      });
    }
  }
  // Every entry a rebuild indexes must be in the index.
  for (size_t i = 0; i < fs.Slots() && i <= 255; ++i) {
    for (size_t k = 0; k < want[i].size(); ++k) {
      if (want[i][k].None || pointed[i][k] >= 0) continue;
      problem("entries that are not in dorv.fat", true, [&] {
        return Quoted(fs.Archive(i)->Files[k].Name) + " (entry " + std::to_string(k) + " of " +
               fs.Archive(i)->FileName + ") is not in dorv.fat";
      });
    }
  }
  // One name in two places: the game reads only the one its record points at. Names are found
  // by a hash and their place, numbered through the archives (8 bytes an entry, no map of
  // names); equal hashes are sorted by name, so each later place of a name meets the first one.
  std::vector<uint64_t> first_of(fs.Slots() + 1, 0);  // number of each slot's first entry
  for (size_t i = 0; i < fs.Slots(); ++i) {
    first_of[i + 1] = first_of[i] + (fs.Archive(i) ? static_cast<uint64_t>(fs.Archive(i)->EntryCount) : 0);
  }
  auto place_of = [&](uint32_t n) {
    const size_t i = static_cast<size_t>(
        std::upper_bound(first_of.begin(), first_of.end(), uint64_t{n}) - first_of.begin() - 1);
    return uint64_t{i} << 32 | static_cast<uint32_t>(n - first_of[i]);
  };
  auto place_name = [&](uint64_t place) -> std::string_view {
    return fs.Archive(place >> 32)->Files[static_cast<size_t>(place & 0xFFFFFFFFu)].Name;
  };
  auto hash32 = [](std::string_view name) {
    const uint64_t h = std::hash<std::string_view>()(name);
    return static_cast<uint32_t>(h ^ h >> 32);
  };
  static constexpr const char* kTwoPlaces = "names stored in two places";
  std::vector<std::pair<uint32_t, uint32_t>> by_name;  // hash of the name, number of the entry
  by_name.reserve(static_cast<size_t>(first_of.back()));
  for (size_t i = 0; i < fs.Slots(); ++i) {
    if (!fs.Archive(i)) continue;
    for (int32_t k = 0; k < fs.Archive(i)->EntryCount; ++k) {
      by_name.emplace_back(hash32(fs.Archive(i)->Files[static_cast<size_t>(k)].Name),
                           static_cast<uint32_t>(first_of[i] + static_cast<uint64_t>(k)));
    }
  }
  std::sort(by_name.begin(), by_name.end());
  // A later place of a name with its first place: only those that are printed are kept (the
  // first by the later place, in a heap whose top is the last of them); the rest are counted.
  std::vector<std::pair<uint64_t, uint64_t>> again;
  int64_t repeated = 0;
  auto found_again = [&](uint64_t later, uint64_t first) {
    ++repeated;
    if (again.size() < TTestSummary::kShownPerKind) {
      again.emplace_back(later, first);
      std::push_heap(again.begin(), again.end());
    } else if (later < again.front().first) {
      std::pop_heap(again.begin(), again.end());
      again.back() = {later, first};
      std::push_heap(again.begin(), again.end());
    }
  };
  ForEachSharedHash(by_name, [&](auto first, auto last) {
    std::sort(first, last, [&](const auto& x, const auto& y) {
      const int c = place_name(place_of(x.second)).compare(place_name(place_of(y.second)));
      return c != 0 ? c < 0 : x.second < y.second;
    });
    auto run = first;  // the first place of the name at hand
    for (auto x = first + 1; x != last; ++x) {
      if (place_name(place_of(x->second)) != place_name(place_of(run->second))) {
        run = x;
      } else {
        found_again(place_of(x->second), place_of(run->second));
      }
    }
  });
  std::vector<std::pair<uint32_t, uint32_t>>().swap(by_name);  // its memory goes back
  std::sort_heap(again.begin(), again.end());  // reported in the order of the later places
  for (const auto& [later, earlier] : again) {
    const size_t i = later >> 32;
    const int32_t k = static_cast<int32_t>(later & 0xFFFFFFFFu);
    const std::string name(place_name(later));
    const TdorvBIG& other = *fs.Archive(earlier >> 32);
    // The copy the game reads: the one the first record of the name's key points at.
    std::string reads = "; dorv.fat points at neither";
    const int32_t p = fs.Index().FindEntry(name);
    if (p >= 0) {
      const TFatEntry& r = fs.Index().Entries[static_cast<size_t>(p)];
      if (r.Archive < fs.Slots() && fs.Archive(r.Archive) && r.EntryIndex >= 0 &&
          r.EntryIndex < fs.Archive(r.Archive)->EntryCount &&
          fs.Archive(r.Archive)->Files[static_cast<size_t>(r.EntryIndex)].Name == name) {
        reads = "; the game reads the one in " + fs.Archive(r.Archive)->FileName + " (entry " +
                std::to_string(r.EntryIndex) + ")";
      }
    }
    problem(kTwoPlaces, false, [&] {
      return Quoted(name) + " is in " + other.FileName + " (entry " +
             std::to_string(earlier & 0xFFFFFFFFu) + ") and again in " + fs.Archive(i)->FileName +
             " (entry " + std::to_string(k) + ")" + reads;
    });
  }
  for (int64_t n = static_cast<int64_t>(again.size()); n < repeated; ++n) {
    problem(kTwoPlaces, false, [] { return std::string(); });  // counted, not printed
  }
  // Archive files the index does not name are never read by the game.
  for (const TDirEntry& f : ListDirectory(dir)) {
    if (f.IsDir || !MaskMatches("zdata_*.big", f.Name)) continue;
    const bool named = std::any_of(fs.Index().ArchiveNames.begin(), fs.Index().ArchiveNames.end(),
                                   [&](const std::string& n) { return EqualNoCase(n, f.Name); });
    if (!named) {
      problem("archives that dorv.fat does not name", false, [&] {
        return JoinPath(dir, f.Name) + " is not named in dorv.fat: the game does not read it";
      });
    }
  }
  ReportMoreProblems(fs, sum);
  return sum;
}

}  // namespace dorv
