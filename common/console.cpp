#include "common/console.h"
#include "common/platform.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/strutil.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#define DORV_ISATTY _isatty
#else
#include <unistd.h>
#define DORV_ISATTY isatty
#endif

namespace dorv {
namespace {
TConsoleSink& Sink() {
  static TConsoleSink sink;
  return sink;
}

bool ProgressWanted() {
  static const bool wanted = DORV_ISATTY(2) != 0;
  return wanted;
}

size_t& ProgressWidth() {
  static size_t width = 0;
  return width;
}

constexpr size_t kProgressMax = 78;

// Writes `text` to standard output. On Windows a console shows it in the console's own code
// page, which may differ from the ANSI one: there the text goes to the console as Unicode (paths
// from UTF-8, entry names from the ANSI code page). Redirected output is in the ANSI code page.
void WriteOut(const std::string& text) {
#ifdef _WIN32
  static HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
    std::fflush(stdout);
    const std::wstring wide = ConsoleText(text);
    DWORD written = 0;
    if (wide.empty() ||
        ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return;
    }
  }
#endif
  const std::string bytes = AnsiText(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Console lines and the progress line may come from several threads.
std::recursive_mutex& ConsoleLock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace

void ConsoleLine(std::string_view line) {
  std::lock_guard<std::recursive_mutex> hold(ConsoleLock());
  EndProgress();
  const std::string text = EscapeControls(line);
  if (Sink()) {
    Sink()(text);
    return;
  }
  WriteOut(text + '\n');
}

void ConsoleLines(const std::vector<std::string>& lines) {
  EndProgress();
  if (Sink()) {
    for (const std::string& line : lines) Sink()(EscapeControls(line));
    return;
  }
  std::string text;
  for (const std::string& line : lines) {
    text += EscapeControls(line);
    text += '\n';
  }
  WriteOut(text);
}

void ShowProgress(std::string_view line) {
  if (!ProgressWanted()) return;
  std::lock_guard<std::recursive_mutex> hold(ConsoleLock());
  std::string text = EscapeControls(line).substr(0, kProgressMax);
  if (text.size() < ProgressWidth()) text.append(ProgressWidth() - text.size(), ' ');
  ProgressWidth() = std::min(text.size(), kProgressMax);
  std::fputc('\r', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void EndProgress() {
  if (!ProgressWanted()) return;
  std::lock_guard<std::recursive_mutex> hold(ConsoleLock());
  if (ProgressWidth() == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(ProgressWidth()), "");
  std::fflush(stderr);
  ProgressWidth() = 0;
}

void ShowRemark(std::string_view line) {
  if (!ProgressWanted()) return;
  std::lock_guard<std::recursive_mutex> hold(ConsoleLock());
  EndProgress();
  const std::string text = EscapeControls(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void SetConsoleSink(TConsoleSink sink) { Sink() = std::move(sink); }

}  // namespace dorv
