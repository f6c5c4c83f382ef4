// Byte-string helpers. Letter case is ASCII only; bytes above 127 are never changed.
#pragma once

#include <string>
#include <string_view>

namespace dorv {

// `s` without leading and trailing bytes of value 32 or less (blanks and control characters).
std::string TrimBytes(std::string_view s);
// `s` with every occurrence of `from` replaced by `to`, scanning left to right; inserted text
// is not searched again. An empty `from` changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// `s` with every byte `from` replaced by `to`.
std::string ReplaceChar(std::string s, char from, char to);
// `s` with every control byte (below 32, and 127) written as \xNN in upper-case hex, so that
// a name read from a file can neither start a line of its own nor steer a terminal.
std::string EscapeControls(std::string_view s);

char UpperAscii(char c);
std::string UpperAscii(std::string s);
bool EqualNoCase(std::string_view a, std::string_view b);
// Compares as bytes after ASCII upper-casing: <0, 0 or >0.
int CompareNoCase(std::string_view a, std::string_view b);
// True when `s` begins with `prefix`, ASCII letters matching regardless of case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// True when `mask` matches the whole of `name`: '*' any run of bytes (the empty one too), '?'
// any one byte, ASCII letters regardless of case, every other byte itself. Takes time
// proportional to mask times name at worst.
bool MaskMatches(std::string_view mask, std::string_view name);

// "zdata_%.2d.big" and "zdata_%.2d.bh": the number in decimal, at least two digits.
std::string ArchiveFileName(int number);
std::string HeaderFileName(int number);

}  // namespace dorv
