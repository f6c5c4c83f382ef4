/*
 * Turns entry names into flat file names and case-folded keys, and checks names from archives and
 * indexes before they reach the disk. IsSafeEntryPath applies IsUnsafeFileName to each '/' part;
 * IsSafeRelativePath refuses absolute, drive and ".." paths.
 */
#include "common/names.h"

#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {

std::string FoldedName(std::string_view entry_name) {
  std::string folded(entry_name);
  // '!' folds to '/', so a flattened name and its slash form give one key: "a!b" and "A/B" both
  // become "A/B".
  for (char& c : folded) c = c == '!' ? '/' : UpperAscii(c);
  return folded;
}

std::string FlattenName(std::string_view entry_name) {
  return ReplaceChar(std::string(entry_name), '/', '!');
}

namespace {

bool IsDeviceName(std::string_view name) {
  // Only the part before the first dot is tested, with trailing spaces dropped, so "con .txt"
  // matches CON.
  std::string base = UpperAscii(std::string(name.substr(0, name.find('.'))));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool IsUnsafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '\\' || c == '/') return true;
    if (kWindowsNames && std::string_view(":*?\"<>|").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return kWindowsNames && IsDeviceName(name);
}

bool IsSafeEntryPath(std::string_view name) {
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    // A ':' is refused here on every platform, though IsUnsafeFileName refuses it only on Windows.
    if (IsUnsafeFileName(part) || part.find(':') != std::string_view::npos) return false;
    if (j == name.size()) return true;
    i = j + 1;
  }
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace dorv
