// Console output. Every line for standard output goes through ConsoleLine, which tests can
// redirect. Lines end in '\n'; the Windows C runtime makes that CR LF on the console.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// Writes `line` and a line end to standard output at once (flushed). Control bytes in `line`
// are shown as \xNN (EscapeControls): names read from files cannot forge a line.
void ConsoleLine(std::string_view line);

// ConsoleLine of each of `lines`, written to standard output at once (one flush).
void ConsoleLines(const std::vector<std::string>& lines);

// When standard error is a terminal, shows `line` (control bytes escaped) there as the one
// progress line, replacing the previous one; otherwise does nothing. Standard output and the log never see it.
void ShowProgress(std::string_view line);
// Clears the progress line, if one is shown.
void EndProgress();
// When standard error is a terminal, shows `line` (control bytes escaped) there as a line of
// its own; otherwise does nothing. For what a person at the terminal wants to know beside a
// mode's output, which standard output and the log keep as they are.
void ShowRemark(std::string_view line);

// Sends console lines to `sink` instead of standard output until reset with nullptr.
using TConsoleSink = std::function<void(std::string_view)>;
void SetConsoleSink(TConsoleSink sink);

}  // namespace dorv
