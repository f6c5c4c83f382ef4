// Interrupt requests: Ctrl-C, SIGINT and SIGTERM (and SIGHUP) on POSIX; Ctrl-C, Ctrl-Break and
// a closed console window on Windows. The first request only sets a flag that the run reads
// at its safe points (between entries, before an archive is renamed into place), so it can stop
// with every file whole and the folder consistent. A second request ends the process at once
// with exit code 1; every file is then still its old or its new version.
#pragma once

namespace dorv {

// Installs the handlers; called once, at the start of a run.
void CatchInterrupts();
// True once an interrupt request has arrived. Cheap and safe from any thread.
bool Interrupted();
// Sets or clears the flag as a request would, without counting as a request: for tests.
void SetInterrupted(bool on);

}  // namespace dorv
