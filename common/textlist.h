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
// The same lines as views into `text`.
std::vector<std::string_view> TextLineViews(std::string_view text);
// Reads `path` as above; throws "Cannot open file …" or "Stream read error".
TStringList LoadTextLines(const std::string& path);
// Writes every line followed by CR LF, the last included, as the whole new content of `path`
// (through a temporary file beside it).
void SaveTextLines(const std::string& path, const TStringList& lines,
                   TSync sync = TSync::kFlushed);

}  // namespace dorv
