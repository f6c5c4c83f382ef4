// Shared pieces of the fuzz targets: a scratch folder per process, silenced console lines and
// a check that stops the run with a report when a property does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/console.h"

namespace dorv::fuzz {

// Reports and traps; libFuzzer saves the input that got here.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  __builtin_trap();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::dorv::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

// A fresh folder below $TMPDIR (or /tmp), made on first use and removed when the process
// ends normally. Console lines of the code under test are dropped.
inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorvfuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    SetConsoleSink([](std::string_view) {});
    return new std::string(pattern);
  }();
  return *dir;
}

inline std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

inline void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Fail(__FILE__, __LINE__, "cannot write a scratch file");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empties a folder (made when absent) without removing it.
inline void EmptyFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace dorv::fuzz
