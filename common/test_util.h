// Helpers for the test binary only: scoped temporary folders, whole-file bytes, and a runner
// that starts the built program in a folder and captures what it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform.h"

namespace dorv {

// A fresh empty folder below the system's temporary folder, removed with all it holds.
class TScopedTempDir {
 public:
  TScopedTempDir();
  ~TScopedTempDir();
  TScopedTempDir(const TScopedTempDir&) = delete;
  TScopedTempDir& operator=(const TScopedTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const;  // Path() + separator + name

 private:
  std::string path_;
};

// Joins two path parts with the platform separator: `dir / "name"`.
inline std::string operator/(const std::string& dir, const std::string& name) {
  return dir + kPathSep + name;
}

// Makes `dir` the current folder until destroyed, then goes back.
class TScopedCwd {
 public:
  explicit TScopedCwd(const std::string& dir);
  ~TScopedCwd();
  TScopedCwd(const TScopedCwd&) = delete;
  TScopedCwd& operator=(const TScopedCwd&) = delete;

 private:
  std::string old_;
};

// Removes a folder and everything below it; no error when absent.
void RemoveTree(const std::string& path);

void WriteBytes(const std::string& path, const std::string& bytes);
// Makes the file at `path` `size` bytes long: cut, or grown with zero bytes (sparse where the
// file system can).
void ResizeFile(const std::string& path, int64_t size);
std::string ReadBytes(const std::string& path);  // "" when absent
std::string Bytes(const std::vector<uint8_t>& v);
// Bytes from hex text such as "10 FB 00 00 01"; blanks are ignored.
std::string Hex(const std::string& hex);
// Upper-case hex of `bytes`, a space between bytes, for readable failure messages.
std::string ToHex(const std::string& bytes);
bool MakeReadOnly(const std::string& path);
bool IsReadOnly(const std::string& path);  // the read-only attribute, or no write bit (POSIX)
// A folder whose entries can be listed and read but not changed (POSIX: mode 0555); and back to
// one that everybody may change (0777), so that an unprivileged run can write its log there.
bool MakeFolderReadOnly(const std::string& path);
bool MakeFolderOpenToAll(const std::string& path);

struct TRunResult {
  int ExitCode = -1;
  std::string Out;  // standard output, with CR LF turned into LF
  std::string Log;  // bytes of dorvFS.log in the folder, "" when absent
};
// Runs the built program (beside the test binary) in folder `cwd` with `args`.
TRunResult RunProgram(const std::string& cwd, const std::vector<std::string>& args);
// The same as an unprivileged user: on POSIX, when the tests run as root, the program runs
// as user and group 65534 (nobody), so file permissions hold for it. Elsewhere as RunProgram.
TRunResult RunProgramUnprivileged(const std::string& cwd, const std::vector<std::string>& args);
#ifndef _WIN32
// The same with standard output a pipe that nobody reads (closed before the program starts, as
// by "| head" that has ended); Out is empty.
TRunResult RunProgramIntoClosedPipe(const std::string& cwd, const std::vector<std::string>& args);
#endif

}  // namespace dorv
