// The parts of the platform layer that both bodies share.
#include <algorithm>

#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {
namespace {

std::string& FailureCause() {
  static thread_local std::string cause;
  return cause;
}

}  // namespace

std::string LastFailureCause() { return FailureCause(); }

namespace {
std::function<void(const std::string&)>& Hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void SetTemporaryHook(std::function<void(const std::string&)> hook) { Hook() = std::move(hook); }

const std::function<void(const std::string&)>& TemporaryHook() { return Hook(); }

namespace {
std::function<void(const std::string&)>& ReplacingHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void SetReplaceHook(std::function<void(const std::string&)> hook) {
  ReplacingHook() = std::move(hook);
}

const std::function<void(const std::string&)>& ReplaceHook() { return ReplacingHook(); }

void NoteFailure(const std::string& cause) { FailureCause() = cause; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir + kPathSep + name;
}

void TFile::CopyFrom(TFile& src, int64_t count) {
  CopyRange(src, src.pos_, pos_, count);
  src.pos_ += count;
  pos_ += count;
}

void WriteWholeFile(const std::string& path, const void* bytes, size_t n, TSync sync) {
  TReplacingFile out(path, sync);
  out.File().WriteBuffer(bytes, n);
  out.Commit();
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  TFile in(path, TOpenMode::kRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.Size()));
  in.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

bool CopyFileReplacing(const std::string& from, const std::string& to, TSync sync) {
  try {
    TFile src(from, TOpenMode::kRead);
    TReplacingFile dst(to, sync);
    dst.File().CopyFrom(src, src.Size());
    dst.Commit();
    return true;
  } catch (const TDorvError& e) {
    NoteFailure(e.Cause());
    return false;
  }
}

void SortListing(std::vector<TDirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const TDirEntry& a, const TDirEntry& b) {
    int c = CompareNoCase(a.Name, b.Name);
    return c != 0 ? c < 0 : a.Name < b.Name;
  });
}

namespace {

// The parts of the absolute form of `path`, without "." parts and with ".." taking the part
// before it away.
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  const std::string abs = AbsolutePath(path);
  size_t i = 0;
  while (i <= abs.size()) {
    size_t j = abs.find_first_of("/\\", i);
    if (j == std::string::npos) j = abs.size();
    const std::string part = abs.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

// True when folder `path` is `dir` or lies below it (letters in any case, as folder names
// match on Windows and in the letter-case lookup).
bool Inside(const std::string& path, const std::string& dir) {
  const std::vector<std::string> p = PathParts(path), d = PathParts(dir);
  if (p.size() < d.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!EqualNoCase(p[i], d[i])) return false;
  }
  return true;
}

}  // namespace

bool LiesIn(const std::string& path, const std::string& dir) {
  if (Inside(path, dir)) return true;
  // By identity: a part of the path may be a link to the folder, or name it another way.
  std::string p = path;
  for (size_t depth = 0; depth < 256 && !p.empty(); ++depth) {
    if (DirectoryExists(p) && SameDirectory(p, dir)) return true;
    const std::string up = ExtractFileDir(p);
    if (up == p) break;
    p = up;
  }
  return false;
}

}  // namespace dorv
