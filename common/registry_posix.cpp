// Registry reading where the game runs under Wine: the values below HKEY_LOCAL_MACHINE live in
// the prefix's text file "system.reg" ($WINEPREFIX, else $HOME/.wine).
//
// The file: a line "WINE REGISTRY Version 2", options such as "#arch=win64", then sections
// "[Key\\Sub] <time>" each followed by its values: "Name"="text", "Name"=str(2):"text" (another
// string type by its number), "Name"=dword:..., "Name"=hex:... or hex(<type>):... (bytes, lines
// continued by a final '\'), and @=... for the default value. Names and texts are escaped: '\\',
// '\"', '\[', '\]', C escapes such as \n, octal \NNN and \xHHHH for a UTF-16 unit.
//
// Text is 8-bit in the code page of Western Windows systems (Windows-1252): names are turned into
// UTF-16 with it, and a value back; a character outside it reads as '?'.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {
namespace {

constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;

// Windows-1252 bytes 0x80..0x9F as UTF-16; the five unassigned bytes map to themselves.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t FromCp1252(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t{b};
}

char ToCp1252(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Letter case folded as the registry compares names (ASCII and Latin-1 letters).
char16_t Fold(char16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

std::u16string FoldedFromBytes(std::string_view s) {
  std::u16string out;
  for (unsigned char b : s) out.push_back(Fold(FromCp1252(b)));
  return out;
}

std::u16string Folded(std::u16string s) {
  for (char16_t& c : s) c = Fold(c);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unescapes the text at `i` up to the unescaped `end`; `i` is left past `end`. Nothing when the
// text ends first.
std::optional<std::u16string> Unescape(std::string_view s, size_t& i, char end) {
  std::u16string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == end) return out;
    if (c != '\\') {
      out.push_back(static_cast<unsigned char>(c));
      continue;
    }
    if (i >= s.size()) break;
    c = s[i++];
    switch (c) {
      case 'a': out.push_back(u'\a'); break;
      case 'b': out.push_back(u'\b'); break;
      case 'e': out.push_back(27); break;
      case 'f': out.push_back(u'\f'); break;
      case 'n': out.push_back(u'\n'); break;
      case 'r': out.push_back(u'\r'); break;
      case 't': out.push_back(u'\t'); break;
      case 'v': out.push_back(u'\v'); break;
      case 'x': {
        unsigned v = 0;
        int digits = 0;
        for (; digits < 4 && i < s.size() && HexDigit(s[i]) >= 0; ++digits) {
          v = v * 16 + static_cast<unsigned>(HexDigit(s[i++]));
        }
        out.push_back(digits ? static_cast<char16_t>(v) : u'x');
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned v = static_cast<unsigned>(c - '0');
          for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) {
            v = v * 8 + static_cast<unsigned>(s[i++] - '0');
          }
          out.push_back(static_cast<char16_t>(v));
        } else {
          out.push_back(static_cast<unsigned char>(c));  // '\\', '\"', '\[', '\]' and others
        }
    }
  }
  return std::nullopt;
}

// The file split into lines without their line ends.
class TLines {
 public:
  explicit TLines(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::string RegistryFilePath() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix && *prefix) return std::string(prefix) + "/system.reg";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.wine/system.reg";
  return {};
}

std::string ReadFileOrEmpty(const std::string& path) {
  TFile file;
  if (path.empty() || !file.TryOpen(path, TOpenMode::kRead)) return {};
  std::string bytes;
  char buf[1 << 16];
  for (size_t n; (n = file.Read(buf, sizeof buf)) > 0;) bytes.append(buf, n);
  return bytes;
}

// The text of a value of string type stored as bytes: UTF-16 little-endian units.
std::u16string Utf16FromHexBytes(std::string_view data) {
  std::string bytes;
  int value = -1;  // the byte being read, -1 between bytes
  for (char c : data) {
    const int d = HexDigit(c);
    if (d >= 0) {
      value = value < 0 ? d : (value * 16 + d) & 0xFF;
    } else if (value >= 0) {
      bytes.push_back(static_cast<char>(value));
      value = -1;
    }
  }
  if (value >= 0) bytes.push_back(static_cast<char>(value));
  std::u16string out;
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                        static_cast<unsigned char>(bytes[k + 1]) << 8));
  }
  return out;
}

[[noreturn]] void NotAString(const std::string& key, const std::string& value_name) {
  std::string msg = "Registry value '";
  msg += value_name;
  msg += "' of key 'HKEY_LOCAL_MACHINE\\";
  msg += key;
  msg += "' is not a string";
  throw TDorvError(msg);
}

// The value `name` in the section whose lines `lines` yields next (up to the next section).
// Throws for a value that is not a string; empty when absent or unreadable.
std::string ReadValue(TLines lines, const std::u16string& name, const std::string& key,
                      const std::string& value_name) {
  std::string_view line;
  while (lines.Next(line)) {
    if (!line.empty() && line[0] == '[') break;
    size_t i = 0;
    std::u16string this_name;
    if (line.size() >= 2 && line[0] == '@' && line[1] == '=') {
      i = 2;
    } else if (!line.empty() && line[0] == '"') {
      i = 1;
      std::optional<std::u16string> n = Unescape(line, i, '"');
      if (!n || i >= line.size() || line[i] != '=') continue;
      this_name = std::move(*n);
      ++i;
    } else {
      continue;
    }
    if (Folded(this_name) != name) continue;

    std::string_view data = line.substr(i);
    std::u16string text;
    uint32_t type = 0;
    if (!data.empty() && data[0] == '"') {
      type = kRegSz;
      size_t k = 1;
      std::optional<std::u16string> t = Unescape(data, k, '"');
      if (!t) return {};
      text = std::move(*t);
    } else if (data.substr(0, 4) == "str(" || data.substr(0, 4) == "hex(") {
      const size_t close = data.find("):");
      if (close == std::string_view::npos || close == 4) return {};
      for (size_t k = 4; k < close; ++k) {
        if (HexDigit(data[k]) < 0 || type > 0xFFFFFFF) return {};
        type = type * 16 + static_cast<uint32_t>(HexDigit(data[k]));
      }
      if (type != kRegSz && type != kRegExpandSz) NotAString(key, value_name);
      std::string_view rest = data.substr(close + 2);
      if (data[0] == 's') {
        size_t k = 1;
        if (rest.empty() || rest[0] != '"') return {};
        std::optional<std::u16string> t = Unescape(rest, k, '"');
        if (!t) return {};
        text = std::move(*t);
      } else {
        std::string bytes(rest);
        // A long byte list goes on over lines that end in '\'.
        while (!bytes.empty() && bytes.back() == '\\' && lines.Next(line)) {
          bytes.pop_back();
          bytes.append(line);
        }
        text = Utf16FromHexBytes(bytes);
      }
    } else if (data.substr(0, 6) == "dword:" || data.substr(0, 4) == "hex:") {
      NotAString(key, value_name);
    } else {
      return {};  // damaged line
    }
    text = text.substr(0, text.find(u'\0'));
    std::string out;
    for (char16_t c : text) out.push_back(ToCp1252(c));
    return out;
  }
  return {};
}

// The key as the file names it: empty parts between backslashes dropped, as the registry
// API does ("A\\B\\" opens A\B). Nothing for a key that begins with a backslash, which
// the API refuses.
std::optional<std::string> CanonicalKey(const std::string& key) {
  if (!key.empty() && key[0] == '\\') return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(key, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string ReadRegistryString(const std::string& key, const std::string& value_name) {
  const std::string key_shown = key.substr(0, key.find('\0'));  // as errors name it
  const std::optional<std::string> canonical = CanonicalKey(key_shown);
  if (!canonical) return {};
  const std::string& key_z = *canonical;
  const std::string name_z = value_name.substr(0, value_name.find('\0'));
  const std::string file = ReadFileOrEmpty(RegistryFilePath());
  if (std::string_view(file).substr(0, kHeader.size()) != kHeader) return {};

  TLines lines(file);
  std::string_view line;
  bool win64 = false;
  std::optional<TLines> found[2];  // the value lines of each wanted key
  std::u16string wanted[2];
  int wanted_count = 0;
  bool first_section = true;
  while (lines.Next(line)) {
    if (line.empty() || line[0] != '[') {
      if (first_section && line == "#arch=win64") win64 = true;
      continue;
    }
    if (first_section) {
      first_section = false;
      // A 32-bit program in a 64-bit prefix sees Software\Wow6432Node\X for Software\X.
      if (win64 && StartsWithNoCase(key_z, "Software\\")) {
        wanted[wanted_count++] =
            FoldedFromBytes("SOFTWARE\\WOW6432NODE\\" + key_z.substr(9));
      }
      wanted[wanted_count++] = FoldedFromBytes(key_z);
    }
    size_t i = 1;
    std::optional<std::u16string> section = Unescape(line, i, ']');
    if (!section) continue;
    const std::u16string folded = Folded(std::move(*section));
    for (int w = 0; w < wanted_count; ++w) {
      if (!found[w] && folded == wanted[w]) found[w] = lines;
    }
    if (found[0]) break;
  }
  for (int w = 0; w < wanted_count; ++w) {
    if (found[w]) return ReadValue(*found[w], FoldedFromBytes(name_z), key_shown, name_z);
  }
  return {};
}

}  // namespace dorv
