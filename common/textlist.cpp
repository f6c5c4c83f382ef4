/*
 * Splits text into lines: SplitTextLines copies each view that ForEachTextLine gives, and
 * LoadTextLines splits a whole file's bytes the same way.
 */
#include "common/textlist.h"

#include <algorithm>

#include "common/platform.h"

namespace dorv {

std::string_view TextLineAt(std::string_view text, size_t start) {
  const std::string_view rest = text.substr(start);
  // When no CR, LF or zero byte follows, find_first_of gives npos, which is clamped so the rest of
  // the text is the line.
  return rest.substr(0, std::min(rest.find_first_of(std::string_view("\r\n\0", 3)), rest.size()));
}

TStringList SplitTextLines(std::string_view text) {
  TStringList lines;
  ForEachTextLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TStringList LoadTextLines(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  return SplitTextLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace dorv
