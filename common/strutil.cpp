/*
 * Implements the byte-string helpers: trimming, substring and byte replacement, escaping of
 * control bytes, ASCII-only case folding and comparison, wildcard mask matching, and numbered
 * archive and header file names. All the case-insensitive functions go through the char overload
 * of UpperAscii, so bytes above 127 only ever match themselves.
 */
#include "common/strutil.h"

#include <cstdio>

namespace dorv {

std::string TrimBytes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Without this check, an empty pattern would be found at position i every time, and i would
  // never advance.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  // The search resumes after each match, so inserted text is never scanned again: "aaaa" with "aa"
  // gives two matches, not three.
  for (size_t k; (k = s.find(from, i)) != std::string_view::npos; i = k + from.size()) {
    out.append(s.substr(i, k - i));
    out.append(to);
  }
  out.append(s.substr(i));
  return out;
}

std::string EscapeControls(std::string_view s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Only bytes below 32 and byte 127 are escaped. Bytes above 127 pass through unchanged.
    if (u < 32 || u == 127) {
      out += "\\x";
      // The high nibble comes first, then the low one: byte 0x1B is written as "\x1B".
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplaceChar(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// 'a'..'z' minus 32 gives 'A'..'Z', and every other byte is returned as it is.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string UpperAscii(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Comparing after upper-casing puts '_' (95) after both 'Z' and 'z', because 'z' becomes 'Z'
    // (90).
    auto x = static_cast<unsigned char>(UpperAscii(a[i]));
    auto y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one string is a prefix of the other, the shorter one sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Backtracks only to the last '*'.
bool MaskMatches(std::string_view mask, std::string_view name) {
  // star holds the last '*' seen, and resume holds the name position that star has absorbed up to.
  // On a mismatch, the star takes one more byte and matching restarts just after it. Earlier stars
  // are never revisited, which bounds the cost by mask times name.
  size_t m = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || UpperAscii(mask[m]) == UpperAscii(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::string ArchiveFileName(int number) {
  char buf[32];
  // %.2d pads with zeros to at least two digits: 7 gives "07", and 100 stays "100".
  std::snprintf(buf, sizeof buf, "zdata_%.2d.big", number);
  return buf;
}

std::string HeaderFileName(int number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "zdata_%.2d.bh", number);
  return buf;
}

}  // namespace dorv
