// A list of text lines stored as a file of CR LF lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"

namespace dorv {

using TStringList = std::vector<std::string>;

// Lines of `text`: a line ends at CR, LF or CR LF; a last line without a line end counts;
// reading stops at the end or at a zero byte. Lines are taken as they stand.
TStringList SplitTextLines(std::string_view text);
// Calls line(view) for each line of `text` as SplitTextLines finds them, each a view into `text`.
template <class Line>
void ForEachTextLine(std::string_view text, Line line) {
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  size_t i = 0;
  while (i < text.size()) {
    const size_t e = text.find_first_of("\r\n", i);
    if (e == std::string_view::npos) {
      line(text.substr(i));
      return;
    }
    line(text.substr(i, e - i));
    i = e + 1;
    if (text[e] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}
// The line of `text` that starts at `start` (a start ForEachTextLine gave), without its end.
std::string_view TextLineAt(std::string_view text, size_t start);
// Reads `path` as above; throws "Cannot open file …" or "Stream read error".
TStringList LoadTextLines(const std::string& path);

}  // namespace dorv
