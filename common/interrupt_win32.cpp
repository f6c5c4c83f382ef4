// Windows body of the interrupt requests: the console's control events.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "common/interrupt.h"

namespace dorv {
namespace {

std::atomic<int> requests{0};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  const bool key = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  if (requests.fetch_add(1) > 0 && key) {
    static const char kLine[] = "Interrupted again: stopped at once\r\n";
    DWORD put = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), kLine, sizeof kLine - 1, &put, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  if (key) return TRUE;
  // A closed window, a log-off or a shutdown ends the process when this handler returns: it
  // waits, so that the run stops at its next safe point and exits first (the system allows a
  // few seconds).
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchInterrupts() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool Interrupted() { return requests.load(std::memory_order_relaxed) > 0; }

void SetInterrupted(bool on) { requests.store(on ? 1 : 0); }

}  // namespace dorv
