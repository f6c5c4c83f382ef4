// The program: the log, the banner and usage text, the printing of diagnostic lists, and the
// four run modes with the fixed order of the engine's stages in each.
#pragma once

#include <string>
#include <vector>

#include "script/DFSrecords.h"

namespace dorv {

// Runs the program on its arguments (without the program name); returns the exit code:
// 0 after a run that reaches its end, 1 after a failed argument test or a FATAL diagnostic.
// Failures that no stage handles are thrown as TDorvError, leaving the log open for
// ReportFailure.
int RunDorvFS(const std::vector<std::string>& args);

// The report of a failure that no stage handles: one line on standard output and, when the
// log is still open, as its last line; then the log is closed.
void ReportFailure(const std::string& msg);

// Creates the log file "dorvFS.log" in the current directory, replacing an earlier one.
// Throws "Cannot create file dorvFS.log" when it cannot.
void OpenLog();
void CloseLog();
// Writes `msg` and a line end to the console, then `msg` and CR LF to the log, at once; control
// bytes in `msg` are shown as \xNN in both (EscapeControls).
void LogLine(const std::string& msg);
// LogLine of each of `lines`, written to the console and to the log at once (one write each).
void LogLines(const std::vector<std::string>& lines);
// Prints the entries in order as "<NOTE|WARNING|FATAL>   <Msg>"; at the first FATAL entry it
// closes the log and returns false (the run ends with exit code 1); else true.
bool PrintErrors(const TErrorArray& list);
void ShowBanner();
void ShowUsage();

}  // namespace dorv
