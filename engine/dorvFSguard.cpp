#include "engine/dorvFSguard.h"

#include <algorithm>
#include <functional>

#include "common/journal.h"
#include "common/names.h"
#include "common/strutil.h"
#include "big/dorvBIGclass.h"
#include "fat/dorvFATclass.h"

namespace dorv {
namespace {

// The last part of `path`, after its last separator ('/' or '\').
std::string FilePart(const std::string& path) {
  const size_t k = path.find_last_of("/\\");
  return k == std::string::npos ? path : path.substr(k + 1);
}

// The folder that holds `path`: its directory part, or the working folder.
std::string FolderOf(const std::string& path) {
  const std::string dir = ExtractFileDir(path);
  return dir.empty() && !path.empty() && (path[0] == '/' || path[0] == '\\') ? path.substr(0, 1)
         : dir.empty()                                                       ? std::string(".")
                                                                             : dir;
}

}  // namespace

size_t TSystemFiles::TKeyHash::operator()(const TKey& k) const {
  return TFileIdHash()(k.Folder) ^ std::hash<std::string>()(k.Name);
}

void TSystemFiles::Add(const std::string& path, const std::string& role) {
  TFileId id;
  if (GetFileId(path, id)) by_file_.try_emplace(id, role);
  TFileId folder;
  if (GetFileId(FolderOf(path), folder)) by_name_.try_emplace(TKey{folder, UpperAscii(FilePart(path))}, role);
}

void TSystemFiles::AddArchive(const std::string& path) {
  Add(path, "the archive " + path);
  Add(JournalPath(path), "the journal " + JournalPath(path));
}

void TSystemFiles::AddSystem(const std::string& dir, const TdorvFAT* fat) {
  const std::string index = JoinPath(dir, "dorv.fat");
  Add(index, "the index " + index);
  if (!fat) return;
  const size_t count = std::min<size_t>(fat->ArchiveNames.size(), 256);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = fat->ArchiveNames[i];
    if (!IsSafeRelativePath(name)) continue;
    const std::string path = JoinPath(dir, name);
    Add(path, "the archive " + name);
    Add(JournalPath(path), "the journal " + JournalPath(path));
    const std::string header = JoinPath(dir, HeaderFileName(static_cast<int>(i)));
    Add(header, "the header file " + header);
  }
}

std::string TSystemFiles::RoleOf(const std::string& path) const {
  TFileId id;
  if (GetFileId(path, id)) {
    auto it = by_file_.find(id);
    if (it != by_file_.end()) return it->second;
  }
  TFileId folder;
  if (!GetFileId(FolderOf(path), folder)) return {};
  auto it = by_name_.find(TKey{folder, UpperAscii(FilePart(path))});
  return it == by_name_.end() ? std::string() : it->second;
}

std::string FoldedName(std::string_view entry_name) {
  std::string folded(entry_name);
  for (char& c : folded) c = c == '!' ? '/' : UpperAscii(c);
  return folded;
}

uint64_t TFoldedNames::Key(std::string_view folded) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (char c : folded) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

void TFoldedNames::AddArchive(uint32_t slot, const TdorvBIG& big) {
  entries_.reserve(entries_.size() + big.Files.size());
  for (size_t k = 0; k < big.Files.size(); ++k) {
    entries_.push_back({Key(FoldedName(big.Files[k].Name)), TPlace{slot, static_cast<int32_t>(k)}});
  }
  sorted_ = false;
}

void TFoldedNames::Sort() {
  if (sorted_) return;
  // Equal keys keep the order they were added in: slot order, then directory order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  sorted_ = true;
}

std::vector<std::pair<uint64_t, TFoldedNames::TPlace>>::const_iterator TFoldedNames::First(
    uint64_t key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const auto& e, uint64_t k) { return e.first < k; });
}

std::vector<std::pair<int32_t, int32_t>> LetterCasePairs(const TdorvBIG& big) {
  TFoldedNames names;
  names.AddArchive(0, big);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  auto name_of = [&](const TFoldedNames::TPlace& p) -> const std::string& {
    return big.Files[static_cast<size_t>(p.Index)].Name;
  };
  for (size_t k = 0; k < big.Files.size(); ++k) {
    TFoldedNames::TPlace other;
    if (names.FindOther(big.Files[k].Name, name_of, 0, 1, other) &&
        other.Index < static_cast<int32_t>(k)) {
      pairs.emplace_back(other.Index, static_cast<int32_t>(k));
    }
  }
  return pairs;
}

}  // namespace dorv
