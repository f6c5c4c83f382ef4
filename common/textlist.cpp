#include "common/textlist.h"

#include "common/platform.h"

namespace dorv {

std::vector<std::string_view> TextLineViews(std::string_view text) {
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find_first_of("\r\n", i);
    if (e == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, e - i));
    i = e + 1;
    if (text[e] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

TStringList SplitTextLines(std::string_view text) {
  const std::vector<std::string_view> views = TextLineViews(text);
  return TStringList(views.begin(), views.end());
}

TStringList LoadTextLines(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  return SplitTextLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SaveTextLines(const std::string& path, const TStringList& lines, TSync sync) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  WriteWholeFile(path, text.data(), text.size(), sync);
}

}  // namespace dorv
