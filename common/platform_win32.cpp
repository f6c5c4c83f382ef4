// Windows body of the platform layer: the wide API, paths in UTF-8.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "common/error.h"
#include "common/platform.h"

namespace dorv {
namespace {

constexpr DWORD kCopyBlock = 1 << 20;

HANDLE H(void* h) { return static_cast<HANDLE>(h); }

// `text` as UTF-16 from code page `cp`; with `strict`, "" and false when it is not valid there.
bool Widen(std::string_view text, UINT cp, bool strict, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int n = ::MultiByteToWideChar(cp, flags, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  if (n <= 0) return false;
  wide.assign(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, flags, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return true;
}

// UTF-16 `wide` in code page `cp`; `lossy` (when given) tells whether a character had no form
// there (it becomes '?').
std::string Narrow(std::wstring_view wide, UINT cp, bool* lossy = nullptr) {
  if (lossy) *lossy = false;
  if (wide.empty() || wide.size() > INT_MAX) return {};
  BOOL used_default = FALSE;
  BOOL* ask = cp == CP_UTF8 || !lossy ? nullptr : &used_default;
  const int n = ::WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, ask);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  if (lossy) *lossy = used_default != FALSE;
  return out;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The absolute form of `wide`; false when the OS can't give it.
bool FullPath(const std::wstring& wide, std::wstring& full) {
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  full.assign(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return false;
  full.resize(got);
  return true;
}

// A path for the wide file API; a path longer than the classic limit gets the long-path form
// ("\\?\" and the absolute path, or "\\?\UNC\" for a network path), so a long entry name
// deep in a game folder still works.
std::wstring W(const std::string& path) {
  std::wstring wide = WideText(path);
  constexpr size_t kClassicLimit = 240;  // below MAX_PATH less a file name of 8.3 for folders
  if (wide.size() < kClassicLimit || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  std::wstring full;
  if (!FullPath(wide, full)) return wide;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(W(path).c_str()); }

std::string LastErrorText() { return OsErrorText(static_cast<int>(::GetLastError())); }

// Calls `op` (a rename or a removal) until it succeeds or fails for a reason other than another
// process holding the file for a moment (an indexer, a virus scanner), for at most two seconds.
template <class Op>
BOOL RetryWhileHeld(Op op) {
  for (int attempt = 0;; ++attempt) {
    if (op()) return TRUE;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                      error == ERROR_ACCESS_DENIED;
    if (!held || attempt >= 40) return FALSE;
    ::Sleep(50);
    ::SetLastError(error);
  }
}

// Notes the reason of a failed call (a zero BOOL) and passes its result on.
bool Noted(BOOL ok) {
  if (!ok) NoteFailure(LastErrorText());
  return ok != 0;
}

}  // namespace

std::string OsErrorText(int code) {
  // The common reasons in the words the POSIX program uses, so both report alike.
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "The file is in use by another program";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_FILE_TOO_LARGE:
      return "File too large";
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return "File name too long";
    case ERROR_DIR_NOT_EMPTY:
      return "Directory not empty";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "Input/output error";
    default:
      break;
  }
  wchar_t buf[512];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code),
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  std::string text = Utf8Text(std::wstring_view(buf, n < 512 ? n : 0));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

bool FileExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD a = Attributes(path);
  return !path.empty() && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& path) {
  return !path.empty() && Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

TFile::TFile(const std::string& path, TOpenMode mode) {
  if (!TryOpen(path, mode)) {
    throw mode == TOpenMode::kCreate || mode == TOpenMode::kCreateNew
        ? CreateError(path, LastFailureCause())
        : OpenError(path, LastFailureCause());
  }
}

TFile::~TFile() { Close(); }

TFile::TFile(TFile&& other) noexcept { *this = std::move(other); }

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    pos_ = other.pos_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool TFile::TryOpen(const std::string& path, TOpenMode mode) {
  Close();
  DWORD access = mode == TOpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = mode == TOpenMode::kCreate      ? CREATE_ALWAYS
                      : mode == TOpenMode::kCreateNew ? CREATE_NEW
                                                      : OPEN_EXISTING;
  HANDLE h = ::CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    NoteFailure(LastErrorText());
    return false;
  }
  handle_ = h;
  path_ = path;
  shown_ = path;
  pos_ = 0;
  return true;
}

void TFile::OpenScratch() {
  Close();
  static std::atomic<unsigned> counter{0};
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n > 0 && n <= MAX_PATH ? Utf8Text(std::wstring_view(buf, n)) : std::string();
  if (dir.empty()) dir = ".\\";
  // Deleted by the OS when its handle is closed, also when the process is ended.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "dorvFS~" + std::to_string(::GetCurrentProcessId()) + "_" +
                             std::to_string(counter++) + ".tmp";
    HANDLE h = ::CreateFileW(W(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      path_ = name;
      shown_ = name;
      pos_ = 0;
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  throw CreateError(dir, LastErrorText());
}

bool TFile::IsOpen() const { return handle_ != nullptr; }

bool TFile::Close() {
  if (!handle_) return true;
  const bool ok = ::CloseHandle(H(handle_)) != 0;
  if (!ok) NoteFailure(LastErrorText());
  handle_ = nullptr;
  return ok;
}

void TFile::CloseWritten() {
  if (!Close()) throw WriteError(shown_, LastFailureCause());
}

int64_t TFile::Size() const {
  LARGE_INTEGER size;
  if (!handle_ || !::GetFileSizeEx(H(handle_), &size)) throw ReadError();
  return size.QuadPart;
}

size_t TFile::Read(void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    LARGE_INTEGER at;
    at.QuadPart = pos_;
    if (!::SetFilePointerEx(H(handle_), at, nullptr, FILE_BEGIN)) break;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(H(handle_), p + done, want, &got, nullptr) || got == 0) break;
    done += got;
    pos_ += got;
  }
  return done;
}

void TFile::ReadBuffer(void* buf, size_t n) {
  if (Read(buf, n) != n) throw ReadError();
}

void TFile::WriteBuffer(const void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    LARGE_INTEGER at;
    at.QuadPart = pos_;
    if (!::SetFilePointerEx(H(handle_), at, nullptr, FILE_BEGIN)) {
      throw WriteError(shown_, LastErrorText());
    }
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(H(handle_), p + done, want, &put, nullptr)) {
      throw WriteError(shown_, LastErrorText());
    }
    if (put == 0) throw WriteError(shown_);
    done += put;
    pos_ += put;
  }
}

void TFile::Flush() {
  if (!::FlushFileBuffers(H(handle_))) throw WriteError(shown_, LastErrorText());
}

bool SyncFolderOf(const std::string&) { return true; }  // renames are written through

namespace {

// An OVERLAPPED that names file position `pos` for a synchronous ReadFile or WriteFile, which
// then neither reads nor depends on the handle's own position.
OVERLAPPED At(int64_t pos) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
  return o;
}

}  // namespace

size_t TFile::ReadAt(void* buf, size_t n, int64_t pos) const {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    OVERLAPPED o = At(pos + static_cast<int64_t>(done));
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(H(handle_), p + done, want, &got, &o) || got == 0) break;
    done += got;
  }
  return done;
}

void TFile::WriteAt(const void* buf, size_t n, int64_t pos) {
  size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    OVERLAPPED o = At(pos + static_cast<int64_t>(done));
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(H(handle_), p + done, want, &put, &o)) {
      throw WriteError(shown_, LastErrorText());
    }
    if (put == 0) throw WriteError(shown_);
    done += put;
  }
}

void TFile::CopyRange(const TFile& src, int64_t src_pos, int64_t dst_pos, int64_t count) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, kCopyBlock)));
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, kCopyBlock));
    if (src.ReadAt(buf.data(), chunk, src_pos) != chunk) throw ReadError();
    WriteAt(buf.data(), chunk, dst_pos);
    src_pos += static_cast<int64_t>(chunk);
    dst_pos += static_cast<int64_t>(chunk);
    count -= static_cast<int64_t>(chunk);
  }
}

unsigned CoreCount() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return 1;
}

int OthersRunning() { return -1; }

TReplacingFile::TReplacingFile(const std::string& target, TSync sync)
    : target_(target), sync_(sync) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = target + ".~dv" + std::to_string(::GetCurrentProcessId()) + "_" +
            std::to_string(counter++);
    if (sync_ == TSync::kFlushed && TemporaryHook()) TemporaryHook()(temp_);
    HANDLE h = ::CreateFileW(W(temp_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      if (file_.TryOpen(temp_, TOpenMode::kReadWrite)) {
        file_.shown_ = target;
        return;
      }
      const std::string cause = LastFailureCause();
      ::DeleteFileW(W(temp_).c_str());
      temp_.clear();
      throw CreateError(target, cause);
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  const std::string cause = LastErrorText();
  temp_.clear();
  throw CreateError(target, cause);
}

TReplacingFile::~TReplacingFile() {
  if (!done_ && !temp_.empty()) {
    file_.Close();
    ::DeleteFileW(W(temp_).c_str());
  }
}

void TReplacingFile::Commit() {
  done_ = true;
  if (sync_ == TSync::kFlushed) {
    try {
      file_.Flush();
    } catch (const TDorvError&) {
      file_.Close();
      ::DeleteFileW(W(temp_).c_str());
      throw;
    }
  }
  if (!file_.Close()) {
    const std::string cause = LastFailureCause();
    ::DeleteFileW(W(temp_).c_str());
    throw WriteError(target_, cause);
  }
  if (sync_ == TSync::kFlushed && ReplaceHook()) {
    try {
      ReplaceHook()(target_);
    } catch (...) {
      ::DeleteFileW(W(temp_).c_str());
      throw;
    }
  }
  ClearReadOnly(target_);
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (sync_ == TSync::kFlushed ? MOVEFILE_WRITE_THROUGH : 0);
  if (!RetryWhileHeld([&] { return ::MoveFileExW(W(temp_).c_str(), W(target_).c_str(), how); })) {
    const std::string cause = LastErrorText();
    ::DeleteFileW(W(temp_).c_str());
    throw CreateError(target_, cause);
  }
}

bool RemoveFile(const std::string& path) {
  // A file that is not there is no file held by another process: no retries for it.
  if (Attributes(path) == INVALID_FILE_ATTRIBUTES) return Noted(::DeleteFileW(W(path).c_str()));
  return Noted(RetryWhileHeld([&] { return ::DeleteFileW(W(path).c_str()); }));
}

void ClearReadOnly(const std::string& path) {
  DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(W(path).c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
}

bool MakeDir(const std::string& path) {
  return !path.empty() && Noted(::CreateDirectoryW(W(path).c_str(), nullptr));
}

bool RemoveDir(const std::string& path) { return Noted(::RemoveDirectoryW(W(path).c_str())); }

bool RemoveDirWithFiles(const std::string& dir) {
  for (const TDirEntry& e : ListDirectory(dir)) ::DeleteFileW(W(JoinPath(dir, e.Name)).c_str());
  return RemoveDir(dir);
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  std::vector<TDirEntry> out;
  WIN32_FIND_DATAW fd;
  std::string pattern = (dir.empty() ? std::string(".") : dir) + "\\*.*";
  HANDLE h = ::FindFirstFileW(W(pattern).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::string name = Utf8Text(fd.cFileName);
    if (name == "." || name == "..") continue;
    out.push_back({name, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  SortListing(out);
  return out;
}

std::string AbsolutePath(const std::string& path) {
  std::wstring full;
  if (!FullPath(WideText(path.empty() ? std::string(".") : path), full)) return path;
  return Utf8Text(full);
}

int64_t FreeSpace(const std::string& dir) {
  ULARGE_INTEGER free_to_caller;
  if (!::GetDiskFreeSpaceExW(W(dir.empty() ? std::string(".") : dir).c_str(), &free_to_caller,
                             nullptr, nullptr)) {
    return -1;
  }
  return static_cast<int64_t>(free_to_caller.QuadPart);
}

std::string ExtractFileDir(const std::string& path) {
  size_t k = path.find_last_of("/\\:");
  if (k == std::string::npos) return {};
  if (path[k] == ':') return path.substr(0, k + 1);
  return path.substr(0, k);
}

}  // namespace dorv

namespace dorv {
namespace {

constexpr char kLockFile[] = "dorvFS.lock";

// The folders this process holds locked, by volume and file index: one lock file handle each,
// shared by every TFolderLock on the same folder. The lock is a byte-range lock on byte 0 of the
// file "dorvFS.lock" in the folder (LockFileEx), which the native program takes too: Wine keeps
// such locks as POSIX locks, so the two programs see each other's runs on one folder.
struct THeldFolder {
  TFileId id;
  HANDLE lock = INVALID_HANDLE_VALUE;
  std::string path;  // the lock file
  bool shared = false;
  int users = 0;
};

std::vector<THeldFolder>& HeldFolders() {
  static std::vector<THeldFolder> held;
  return held;
}

// The identity of an open file or folder: the volume and the 128-bit file id where the volume
// has one (ReFS, and NTFS since Windows 8), else the volume and the 64-bit file index.
bool HandleId(HANDLE h, TFileId& id, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  if (attributes) *attributes = info.dwFileAttributes;
  FILE_ID_INFO wide{};
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &wide, sizeof wide)) {
    uint64_t high = 0, low = 0;
    std::memcpy(&low, wide.FileId.Identifier, 8);
    std::memcpy(&high, wide.FileId.Identifier + 8, 8);
    if (high != 0 || low != 0) {
      id = {wide.VolumeSerialNumber, high, low};
      return true;
    }
  }
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The identity of the file or folder at `path`, however its path is written.
bool PathIdentity(const std::string& path, TFileId& id, DWORD* attributes = nullptr) {
  HANDLE h = ::CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = HandleId(h, id, attributes);
  ::CloseHandle(h);
  return ok;
}

}  // namespace

bool SameDirectory(const std::string& a, const std::string& b) {
  TFileId ia, ib;
  return DirectoryExists(a) && DirectoryExists(b) && PathIdentity(a, ia) && PathIdentity(b, ib) &&
         ia == ib;
}

bool SameFile(const std::string& a, const std::string& b) {
  TFileId ia, ib;
  return FileExists(a) && FileExists(b) && PathIdentity(a, ia) && PathIdentity(b, ib) && ia == ib;
}

std::wstring WideText(std::string_view text) {
  std::wstring wide;
  if (!Widen(text, CP_UTF8, true, wide)) Widen(text, CP_ACP, false, wide);
  return wide;
}

std::string Utf8Text(std::wstring_view wide) { return Narrow(wide, CP_UTF8); }

std::string ScriptTextToNative(std::string_view text) {
  std::wstring wide;
  if (IsAscii(text) || Widen(text, CP_UTF8, true, wide)) return std::string(text);
  Widen(text, CP_ACP, false, wide);  // not UTF-8: ANSI
  return Utf8Text(wide);
}

std::string EntryNamePath(std::string_view entry_name) {
  if (IsAscii(entry_name)) return std::string(entry_name);
  std::wstring wide;
  Widen(entry_name, CP_ACP, false, wide);
  return Utf8Text(wide);
}

bool PathEntryName(std::string_view path_part, std::string& entry_name) {
  std::wstring wide;
  if (IsAscii(path_part) || !Widen(path_part, CP_UTF8, true, wide)) {
    entry_name.assign(path_part);  // ASCII, or bytes already in the ANSI code page
    return true;
  }
  bool lossy = false;
  entry_name = Narrow(wide, CP_ACP, &lossy);
  return !lossy;
}

std::wstring ConsoleText(std::string_view line) {
  std::wstring wide;
  if (IsAscii(line)) return std::wstring(line.begin(), line.end());
  CPINFO info{};
  if (!::GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 1) {
    // A code page of two-byte characters: the line is UTF-8 when it is valid as such.
    if (!Widen(line, CP_UTF8, true, wide)) Widen(line, CP_ACP, false, wide);
    return wide;
  }
  // Paths are UTF-8 and entry names ANSI, and one line may hold both: each valid UTF-8 sequence
  // is read as one character, every other byte as a character of the ANSI code page.
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    if (b < 0x80 || b > 0xF4) len = 1;
    std::wstring one;
    if (len > 1 && i + len <= line.size() &&
        Widen(line.substr(i, len), CP_UTF8, true, one) && !one.empty()) {
      wide += one;
      i += len;
      continue;
    }
    if (b < 0x80) {
      wide += static_cast<wchar_t>(b);
    } else {
      Widen(line.substr(i, 1), CP_ACP, false, one);
      wide += one;
    }
    ++i;
  }
  return wide;
}

std::string AnsiText(std::string_view line) {
  if (IsAscii(line)) return std::string(line);
  const std::wstring wide = ConsoleText(line);
  std::wstring as_ansi;
  Widen(line, CP_ACP, false, as_ansi);
  if (wide == as_ansi) return std::string(line);  // ANSI throughout: its bytes stay
  return Narrow(wide, CP_ACP);
}

void TuneMemory() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Utf8Text(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool GetFileStamp(const std::string& path, TFileStamp& stamp) {
  if (path.empty()) return false;
  HANDLE h = ::CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && HandleId(h, stamp.Id);
  ::CloseHandle(h);
  if (!ok) return false;
  stamp.Size = static_cast<int64_t>(uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  stamp.Modified = static_cast<int64_t>(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                        info.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool SetModifiedTime(const std::string& path, int64_t modified) {
  HANDLE h = ::CreateFileW(W(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Noted(FALSE);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(modified));
  t.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(modified) >> 32);
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &t);
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(error);
  return Noted(ok);
}

bool LinkFile(const std::string& from, const std::string& to) {
  return Noted(::CreateHardLinkW(W(to).c_str(), W(from).c_str(), nullptr));
}

bool RenameFolder(const std::string& from, const std::string& to) {
  return Noted(RetryWhileHeld(
      [&] { return ::MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_WRITE_THROUGH); }));
}

bool MoveFileOver(const std::string& from, const std::string& to) {
  ClearReadOnly(to);
  return Noted(RetryWhileHeld([&] {
    return ::MoveFileExW(W(from).c_str(), W(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }));
}

bool GetFileId(const std::string& path, TFileId& id) {
  return !path.empty() && PathIdentity(path, id);
}

namespace {

bool RangeLock(HANDLE h, bool shared) {
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
  return ::LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

void RangeUnlock(HANDLE h) {
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

// True while `path` still names the file open as `h` (a lock file another run removed meanwhile
// does not count).
bool StillNamed(HANDLE h, const std::string& path) {
  TFileId open, named;
  return HandleId(h, open) && PathIdentity(path, named) && open == named;
}

enum class TLockResult { kHeld, kBusy, kNoFile };

// Locks `path`, the lock file of a folder. An open that fails counts as another run at work
// (a lock file being removed, another user's), unless no lock file is there to open and none
// can be made: a folder that cannot be written at all.
TLockResult LockFile(const std::string& path, bool shared, HANDLE& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE && shared) {
      h = ::CreateFileW(W(path).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      const bool absent = ::GetFileAttributesW(W(path).c_str()) == INVALID_FILE_ATTRIBUTES;
      if (absent && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
        return TLockResult::kNoFile;
      }
      // A lock file whose removal is pending goes within moments.
      ::Sleep(10);
      continue;
    }
    if (!RangeLock(h, shared)) {
      ::CloseHandle(h);
      return TLockResult::kBusy;
    }
    if (StillNamed(h, path)) {
      out = h;
      return TLockResult::kHeld;
    }
    ::CloseHandle(h);
  }
  return TLockResult::kBusy;
}

}  // namespace

TFolderLock::~TFolderLock() { Release(); }

void TFolderLock::Release() {
  if (held_ < 0) return;
  THeldFolder& h = HeldFolders()[static_cast<size_t>(held_)];
  held_ = -1;
  if (--h.users > 0) return;
  if (h.lock != INVALID_HANDLE_VALUE) {
    // The last holder removes the lock file; one that another run holds too stays. A run that
    // opened the file meanwhile finds it gone once it has the lock, and takes a new one.
    RangeUnlock(h.lock);
    if (RangeLock(h.lock, false) && StillNamed(h.lock, h.path)) ::DeleteFileW(W(h.path).c_str());
    ::CloseHandle(h.lock);
  }
  h = THeldFolder();
}

bool TFolderLock::TryLock(const std::string& dir, bool shared) {
  Release();
  const std::string folder = dir.empty() ? "." : dir;
  TFileId id;
  DWORD attributes = 0;
  if (!PathIdentity(folder, id, &attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  std::vector<THeldFolder>& all = HeldFolders();
  for (size_t i = 0; i < all.size(); ++i) {
    THeldFolder& h = all[i];
    if (h.users == 0 || !(h.id == id)) continue;
    if (h.shared && !shared) {
      // A shared lock becomes exclusive when no other run shares it.
      if (h.lock == INVALID_HANDLE_VALUE) return false;
      RangeUnlock(h.lock);
      if (!RangeLock(h.lock, false)) {
        RangeLock(h.lock, true);
        return false;
      }
      h.shared = false;
    }
    ++h.users;
    held_ = static_cast<int>(i);
    return true;
  }
  THeldFolder fresh{id, INVALID_HANDLE_VALUE, JoinPath(folder, kLockFile), shared, 1};
  switch (LockFile(fresh.path, shared, fresh.lock)) {
    case TLockResult::kHeld:
      break;
    case TLockResult::kBusy:
      return false;
    case TLockResult::kNoFile:
      return true;  // no run of this user changes a folder it cannot write
  }
  auto slot = std::find_if(all.begin(), all.end(), [](const THeldFolder& h) { return h.users == 0; });
  if (slot == all.end()) {
    slot = all.insert(all.end(), fresh);
  } else {
    *slot = fresh;
  }
  held_ = static_cast<int>(slot - all.begin());
  return true;
}

}  // namespace dorv
