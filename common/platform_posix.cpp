// POSIX body of the platform layer.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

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

// Case-insensitive lookups read whole folders. The names of the last folders read are kept
// with the folder's identity and change times and reused while those times stay the same, and
// the program's own creations, renames and removals update them at once: writing many new files
// into one folder reads it once, not once per file. The times have the clock's coarse
// resolution, so another process's change in the same tick as one of ours goes unseen by this
// run; that can only change the letter case a new name takes.
struct TFolderState {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
};

bool ReadFolderState(const std::string& dir, TFolderState& s) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  s = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
  return true;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names of a folder, found regardless of ASCII letter case: the names end to end in one
// block, each ended by a zero byte, and an open-addressed table of their places hashed by the
// upper-cased name. A name takes its own length plus 9 to 17 bytes, so a folder of millions of
// files is kept in a few tens of MiB.
class TFolderNames {
 public:
  // Adds `name` unless it is there.
  void Add(std::string_view name) {
    if (Slot(name) != kNone) return;
    if ((used_ + 1) * 4 > table_.size() * 3 || blob_.size() + name.size() + 1 > UINT32_MAX) {
      Rebuild();
    }
    const size_t mask = table_.size() - 1;
    size_t at = Hash(name) & mask;
    while (table_[at] != kEmpty) at = (at + 1) & mask;
    table_[at] = static_cast<uint32_t>(blob_.size()) + 1;
    blob_.append(name);
    blob_.push_back('\0');
    ++used_;
    ++live_;
  }
  void Remove(std::string_view name) {
    const size_t at = Slot(name);
    if (at == kNone) return;
    table_[at] = kGone;
    --live_;
    // The names removed (mostly temporaries, renamed at once) never take more than the
    // names held.
    gone_bytes_ += name.size() + 1;
    if (gone_bytes_ > blob_.size() / 2 + 4096) Rebuild();
  }
  // The smallest name, compared as bytes, equal to `name` regardless of case; "" when none.
  std::string Find(std::string_view name) const {
    std::string_view best;
    bool found = false;
    ForEachAlike(name, [&](size_t, std::string_view held) {
      if (!found || held < best) best = held;
      found = true;
    });
    return std::string(best);
  }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kGone = UINT32_MAX;
  static constexpr size_t kNone = SIZE_MAX;

  static size_t Hash(std::string_view name) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a of the upper-cased name
    for (char c : name) {
      h ^= static_cast<uint8_t>(UpperAscii(c));
      h *= 0x100000001B3ull;
    }
    return static_cast<size_t>(h ^ h >> 29);
  }
  static bool Alike(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
  }
  std::string_view At(uint32_t place) const {
    return std::string_view(blob_.data() + place - 1);
  }
  // Calls visit(slot, name) for each held name equal to `name` regardless of case.
  template <class Visit>
  void ForEachAlike(std::string_view name, Visit visit) const {
    if (table_.empty()) return;
    const size_t mask = table_.size() - 1;
    for (size_t at = Hash(name) & mask; table_[at] != kEmpty; at = (at + 1) & mask) {
      if (table_[at] != kGone && Alike(At(table_[at]), name)) visit(at, At(table_[at]));
    }
  }
  // The slot of `name` spelt exactly so; kNone when it is not held.
  size_t Slot(std::string_view name) const {
    size_t found = kNone;
    ForEachAlike(name, [&](size_t at, std::string_view held) {
      if (held == name) found = at;
    });
    return found;
  }
  // Drops removed names and sizes the table for at least twice the names held.
  void Rebuild() {
    std::string blob;
    std::vector<uint32_t> places;
    places.reserve(live_);
    for (uint32_t place : table_) {
      if (place == kEmpty || place == kGone) continue;
      places.push_back(static_cast<uint32_t>(blob.size()) + 1);
      blob.append(At(place));
      blob.push_back('\0');
    }
    size_t size = 64;
    while (size < 2 * (places.size() + 1)) size *= 2;
    table_.assign(size, kEmpty);
    blob_ = std::move(blob);
    for (uint32_t place : places) {
      size_t at = Hash(At(place)) & (size - 1);
      while (table_[at] != kEmpty) at = (at + 1) & (size - 1);
      table_[at] = place;
    }
    used_ = live_ = places.size();
    gone_bytes_ = 0;
  }

  std::string blob_;
  std::vector<uint32_t> table_;
  size_t used_ = 0;  // slots not empty, removed ones among them
  size_t live_ = 0;
  size_t gone_bytes_ = 0;  // bytes of the block that removed names take
};

struct TKeptFolder {
  TFolderState state;
  bool current = true;
  TFolderNames names;

  bool Unchanged(const TFolderState& now) const {
    return current && SameTime(state.mtime, now.mtime) && SameTime(state.ctime, now.ctime);
  }
};

constexpr size_t kKeptFolders = 8;

// The kept folders are shared by every thread that opens, creates or renames files.
std::mutex& KeptFoldersLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TKeptFolder>& KeptFolders() {
  static std::vector<TKeptFolder> kept;
  return kept;
}

TKeptFolder* FindKept(const TFolderState& s) {
  for (TKeptFolder& f : KeptFolders()) {
    if (f.state.dev == s.dev && f.state.ino == s.ino) return &f;
  }
  return nullptr;
}

// Finds `name` in directory `dir` regardless of ASCII letter case: the smallest such name
// compared as bytes, or "" when none.
std::string FindNoCase(const std::string& dir, const std::string& name,
                       bool* dir_found = nullptr) {
  std::lock_guard<std::mutex> hold(KeptFoldersLock());
  TFolderState now;
  if (!ReadFolderState(dir, now)) return {};
  if (dir_found) *dir_found = true;
  TKeptFolder* kept = FindKept(now);
  if (!kept || !kept->Unchanged(now)) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return {};
    TKeptFolder fresh;
    fresh.state = now;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") fresh.names.Add(n);
    }
    ::closedir(d);
    std::vector<TKeptFolder>& all = KeptFolders();
    if (kept) {
      *kept = std::move(fresh);
    } else {
      if (all.size() >= kKeptFolders) all.erase(all.begin());
      all.push_back(std::move(fresh));
      kept = &all.back();
    }
  }
  return kept->names.Find(name);
}

// Runs `op`, one change by this program of the names in the folder of native path `path`
// (`removed` leaves it, `added` joins it; either may be empty). A kept folder that was current
// before follows the change; otherwise it is read again at its next lookup.
template <class Op>
bool FolderChange(const std::string& path, const std::string& removed, const std::string& added,
                  Op op) {
  std::lock_guard<std::mutex> hold(KeptFoldersLock());
  const size_t k = path.find_last_of('/');
  const std::string dir = k == std::string::npos ? std::string() : path.substr(0, k == 0 ? 1 : k);
  TFolderState before;
  TKeptFolder* kept = ReadFolderState(dir, before) ? FindKept(before) : nullptr;
  const bool current = kept && kept->Unchanged(before);
  const bool ok = op();
  if (!kept) return ok;
  TFolderState after;
  const bool same_folder = current && ReadFolderState(dir, after) && after.dev == before.dev &&
                           after.ino == before.ino;
  if (same_folder && ok) {
    if (!removed.empty()) kept->names.Remove(removed);
    if (!added.empty()) kept->names.Add(added);
    kept->state = after;
  } else if (!(same_folder && SameTime(after.mtime, before.mtime) &&
               SameTime(after.ctime, before.ctime))) {
    // A change that failed (a name taken already) leaves the folder's times, and the names
    // kept, as they were; anything else is read again.
    kept->current = false;
  }
  return ok;
}

std::string LastPart(const std::string& path) {
  const size_t k = path.find_last_of('/');
  return k == std::string::npos ? path : path.substr(k + 1);
}

void ForgetKept(const TFolderState& s) {
  std::lock_guard<std::mutex> hold(KeptFoldersLock());
  std::vector<TKeptFolder>& all = KeptFolders();
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&](const TKeptFolder& f) {
                             return f.state.dev == s.dev && f.state.ino == s.ino;
                           }),
            all.end());
}

// Runs `call`, a system call that answers 0 on success; a failure is noted with its errno.
template <class Call>
bool Noted(Call call) {
  if (call() == 0) return true;
  NoteFailure(OsErrorText(errno));
  return false;
}

bool UnlinkNative(const std::string& native) {
  return FolderChange(native, LastPart(native), "",
                      [&] { return Noted([&] { return ::unlink(native.c_str()); }); });
}

// The path as the OS sees it: '\' becomes '/', and parts that do not exist as written are
// matched regardless of letter case, one at a time. Parts after the first one that matches
// nothing stay as written, so a new file gets the name as given.
std::string NativePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || Exists(p)) return p;
  // Most often only the last part is new and its folder exists as written.
  const size_t last = p.find_last_of('/');
  if (last != std::string::npos && last > 0 && last + 1 < p.size()) {
    const std::string dir = p.substr(0, last);
    const std::string part = p.substr(last + 1);
    bool dir_found = false;
    if (part != "." && part != "..") {
      const std::string alt = FindNoCase(dir, part, &dir_found);
      if (dir_found) return alt.empty() ? p : dir + "/" + alt;
    }
  }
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
    case TOpenMode::kCreateNew:
      return O_RDWR | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

}  // namespace

std::string OsErrorText(int code) { return code == 0 ? std::string() : std::strerror(code); }

namespace {

// stat() of `path` as the OS names it: the path as written first (an exact match always
// wins), the letter-case lookup only when that finds nothing.
bool StatNative(const std::string& path, struct stat& st) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && ::stat(p.c_str(), &st) == 0) return true;
  const std::string native = NativePath(path);
  return native != p && ::stat(native.c_str(), &st) == 0;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return StatNative(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && StatNative(path, st) && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && StatNative(path, st);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return DirectoryExists(a) && DirectoryExists(b) && ::stat(NativePath(a).c_str(), &sa) == 0 &&
         ::stat(NativePath(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(NativePath(a).c_str(), &sa) == 0 && S_ISREG(sa.st_mode) &&
         ::stat(NativePath(b).c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string ScriptTextToNative(std::string_view text) { return std::string(text); }

std::string EntryNamePath(std::string_view entry_name) { return std::string(entry_name); }

bool PathEntryName(std::string_view path_part, std::string& entry_name) {
  entry_name.assign(path_part);
  return true;
}

std::string AnsiText(std::string_view line) { return std::string(line); }

void TuneMemory() {
#ifdef M_MMAP_THRESHOLD
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
#endif
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool GetFileId(const std::string& path, TFileId& id) {
  struct stat st;
  if (path.empty() || !StatNative(path, st)) return false;
  id = {static_cast<uint64_t>(st.st_dev), 0, static_cast<uint64_t>(st.st_ino)};
  return true;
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
  const bool creating = mode == TOpenMode::kCreate || mode == TOpenMode::kCreateNew;
  int fd = -1;
  int error = 0;
  std::string native;
  auto open_file = [&] {
    fd = ::open(native.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
    error = errno;
    return fd >= 0;
  };
  if (creating) {
    native = NativePath(path);
    FolderChange(native, "", LastPart(native), open_file);
  } else {
    // An existing file opens as written; the letter-case lookup only when that finds nothing.
    native = path;
    std::replace(native.begin(), native.end(), '\\', '/');
    if (!open_file() && error == ENOENT) {
      const std::string found = NativePath(path);
      if (found != native) {
        native = found;
        open_file();
      }
    }
  }
  if (fd < 0) {
    NoteFailure(OsErrorText(error));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    NoteFailure(OsErrorText(EISDIR));
    return false;
  }
  fd_ = fd;
  path_ = path;
  shown_ = path;
  pos_ = 0;
  return true;
}

void TFile::OpenScratch() {
  Close();
  const char* t = std::getenv("TMPDIR");
  const std::string dir = t && *t ? t : "/tmp";
  // An unnamed file where the kernel offers one; else a named one, unlinked at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = dir + "/dorvFS.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw CreateError(dir, OsErrorText(errno));
  fd_ = fd;
  path_ = dir;
  shown_ = dir;
  pos_ = 0;
}

bool TFile::IsOpen() const { return fd_ >= 0; }

bool TFile::Close() {
  if (fd_ < 0) return true;
  // The descriptor is gone whatever close() answers; EINTR is not a failure of the data.
  const bool ok = ::close(fd_) == 0 || errno == EINTR;
  if (!ok) NoteFailure(OsErrorText(errno));
  fd_ = -1;
  return ok;
}

void TFile::CloseWritten() {
  if (!Close()) throw WriteError(shown_, LastFailureCause());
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
    if (w <= 0) throw WriteError(shown_, OsErrorText(w < 0 ? errno : 0));
    done += static_cast<size_t>(w);
    pos_ += w;
  }
}

void TFile::Flush() {
  if (::fsync(fd_) != 0 && errno != EINVAL) throw WriteError(shown_, OsErrorText(errno));
}

size_t TFile::ReadAt(void* buf, size_t n, int64_t pos) const {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, pos + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void TFile::WriteAt(const void* buf, size_t n, int64_t pos) {
  size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, n - done, pos + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw WriteError(shown_, OsErrorText(w < 0 ? errno : 0));
    done += static_cast<size_t>(w);
  }
}

void TFile::CopyRange(const TFile& src, int64_t src_pos, int64_t dst_pos, int64_t count) {
#ifdef __linux__
  while (count > 0) {
    loff_t in = src_pos, out = dst_pos;
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, 1 << 30));
    ssize_t n = ::copy_file_range(src.fd_, &in, fd_, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) throw ReadError();
      break;  // not offered here: the buffered copy takes over
    }
    src_pos += n;
    dst_pos += n;
    count -= n;
  }
#endif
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
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

int OthersRunning() {
  // The fourth field of /proc/loadavg: the threads ready to run now, this one among them.
  TFile f;
  if (!f.TryOpen("/proc/loadavg", TOpenMode::kRead)) return -1;
  char text[128] = {};
  const size_t n = f.Read(text, sizeof text - 1);
  text[n] = '\0';
  int running = 0, total = 0;
  double a = 0, b = 0, c = 0;
  if (std::sscanf(text, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) return -1;
  return std::max(0, running - 1);
}

namespace {

// A new file may be written without a name and linked into place once complete, where the
// kernel offers unnamed files and /proc names their descriptors for linkat.
bool UnnamedFilesOffered() {
#ifdef O_TMPFILE
  static const bool offered = ::access("/proc/self/fd", X_OK) == 0;
  return offered;
#else
  return false;
#endif
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

TReplacingFile::TReplacingFile(const std::string& target, TSync sync)
    : target_(target), sync_(sync) {
  static std::atomic<unsigned> counter{0};
  std::string base = NativePath(target);
#ifdef O_TMPFILE
  if (UnnamedFilesOffered()) {
    const size_t k = base.find_last_of('/');
    const std::string dir = k == std::string::npos ? "." : k == 0 ? "/" : base.substr(0, k);
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      native_ = base;
      file_.fd_ = fd;
      file_.path_ = base;
      file_.shown_ = target;
      file_.pos_ = 0;
      return;
    }
    // Not offered by this file system: a named temporary instead.
  }
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = base + ".~dv" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (sync_ == TSync::kFlushed && TemporaryHook()) TemporaryHook()(temp_);
    int fd = -1;
    int error = 0;
    FolderChange(temp_, "", LastPart(temp_), [&] {
      fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error = errno;
      return fd >= 0;
    });
    if (fd >= 0) {
      native_ = base;
      file_.fd_ = fd;
      file_.path_ = temp_;
      file_.shown_ = target;
      file_.pos_ = 0;
      return;
    }
    if (error != EEXIST) {
      temp_.clear();
      throw CreateError(target, OsErrorText(error));
    }
  }
  temp_.clear();
  throw CreateError(target, OsErrorText(EEXIST));
}

TReplacingFile::~TReplacingFile() {
  if (!done_ && !temp_.empty()) {
    file_.Close();
    UnlinkNative(temp_);
  }
}

void TReplacingFile::Commit() {
  done_ = true;
  int error = 0;
  if (sync_ == TSync::kFlushed) {
    try {
      file_.Flush();
    } catch (const TDorvError&) {
      file_.Close();
      if (!temp_.empty()) UnlinkNative(temp_);
      throw;
    }
  }
  if (sync_ == TSync::kFlushed && ReplaceHook()) {
    try {
      ReplaceHook()(target_);
    } catch (...) {
      file_.Close();
      if (!temp_.empty()) UnlinkNative(temp_);
      throw;
    }
  }
  if (temp_.empty()) {
    // Unnamed: a target not there yet gets the complete file as its name at once; one that is
    // there is replaced through a named temporary as below.
    // A write the OS deferred is reported by a close: closing a duplicate asks for it before
    // the file gets a name.
    if (::close(::dup(file_.fd_)) != 0 && errno != EINTR) {
      const std::string cause = OsErrorText(errno);
      file_.Close();
      throw WriteError(target_, cause);
    }
    const std::string self = DescriptorPath(file_.fd_);
    auto link_as = [&](const std::string& name) {
      const bool ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      error = errno;
      return ok;
    };
    if (FolderChange(native_, "", LastPart(native_), [&] { return link_as(native_); })) {
      if (!file_.Close()) {
        UnlinkNative(native_);  // the target was not there before
        throw WriteError(target_, LastFailureCause());
      }
      if (sync_ == TSync::kFlushed) SyncFolderOf(native_);
      return;
    }
    if (error != EEXIST) {
      file_.Close();
      throw CreateError(target_, OsErrorText(error));
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
      const std::string name = native_ + ".~dv" + std::to_string(::getpid()) + "_u" +
                               std::to_string(counter++);
      if (sync_ == TSync::kFlushed && TemporaryHook()) TemporaryHook()(name);
      if (FolderChange(name, "", LastPart(name), [&] { return link_as(name); })) {
        temp_ = name;
      } else if (error != EEXIST) {
        break;
      }
    }
    if (temp_.empty()) {
      file_.Close();
      throw CreateError(target_, OsErrorText(error));
    }
  }
  if (!file_.Close()) {
    const std::string cause = LastFailureCause();
    UnlinkNative(temp_);
    throw WriteError(target_, cause);
  }
  // The target as it was resolved when the temporary was made beside it.
  if (!FolderChange(native_, LastPart(temp_), LastPart(native_), [&] {
        const bool ok = ::rename(temp_.c_str(), native_.c_str()) == 0;
        error = errno;
        return ok;
      })) {
    UnlinkNative(temp_);
    throw CreateError(target_, OsErrorText(error));
  }
  if (sync_ == TSync::kFlushed) SyncFolderOf(native_);
}

bool SyncFolderOf(const std::string& path) {
  const std::string native = NativePath(path);
  const size_t k = native.find_last_of('/');
  const std::string dir = k == std::string::npos ? "." : k == 0 ? "/" : native.substr(0, k);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool RemoveFile(const std::string& path) { return UnlinkNative(NativePath(path)); }

bool GetFileStamp(const std::string& path, TFileStamp& stamp) {
  struct stat st;
  if (path.empty() || !StatNative(path, st) || !S_ISREG(st.st_mode)) return false;
  stamp.Size = static_cast<int64_t>(st.st_size);
  stamp.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.Id = {static_cast<uint64_t>(st.st_dev), 0, static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool SetModifiedTime(const std::string& path, int64_t modified) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified / 1000000000);
  times[1].tv_nsec = static_cast<long>(modified % 1000000000);
  return Noted([&] { return ::utimensat(AT_FDCWD, NativePath(path).c_str(), times, 0); });
}

bool LinkFile(const std::string& from, const std::string& to) {
  const std::string source = NativePath(from);
  const std::string native = NativePath(to);
  return FolderChange(native, "", LastPart(native), [&] {
    return Noted([&] { return ::link(source.c_str(), native.c_str()); });
  });
}

bool RenameFolder(const std::string& from, const std::string& to) {
  if (DirectoryExists(to)) {
    NoteFailure(OsErrorText(EEXIST));
    return false;
  }
  const std::string source = NativePath(from);
  TFolderState moved;
  if (ReadFolderState(source, moved)) ForgetKept(moved);
  return MoveFileOver(from, to);
}

bool MoveFileOver(const std::string& from, const std::string& to) {
  const std::string source = NativePath(from);
  const std::string native = NativePath(to);
  ClearReadOnly(native);
  // Within one folder the kept names follow the rename; across folders both are read again.
  const bool one_folder = ExtractFileDir(source) == ExtractFileDir(native);
  const bool ok = FolderChange(native, one_folder ? LastPart(source) : "", LastPart(native), [&] {
    return Noted([&] { return ::rename(source.c_str(), native.c_str()); });
  });
  if (ok && !one_folder) FolderChange(source, LastPart(source), "", [] { return true; });
  if (ok) {
    SyncFolderOf(native);
    if (!one_folder) SyncFolderOf(source);
  }
  return ok;
}

void ClearReadOnly(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
    ::chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

bool MakeDir(const std::string& path) {
  if (path.empty()) return false;
  const std::string native = NativePath(path);
  return FolderChange(native, "", LastPart(native),
                      [&] { return Noted([&] { return ::mkdir(native.c_str(), 0777); }); });
}

bool RemoveDir(const std::string& path) {
  const std::string native = NativePath(path);
  TFolderState gone;
  if (ReadFolderState(native, gone)) ForgetKept(gone);
  return FolderChange(native, LastPart(native), "",
                      [&] { return Noted([&] { return ::rmdir(native.c_str()); }); });
}

bool RemoveDirWithFiles(const std::string& dir) {
  const std::string native = NativePath(dir);
  TFolderState gone;
  if (ReadFolderState(native, gone)) ForgetKept(gone);
  if (DIR* d = ::opendir(native.c_str())) {
    const int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ::unlinkat(fd, e->d_name, 0);  // a sub-folder stays, and so does the folder
      }
    }
    ::closedir(d);
  }
  return RemoveDir(dir);
}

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

int64_t FreeSpace(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(NativePath(dir.empty() ? "." : dir).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string ExtractFileDir(const std::string& path) {
  size_t k = path.find_last_of("/\\");
  return k == std::string::npos ? std::string() : path.substr(0, k);
}

}  // namespace dorv

namespace dorv {
namespace {

constexpr char kLockFile[] = "dorvFS.lock";

// The folders this process holds locked: one lock each, shared by every TFolderLock on the same
// folder. The lock is a byte-range lock on byte 0 of the file "dorvFS.lock" in the folder, of the
// kind the Windows program takes there (Wine keeps such locks as POSIX locks), so the native and
// the Windows program see each other's runs. It is an open-file-description lock: it belongs to
// the descriptor, not to the process, as a lock of another process would. A folder where no lock
// file can be made (the user may not write there) is locked with flock() on the folder instead.
struct THeldFolder {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;       // the lock file, or the folder itself
  bool file = false; // fd is the lock file
  std::string path;  // the lock file
  bool shared = false;
  int users = 0;
};

std::vector<THeldFolder>& HeldFolders() {
  static std::vector<THeldFolder> held;
  return held;
}

bool RangeLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool SameInode(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// What taking the lock file of a folder found.
enum class TLockResult { kHeld, kBusy, kNoFile };

// Locks `path`, the lock file of a folder. A lock file that another run removed between the
// open and the lock is a stale one: the lock is taken again on the file the name leads to now.
TLockResult LockFile(const std::string& path, bool shared, int& fd_out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // Another user's lock file, or a folder this user may not write: a shared lock needs
      // reading only; an exclusive one cannot be had, and another run may hold the folder.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return errno == ENOENT ? TLockResult::kNoFile : TLockResult::kBusy;
      if (!shared) {
        ::close(fd);
        return TLockResult::kBusy;
      }
    }
    if (fd < 0) return TLockResult::kBusy;
    if (!RangeLock(fd, shared ? F_RDLCK : F_WRLCK)) {
      const int error = errno;
      ::close(fd);
      return error == EAGAIN || error == EACCES ? TLockResult::kBusy : TLockResult::kNoFile;
    }
    if (SameInode(fd, path)) {
      fd_out = fd;
      return TLockResult::kHeld;
    }
    ::close(fd);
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
  // The last holder removes the lock file; one that another run holds too stays. A run that
  // opened the file meanwhile finds it gone once it has the lock, and takes a new one.
  if (h.file && RangeLock(h.fd, F_WRLCK) && SameInode(h.fd, h.path)) ::unlink(h.path.c_str());
  ::close(h.fd);  // releases the lock
  h = THeldFolder();
}

bool TFolderLock::TryLock(const std::string& dir, bool shared) {
  Release();
  const std::string native = NativePath(dir.empty() ? "." : dir);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  std::vector<THeldFolder>& all = HeldFolders();
  for (size_t i = 0; i < all.size(); ++i) {
    THeldFolder& h = all[i];
    if (h.users == 0 || h.dev != st.st_dev || h.ino != st.st_ino) continue;
    if (h.shared && !shared) {
      if (h.file ? !RangeLock(h.fd, F_WRLCK) : ::flock(h.fd, LOCK_EX | LOCK_NB) != 0) return false;
      h.shared = false;
    }
    ++h.users;
    held_ = static_cast<int>(i);
    return true;
  }
  THeldFolder fresh{st.st_dev, st.st_ino, -1, true, native + "/" + kLockFile, shared, 1};
  switch (LockFile(fresh.path, shared, fresh.fd)) {
    case TLockResult::kHeld:
      break;
    case TLockResult::kBusy:
      return false;
    case TLockResult::kNoFile: {
      // No lock file can be made where the user may not write: no run of this user changes
      // anything there, and runs that only read see each other through the folder's flock.
      int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return true;
      if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error != EWOULDBLOCK;
      }
      fresh.fd = fd;
      fresh.file = false;
      break;
    }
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
