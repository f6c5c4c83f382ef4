// Console output. Every line for standard output goes through ConsoleLine, which tests can
// redirect. Lines end in '\n'; the Windows C runtime makes that CR LF on the console.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dorv {

// Writes `line` and a line end to standard output at once (flushed).
void ConsoleLine(std::string_view line);

// Sends console lines to `sink` instead of standard output until reset with nullptr.
using TConsoleSink = std::function<void(std::string_view)>;
void SetConsoleSink(TConsoleSink sink);

}  // namespace dorv
