// POSIX body of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {
namespace {

constexpr size_t kCopyBlock = 1 << 20;

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Finds `name` in directory `dir` regardless of ASCII letter case; the first match in listing
// order, or "" when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (EqualNoCase(e->d_name, name) && (found.empty() || std::string(e->d_name) < found)) {
      found = e->d_name;
    }
  }
  ::closedir(d);
  return found;
}

// The path as the OS sees it: '\' becomes '/', and parts that do not exist as written are
// matched regardless of letter case, one at a time. Parts after the first one that matches
// nothing stay as written, so a new file gets the name as given.
std::string NativePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || Exists(p)) return p;
  std::string out;
  size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  bool matching = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty()) {
      std::string next = out.empty() || out.back() == '/' ? out + part : out + "/" + part;
      if (matching && part != "." && part != ".." && !Exists(next)) {
        std::string alt = FindNoCase(out, part);
        if (!alt.empty()) {
          next = out.empty() || out.back() == '/' ? out + alt : out + "/" + alt;
        } else {
          matching = false;
        }
      }
      out = next;
    }
    if (j < p.size() && j + 1 == p.size()) out += '/';
    i = j + 1;
  }
  return out;
}

int OpenFlags(TOpenMode mode) {
  switch (mode) {
    case TOpenMode::kRead:
      return O_RDONLY;
    case TOpenMode::kReadWrite:
      return O_RDWR;
    case TOpenMode::kCreate:
      return O_RDWR | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) { return !path.empty() && Exists(NativePath(path)); }

TFile::TFile(const std::string& path, TOpenMode mode) {
  if (!TryOpen(path, mode)) throw mode == TOpenMode::kCreate ? CreateError(path) : OpenError(path);
}

TFile::~TFile() { Close(); }

TFile::TFile(TFile&& other) noexcept { *this = std::move(other); }

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    pos_ = other.pos_;
    other.fd_ = -1;
  }
  return *this;
}

bool TFile::TryOpen(const std::string& path, TOpenMode mode) {
  Close();
  std::string native = NativePath(path);
  int fd = ::open(native.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  shown_ = path;
  pos_ = 0;
  return true;
}

bool TFile::IsOpen() const { return fd_ >= 0; }

void TFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t TFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw ReadError();
  return st.st_size;
}

size_t TFile::Read(void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
    pos_ += r;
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
    ssize_t w = ::pwrite(fd_, p + done, n - done, pos_);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw WriteError(shown_);
    done += static_cast<size_t>(w);
    pos_ += w;
  }
}

void TFile::SetSize(int64_t size) {
  if (::ftruncate(fd_, size) != 0) throw WriteError(shown_);
}

void TFile::CopyFrom(TFile& src, int64_t count) {
#ifdef __linux__
  // The kernel copies without passing the bytes through user space where it can.
  while (count > 0) {
    loff_t in = src.pos_, out = pos_;
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, 1 << 30));
    ssize_t n = ::copy_file_range(src.fd_, &in, fd_, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) throw ReadError();
      break;  // not offered here: the buffered copy takes over
    }
    src.pos_ += n;
    pos_ += n;
    count -= n;
  }
#endif
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, kCopyBlock)));
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, kCopyBlock));
    src.ReadBuffer(buf.data(), chunk);
    WriteBuffer(buf.data(), chunk);
    count -= static_cast<int64_t>(chunk);
  }
}

TReplacingFile::TReplacingFile(const std::string& target) : target_(target) {
  static std::atomic<unsigned> counter{0};
  std::string base = NativePath(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = base + ".~dv" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      if (file_.TryOpen(temp_, TOpenMode::kReadWrite)) {
        file_.shown_ = target;
        return;
      }
      ::unlink(temp_.c_str());
      break;
    }
    if (errno != EEXIST) break;
  }
  temp_.clear();
  throw CreateError(target);
}

TReplacingFile::~TReplacingFile() {
  if (!done_ && !temp_.empty()) {
    file_.Close();
    ::unlink(temp_.c_str());
  }
}

void TReplacingFile::Commit() {
  file_.Close();
  done_ = true;
  if (::rename(temp_.c_str(), NativePath(target_).c_str()) != 0) {
    ::unlink(temp_.c_str());
    throw CreateError(target_);
  }
}

bool RemoveFile(const std::string& path) { return ::unlink(NativePath(path).c_str()) == 0; }

void ClearReadOnly(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
    ::chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

bool MakeDir(const std::string& path) {
  return !path.empty() && ::mkdir(NativePath(path).c_str(), 0777) == 0;
}

bool RemoveDir(const std::string& path) { return ::rmdir(NativePath(path).c_str()) == 0; }

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  std::vector<TDirEntry> out;
  std::string native = NativePath(dir.empty() ? "." : dir);
  DIR* d = ::opendir(native.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool is_dir = ::stat((native + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, is_dir});
  }
  ::closedir(d);
  SortListing(out);
  return out;
}

std::string AbsolutePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  std::string base = cwd;
  if (p.empty()) return base;
  return base == "/" ? "/" + p : base + "/" + p;
}

std::string ExtractFileDir(const std::string& path) {
  size_t k = path.find_last_of("/\\");
  return k == std::string::npos ? std::string() : path.substr(0, k);
}

}  // namespace dorv
