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

}  // namespace dorv
