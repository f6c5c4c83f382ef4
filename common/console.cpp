#include "common/console.h"

#include <cstdio>

namespace dorv {
namespace {
TConsoleSink& Sink() {
  static TConsoleSink sink;
  return sink;
}
}  // namespace

void ConsoleLine(std::string_view line) {
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SetConsoleSink(TConsoleSink sink) { Sink() = std::move(sink); }

}  // namespace dorv
