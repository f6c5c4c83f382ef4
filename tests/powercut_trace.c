// A test file layer for the power-cut test, loaded into the native program with LD_PRELOAD.
// It passes every file call on unchanged and records, in the file named by
// DORVFS_POWERCUT_TRACE, what a disk would have to keep of it: the bytes written and where, new
// names, renames, removals, and each flush of a file or a folder. tests/power_cut_test.py
// replays the record to a moment and drops what was not flushed, as a power cut would.
//
// One record per line, paths absolute, inodes as numbers; "W" is followed by its bytes:
//   N <ino> <path>       a name for the file opened with O_CREAT (new, or found there)
//   Z <ino>              the file was truncated to 0 bytes on opening
//   T <ino> <folder>     a new file without a name (O_TMPFILE)
//   W <ino> <offset> <n> n bytes written at offset
//   S <ino> <size>       the file's length set
//   F <ino>              the file flushed
//   D <folder>           the folder flushed
//   R <from>\t<to>       a rename
//   L <ino> <path>       a new name for an open file (linkat)
//   U <path>             a name removed
//   M <path>, X <path>   a folder made, removed
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int trace_fd = -2;  // -2: not looked at yet; -1: no trace wanted
// One record at a time: the program writes from two threads, and a record's head and bytes
// must stay together.
static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

static void raw_write(const void* p, size_t n) {
  const char* c = p;
  while (n > 0) {
    long w = syscall(SYS_write, trace_fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= (size_t)w;
  }
}

static int tracing(void) {
  if (trace_fd == -2) {
    const char* path = getenv("DORVFS_POWERCUT_TRACE");
    trace_fd = path ? (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (trace_fd < 0) trace_fd = -1;
  }
  return trace_fd >= 0;
}

// Writes one record: its line, then `n` bytes of `data` (a "W" record's bytes).
static void emit_with(const void* data, size_t n, const char* fmt, ...) {
  char line[3 * PATH_MAX];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (len <= 0) return;
  pthread_mutex_lock(&trace_lock);
  raw_write(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  if (n > 0) raw_write(data, n);
  pthread_mutex_unlock(&trace_lock);
}

#define emit(...) emit_with(NULL, 0, __VA_ARGS__)

// `path` made absolute against the working folder (the program never changes it).
static void absolute(const char* path, char* out) {
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  snprintf(out, PATH_MAX, "%s/%s", cwd, path);
}

static unsigned long long ino_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static int is_dir_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name)

static void after_open(int fd, const char* path, int flags) {
  if (fd < 0 || !tracing()) return;
  char abs[PATH_MAX];
  absolute(path, abs);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    emit("T %llu %s\n", ino_of(fd), abs);
    return;
  }
  if (is_dir_fd(fd)) return;
  if (flags & O_CREAT) emit("N %llu %s\n", ino_of(fd), abs);
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) emit("Z %llu\n", ino_of(fd));
}

// open and open64: the mode is there only with O_CREAT or O_TMPFILE.
#define TRACED_OPEN(name)                                  \
  int name(const char* path, int flags, ...) {             \
    REAL(name);                                            \
    mode_t mode = 0;                                       \
    if (flags & (O_CREAT | O_TMPFILE)) {                   \
      va_list ap;                                          \
      va_start(ap, flags);                                 \
      mode = va_arg(ap, mode_t);                           \
      va_end(ap);                                          \
    }                                                      \
    int fd = real_##name(path, flags, mode);               \
    after_open(fd, path, flags);                           \
    return fd;                                             \
  }

TRACED_OPEN(open)
TRACED_OPEN(open64)

static void written(int fd, const void* buf, ssize_t n, off_t offset) {
  if (n <= 0 || !tracing()) return;
  emit_with(buf, (size_t)n, "W %llu %lld %lld\n", ino_of(fd), (long long)offset, (long long)n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  off_t at = tracing() ? lseek(fd, 0, SEEK_CUR) : 0;
  ssize_t w = real_write(fd, buf, n);
  if (at >= 0) written(fd, buf, w, at);
  return w;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  REAL(pwrite);
  ssize_t w = real_pwrite(fd, buf, n, offset);
  written(fd, buf, w, offset);
  return w;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  REAL(pwrite64);
  ssize_t w = real_pwrite64(fd, buf, n, offset);
  written(fd, buf, w, offset);
  return w;
}

ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t n, unsigned flags) {
  REAL(copy_file_range);
  off_t at = out_off ? *out_off : lseek(out, 0, SEEK_CUR);
  ssize_t w = real_copy_file_range(in, in_off, out, out_off, n, flags);
  if (w > 0 && tracing()) {
    // The bytes as they now stand in the destination.
    char* buf = malloc((size_t)w);
    if (buf && pread(out, buf, (size_t)w, at) == w) written(out, buf, w, at);
    free(buf);
  }
  return w;
}

int ftruncate(int fd, off_t size) {
  REAL(ftruncate);
  int r = real_ftruncate(fd, size);
  if (r == 0 && tracing()) emit("S %llu %lld\n", ino_of(fd), (long long)size);
  return r;
}

int ftruncate64(int fd, off_t size) {
  REAL(ftruncate64);
  int r = real_ftruncate64(fd, size);
  if (r == 0 && tracing()) emit("S %llu %lld\n", ino_of(fd), (long long)size);
  return r;
}

static void flushed(int fd) {
  if (!tracing()) return;
  if (is_dir_fd(fd)) {
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return;
    dir[n] = 0;
    emit("D %s\n", dir);
  } else {
    emit("F %llu\n", ino_of(fd));
  }
}

int fsync(int fd) {
  REAL(fsync);
  int r = real_fsync(fd);
  if (r == 0) flushed(fd);
  return r;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int r = real_fdatasync(fd);
  if (r == 0) flushed(fd);
  return r;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  int r = real_rename(from, to);
  if (r == 0 && tracing()) {
    char a[PATH_MAX], b[PATH_MAX];
    absolute(from, a);
    absolute(to, b);
    emit("R %s\t%s\n", a, b);
  }
  return r;
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  REAL(linkat);
  // The inode first: the name /proc/self/fd/N stands for an open file.
  struct stat st;
  int known = olddir == AT_FDCWD && stat(from, &st) == 0;
  int r = real_linkat(olddir, from, newdir, to, flags);
  if (r == 0 && known && newdir == AT_FDCWD && tracing()) {
    char b[PATH_MAX];
    absolute(to, b);
    emit("L %llu %s\n", (unsigned long long)st.st_ino, b);
  }
  return r;
}

int unlink(const char* path) {
  REAL(unlink);
  int r = real_unlink(path);
  if (r == 0 && tracing()) {
    char a[PATH_MAX];
    absolute(path, a);
    emit("U %s\n", a);
  }
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  char dir[PATH_MAX] = "";
  if (dirfd != AT_FDCWD && tracing()) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    dir[n > 0 ? n : 0] = 0;
  }
  int r = real_unlinkat(dirfd, path, flags);
  if (r == 0 && tracing()) {
    char a[PATH_MAX];
    if (dirfd == AT_FDCWD || path[0] == '/') {
      absolute(path, a);
    } else {
      snprintf(a, sizeof a, "%s/%s", dir, path);
    }
    emit("%s %s\n", (flags & AT_REMOVEDIR) ? "X" : "U", a);
  }
  return r;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  int r = real_mkdir(path, mode);
  if (r == 0 && tracing()) {
    char a[PATH_MAX];
    absolute(path, a);
    emit("M %s\n", a);
  }
  return r;
}

int rmdir(const char* path) {
  REAL(rmdir);
  int r = real_rmdir(path);
  if (r == 0 && tracing()) {
    char a[PATH_MAX];
    absolute(path, a);
    emit("X %s\n", a);
  }
  return r;
}
