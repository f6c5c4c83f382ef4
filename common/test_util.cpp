/*
 * Test helpers: scoped temporary and working directories, byte-level file reading and writing, hex
 * conversion, read-only attribute changes, and running the built program as a child process. Run
 * looks for the program next to the test executable and starts it in a given folder. Standard
 * input comes from the null device and output goes to a temporary file. After waiting, it collects
 * the exit code, the output with CRLF turned into LF, and the folder's dorvFS.log. When a
 * directory, file or working directory cannot be set up, these helpers abort the test process
 * instead of returning an error.
 */
#include "common/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/platform.h"
#include "common/strutil.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace dorv {

namespace {

std::string TempRoot() {
#ifdef _WIN32
  char buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof buf, buf);
  std::string root(buf, n);
  // GetTempPathA ends the path with a backslash, which is dropped before joining.
  if (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
#else
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && *t ? t : "/tmp";
#endif
}

std::string ProgramPath() {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  return JoinPath(ExtractFileDir(std::string(buf, n)), "dorvFS.exe");
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not add a terminating zero, so only its returned length is used. On failure the
  // directory part is empty.
  return JoinPath(ExtractFileDir(std::string(buf, n > 0 ? size_t(n) : 0)), "dorvFS");
#endif
}

}  // namespace

TScopedTempDir::TScopedTempDir() {
  std::random_device rd;
  // A random name is tried up to 100 times, with a fresh one whenever MakeDir fails. After that
  // the process aborts.
  for (int i = 0; i < 100; ++i) {
    path_ = JoinPath(TempRoot(), "dorvfs_test_" + std::to_string(rd()));
    if (MakeDir(path_)) return;
  }
  std::abort();
}

TScopedTempDir::~TScopedTempDir() { RemoveTree(path_); }

std::string TScopedTempDir::operator/(const std::string& name) const {
  return JoinPath(path_, name);
}

TScopedCwd::TScopedCwd(const std::string& dir) {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryA(sizeof buf, buf);
  old_.assign(buf, n);
  if (!::SetCurrentDirectoryA(dir.c_str())) std::abort();
#else
  char buf[4096];
  // The current directory is saved before chdir, so the destructor can return to it.
  if (!::getcwd(buf, sizeof buf) || ::chdir(dir.c_str()) != 0) std::abort();
  old_ = buf;
#endif
}

TScopedCwd::~TScopedCwd() {
#ifdef _WIN32
  ::SetCurrentDirectoryA(old_.c_str());
#else
  if (::chdir(old_.c_str()) != 0) std::abort();
#endif
}

void RemoveTree(const std::string& path) {
  // Contents are removed depth first, so each directory is empty when RemoveDir reaches it. The
  // read-only flag is cleared first, because Windows refuses to delete read-only files.
  for (const TDirEntry& e : ListDirectory(path)) {
    std::string p = JoinPath(path, e.Name);
    if (e.IsDir) {
      RemoveTree(p);
    } else {
      ClearReadOnly(p);
      RemoveFile(p);
    }
  }
  RemoveDir(path);
}

namespace {

// Opens a file by a path in the program's encoding (UTF-8 on Windows).
FILE* OpenPath(const std::string& path, const char* mode) {
#ifdef _WIN32
  return ::_wfopen(WideText(path).c_str(), WideText(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

void ResizeFile(const std::string& path, int64_t size) {
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Clearing read-only first lets a test overwrite a file that an earlier step made read-only.
  ClearReadOnly(path);
  FILE* f = OpenPath(path, "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string ReadBytes(const std::string& path) {
  FILE* f = OpenPath(path, "rb");
  // A file that cannot be opened reads as empty, the same as an empty file.
  if (!f) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Characters that are not hex digits are skipped, so "01 02" and "01,02" both give two bytes. A
// lone final digit is dropped: "1a 2" gives the single byte 0x1A.
std::string Hex(const std::string& hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Output uses upper-case digits, with one space between bytes: "\x01\xAB" gives "01 AB".
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool MakeReadOnly(const std::string& path) {
#ifdef _WIN32
  DWORD a = ::GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && ::SetFileAttributesA(path.c_str(), a | FILE_ATTRIBUTE_READONLY);
#else
  // 0444 removes every write bit, which is the condition IsReadOnly tests for.
  return ::chmod(path.c_str(), 0444) == 0;
#endif
}

bool IsReadOnly(const std::string& path) {
#ifdef _WIN32
  DWORD a = ::GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
#else
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
#endif
}

bool MakeFolderReadOnly(const std::string& path) {
#ifdef _WIN32
  return MakeReadOnly(path);
#else
  // 0555 keeps the execute bits, so the folder can still be entered and listed.
  return ::chmod(path.c_str(), 0555) == 0;
#endif
}

bool MakeFolderOpenToAll(const std::string& path) {
#ifdef _WIN32
  ClearReadOnly(path);
  return true;
#else
  return ::chmod(path.c_str(), 0777) == 0;
#endif
}

namespace {

// How the program's standard output is given: a file the result reads, or (POSIX) a pipe whose
// reading end is closed before the program starts.
enum class TOutput { kFile, kClosedPipe };

TRunResult Run(const std::string& cwd, const std::vector<std::string>& args, bool unprivileged,
               TOutput output = TOutput::kFile) {
  TRunResult result;
  std::string out_path = JoinPath(TempRoot(), "dorvfs_out_" + std::to_string(std::random_device{}()));
#ifdef _WIN32
  (void)unprivileged;  // Windows programs run as the user the tests run as
  (void)output;
  // Each argument is quoted, and a backslash is put before each embedded quote. A trailing
  // backslash is doubled so that it does not escape the closing quote.
  std::string cmd(1, '"');
  cmd += ProgramPath();
  cmd += '"';
  for (const std::string& a : args) {
    cmd += " \"";
    for (char c : a) {
      if (c == '"') cmd += '\\';
      cmd += c;
    }
    if (!a.empty() && a.back() == '\\') cmd += '\\';
    cmd += "\"";
  }
  // bInheritHandle is TRUE, so the output and input handles can pass to the child, which
  // CreateProcessW allows through its TRUE inherit flag.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = ::CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  // Standard error goes to the same file, so Out holds both streams in the order they were
  // written.
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // Arguments and folder in the program's encoding (UTF-8), as a user's command line has them.
  std::wstring line = WideText(cmd);
  // CreateProcessW may write into the command-line buffer, so it is given a writable,
  // zero-terminated copy.
  line.push_back(L'\0');
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       WideText(cwd).c_str(), &si, &pi)) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    result.ExitCode = static_cast<int>(code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  ::CloseHandle(out);
  ::CloseHandle(in);
#else
  int pipe_ends[2] = {-1, -1};
  if (output == TOutput::kClosedPipe && ::pipe(pipe_ends) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = output == TOutput::kClosedPipe
                 ? pipe_ends[1]
                 : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output == TOutput::kClosedPipe) {
      ::close(pipe_ends[0]);
      // The program starts as a shell would start it: with SIGPIPE at its default.
      ::signal(SIGPIPE, SIG_DFL);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    // 127 marks a setup failure in the child, before the program ever starts.
    if (fd < 0 || devnull < 0) ::_exit(127);
    constexpr uid_t kNobody = 65534;
    // Supplementary groups and the group id are dropped before the user id, because once root is
    // given up the process can no longer change its groups.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(fd, 1);
    std::string program = ProgramPath();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // execv needs writable char pointers, so the arguments are copied, and the copies live until
    // execv replaces the process.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent closes both ends, so once the child has closed its read end, nothing can read from
  // the pipe.
  if (output == TOutput::kClosedPipe) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal is reported as 128 plus the signal number, the same way a shell
  // reports it.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  // CRLF is turned into LF, so expected output can be written the same way on every platform.
  result.Out = ReplaceAll(ReadBytes(out_path), "\r\n", "\n");
  RemoveFile(out_path);
  // The log is read from the working folder. A run that wrote no log gives an empty string.
  result.Log = ReadBytes(JoinPath(cwd, "dorvFS.log"));
  return result;
}

}  // namespace

TRunResult RunProgram(const std::string& cwd, const std::vector<std::string>& args) {
  return Run(cwd, args, false);
}

TRunResult RunProgramUnprivileged(const std::string& cwd, const std::vector<std::string>& args) {
  return Run(cwd, args, true);
}

#ifndef _WIN32
TRunResult RunProgramIntoClosedPipe(const std::string& cwd, const std::vector<std::string>& args) {
  return Run(cwd, args, false, TOutput::kClosedPipe);
}
#endif

}  // namespace dorv
