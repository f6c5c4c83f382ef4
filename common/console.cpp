#include "common/console.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/strutil.h"

#ifdef _WIN32
#include <io.h>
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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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

void SetConsoleSink(TConsoleSink sink) { Sink() = std::move(sink); }

}  // namespace dorv
