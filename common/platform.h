// The operating-system services the program uses, one interface with a POSIX and a Windows
// body. On POSIX paths are byte strings handed to the OS unchanged; on Windows they are UTF-8,
// handed to the wide API, so any file name works, while entry names keep the bytes the archives
// hold (the ANSI code page): EntryNamePath and PathEntryName go between the two. On POSIX
// a '\' in a path is a separator too, and a path that does not exist as written is looked up
// again one part at a time regardless of ASCII letter case; an exact match always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

#ifdef _WIN32
inline constexpr char kPathSep = '\\';
inline constexpr bool kWindowsNames = true;
#else
inline constexpr char kPathSep = '/';
inline constexpr bool kWindowsNames = false;
#endif

// Joins two path parts with the platform separator.
std::string JoinPath(const std::string& dir, const std::string& name);

bool FileExists(const std::string& path);       // a regular file (not a directory)
bool DirectoryExists(const std::string& path);  // a directory
bool PathExists(const std::string& path);       // anything at all
// True when both paths lead to the same existing folder, however written (links included).
bool SameDirectory(const std::string& a, const std::string& b);
// True when folder `path` is folder `dir` or lies below it: by its parts, letters in any case,
// or by identity (a part of `path` that is `dir` through a link or another spelling).
bool LiesIn(const std::string& path, const std::string& dir);
// True when both paths lead to the same existing file, by its identity (device and inode; on
// Windows the volume and file index), however written: letter case, separators, relative or
// absolute, links.
bool SameFile(const std::string& a, const std::string& b);

// What identifies a file or folder however its path is written: device and inode on POSIX;
// volume serial number and file index on Windows.
struct TFileId {
  uint64_t Volume = 0;
  uint64_t High = 0;
  uint64_t Low = 0;
  bool operator==(const TFileId&) const = default;
};
struct TFileIdHash {
  size_t operator()(const TFileId& id) const {
    return static_cast<size_t>(id.Low * 0x9E3779B97F4A7C15ull ^ id.High * 0xC2B2AE3D27D4EB4Full ^
                               id.Volume);
  }
};
// The identity of the existing file or folder at `path`; false when there is none.
bool GetFileId(const std::string& path, TFileId& id);

// What shows that a file was changed: its size, the time of its last change (in the OS's own
// unit: nanoseconds on POSIX, 100-nanosecond ticks on Windows) and its identity.
struct TFileStamp {
  int64_t Size = 0;
  int64_t Modified = 0;
  TFileId Id;
  bool operator==(const TFileStamp&) const = default;
};
// The stamp of the existing file at `path`; false when there is none.
bool GetFileStamp(const std::string& path, TFileStamp& stamp);
// Sets the time of the last change of file `path` to `modified`, as GetFileStamp gives it;
// false when the OS refused.
bool SetModifiedTime(const std::string& path, int64_t modified);
// Gives file `from` the second name `to` (a hard link), which must not exist; false when the
// OS or the disk cannot (LastFailureCause() says why).
bool LinkFile(const std::string& from, const std::string& to);
// Renames folder `from` to `to`, which must not exist, and forces the change to the disk;
// false on failure (LastFailureCause() says why).
bool RenameFolder(const std::string& from, const std::string& to);
// Renames file `from` over `to`, replacing it (a read-only `to` included), and forces the
// change to the disk; false on failure (LastFailureCause() says why).
bool MoveFileOver(const std::string& from, const std::string& to);

// Whether a whole file written through a temporary reaches the disk before it takes its name
// (and its folder entry after): the files of a file system and the destinations of copies are
// flushed, so that a power cut leaves them old or new; extracted files and scratch files are
// not, as a rerun makes them again.
enum class TSync { kFlushed, kUnflushed };

enum class TOpenMode {
  kRead,       // existing file, read only
  kReadWrite,  // existing file, read and write
  kCreate,     // created, or truncated to 0 bytes, read and write
  kCreateNew,  // created, read and write; fails when anything (a link too) has the name
};

// An open file with its own position. Open errors name the file ("Cannot open file …" for
// kRead/kReadWrite, "Cannot create file …" for kCreate/kCreateNew); short reads throw "Stream read error",
// failed writes "Stream write error: <file>" (for the temporary of a TReplacingFile, its
// target). Each message ends in ": " and the OS's reason when the OS gave one. Move-only; the
// destructor closes.
class TFile {
 public:
  TFile() = default;
  TFile(const std::string& path, TOpenMode mode);
  ~TFile();
  TFile(TFile&& other) noexcept;
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Opens like the constructor but returns false instead of throwing (LastFailureCause()
  // then says why).
  bool TryOpen(const std::string& path, TOpenMode mode);
  // Opens a new, empty scratch file without a name in the system's temporary folder; the OS
  // removes it when it is closed or the process ends, however it ends. Throws
  // "Cannot create file <temporary folder>" when it cannot.
  void OpenScratch();
  bool IsOpen() const;
  // Closes the file (nothing when none is open). False when the OS reports a failure, which for
  // a written file is a write failure (a write it had deferred); the cause is then what
  // LastFailureCause() answers.
  bool Close();
  // Closes a written file; a failure throws "Stream write error: <file>: <cause>".
  void CloseWritten();
  const std::string& Path() const { return path_; }

  int64_t Size() const;
  int64_t Position() const { return pos_; }
  void Seek(int64_t pos) { pos_ = pos; }
  // Reads up to `n` bytes at the position; returns how many were read (short at the end).
  size_t Read(void* buf, size_t n);
  void ReadBuffer(void* buf, size_t n);  // exactly n bytes, or "Stream read error"
  void WriteBuffer(const void* buf, size_t n);
  // Forces what was written to the disk (fsync; FlushFileBuffers); a failure throws
  // "Stream write error: <file>: <cause>".
  void Flush();

  // Copies `count` bytes from `src` at its position to this file at its position, in large
  // blocks (in the kernel where it can); both positions advance. A short source throws
  // "Stream read error".
  void CopyFrom(TFile& src, int64_t count);

  // The same at explicit positions, moving no position: reads up to `n` bytes at `pos`, writes
  // `n` bytes at `pos`, copies `count` bytes of `src` from `src_pos` to `dst_pos` (in the
  // kernel where it can). Several threads may use one file at once, each on its own range.
  size_t ReadAt(void* buf, size_t n, int64_t pos) const;
  void WriteAt(const void* buf, size_t n, int64_t pos);
  void CopyRange(const TFile& src, int64_t src_pos, int64_t dst_pos, int64_t count);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;
  std::string shown_;  // the file that write errors name
  int64_t pos_ = 0;
  friend class TReplacingFile;
};

// A whole file written through a temporary file beside `target`: File() writes go to the
// temporary, Commit() hands all bytes to the OS and renames the temporary over `target`.
// Destroyed without Commit(), the temporary is removed and `target` is untouched. A failure to
// create the temporary throws "Cannot create file <target>".
class TReplacingFile {
 public:
  explicit TReplacingFile(const std::string& target, TSync sync = TSync::kFlushed);
  ~TReplacingFile();
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;

  TFile& File() { return file_; }
  // Closes and renames over the target (clearing a read-only target first), flushing the file
  // first and its folder after when made with TSync::kFlushed; throws
  // "Cannot create file <target>" when the rename fails, after removing the temporary. Where
  // the OS offers it (Linux), the temporary has no name until then, and a target that is not
  // there yet is given the complete file directly.
  void Commit();

 private:
  std::string target_;
  std::string native_;  // the target as the OS names it
  std::string temp_;    // the named temporary; empty while the file has no name
  TFile file_;
  bool done_ = false;
  TSync sync_ = TSync::kFlushed;
};

// Called with the target of each file written with TSync::kFlushed (a file of a file system),
// just before the complete file takes the target's name: the old file is still there, under
// its name, when there was one. Null (the default): nothing is called.
void SetReplaceHook(std::function<void(const std::string& target)> hook);
// The hook, or null.
const std::function<void(const std::string&)>& ReplaceHook();

// Called with the path of each named temporary, just before it is made, of a file written with
// TSync::kFlushed (a file of a file system), so that a run can keep a record of it: a kill
// leaves it behind. Null (the default): nothing is called.
void SetTemporaryHook(std::function<void(const std::string& temporary)> hook);
// The hook, or null.
const std::function<void(const std::string&)>& TemporaryHook();

// Writes `bytes` as the whole new content of `path` through a TReplacingFile.
void WriteWholeFile(const std::string& path, const void* bytes, size_t n,
                    TSync sync = TSync::kFlushed);
// Reads a whole file; throws "Cannot open file …" or "Stream read error".
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Copies `from` to `to` through a temporary beside `to`, replacing it (a read-only `to`
// included). False when anything failed (LastFailureCause() says why); `to` is then unchanged.
bool CopyFileReplacing(const std::string& from, const std::string& to,
                       TSync sync = TSync::kFlushed);

// Forces the folder entry of `path` (its creation, rename or removal) to the disk: the folder
// that holds it is flushed (POSIX). On Windows a rename asks for that itself (write-through),
// and this does nothing. False when the OS refused.
bool SyncFolderOf(const std::string& path);

// The text of a script in the encoding of the program's paths. On Windows a script that is
// valid UTF-8 (as editors save text today) is kept, and any other text is taken as ANSI and
// converted to UTF-8; the names of entries in it then go through PathEntryName. On POSIX names
// are the bytes the file system holds: the text is kept.
std::string ScriptTextToNative(std::string_view text);

// An entry name (or a part of one) as a part of a path: on Windows converted from the ANSI code
// page to UTF-8; elsewhere unchanged.
std::string EntryNamePath(std::string_view entry_name);
// A part of a path (or a script's name of an entry) as an entry name: on Windows converted from
// UTF-8 to the ANSI code page, false when it has a character the code page lacks; elsewhere
// unchanged.
bool PathEntryName(std::string_view path_part, std::string& entry_name);
// A line as the log file and redirected output hold it: on Windows in the ANSI code page, a
// line that is UTF-8 converted (a character the code page lacks as '?'); elsewhere unchanged.
std::string AnsiText(std::string_view line);
// Called once at the start of the program. On Linux, blocks of 2 MiB or more are taken from
// the OS and given back one by one (a fixed threshold, which glibc would otherwise raise as such
// blocks are freed), so what a stage frees is not kept by the process through the next stages.
// On Windows it does nothing.
void TuneMemory();
// The program's arguments as paths and text: on Windows taken from the wide command line as
// UTF-8; elsewhere argv[1] onwards as they are.
std::vector<std::string> ProgramArguments(int argc, char** argv);
#ifdef _WIN32
// A path or text as UTF-16: from UTF-8, or, for bytes that are not UTF-8, from the ANSI code
// page as the ANSI API would take them.
std::wstring WideText(std::string_view text);
// UTF-16 the wide API gave, as the program's paths are: UTF-8.
std::string Utf8Text(std::wstring_view wide);
// A line for the console as UTF-16: each valid UTF-8 sequence (a path) as one character, every
// other byte (an entry name) in the ANSI code page.
std::wstring ConsoleText(std::string_view line);
#endif

// The processors this process may run on; at least 1.
unsigned CoreCount();
// How many threads of other processes are ready to run at this moment; -1 when the OS does
// not say (Windows).
int OthersRunning();

// The OS's reason for the last failure that a platform call reported by its result (TryOpen,
// CopyFileReplacing, RemoveFile, MakeDir, RemoveDir), such as "Permission denied" or "No space
// left on device"; the common reasons read the same on both targets. "" when none is known.
std::string LastFailureCause();
// The words for OS error `code` (errno, or GetLastError() on Windows); "" for 0.
std::string OsErrorText(int code);

bool RemoveFile(const std::string& path);     // false on failure
void ClearReadOnly(const std::string& path);  // no effect when absent or already writable
bool MakeDir(const std::string& path);        // false on failure, also when it exists
bool RemoveDir(const std::string& path);      // false on failure, also when not empty
// Deletes every entry of folder `dir` that can be deleted as a file (failures are ignored),
// then the folder itself; false when the folder stays.
bool RemoveDirWithFiles(const std::string& dir);

struct TDirEntry {
  std::string Name;
  bool IsDir = false;
};
// Every entry of directory `dir` but "." and "..", of every kind, sorted by name compared as
// bytes after ASCII upper-casing. Empty when the directory cannot be read.
std::vector<TDirEntry> ListDirectory(const std::string& dir);

// The absolute form of `path` in the platform's spelling.
std::string AbsolutePath(const std::string& path);
// The directory part of `path`: everything before its last separator, without it; "" if none.
std::string ExtractFileDir(const std::string& path);
// Bytes this user may still write on the disk that holds folder `dir` ("" the current one);
// -1 when that cannot be found out.
int64_t FreeSpace(const std::string& dir);

// An operating-system lock on a folder, held by one run while it works there and released
// when the object is destroyed or the process ends, so a killed run leaves no lock behind.
// Exclusive, or shared with other shared holders; it never waits. A folder this process holds
// already counts as taken again. (On Windows the lock is the file "dorvFS.lock" in the folder,
// open without sharing and removed when closed.)
class TFolderLock {
 public:
  TFolderLock() = default;
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  // False when another process holds a lock on `dir` that excludes this one. A folder that
  // cannot be opened or locked at all (missing, unreadable, read-only) gives true without a
  // lock: such a run fails at its first write, or changes nothing.
  bool TryLock(const std::string& dir, bool shared);
  void Release();

 private:
  int held_ = -1;  // index into the process's table of held folders
};

// The string value `value_name` of key `key` below HKEY_LOCAL_MACHINE; empty when the key or
// the value is absent or unreadable. Throws TDorvError for a value that is not a string.
std::string ReadRegistryString(const std::string& key, const std::string& value_name);

}  // namespace dorv

namespace dorv {
// Sorts a listing as folders are listed on both targets: by name, comparing bytes after ASCII
// upper-casing.
void SortListing(std::vector<TDirEntry>& entries);
// Records `cause` as what LastFailureCause() answers (used by the platform bodies).
void NoteFailure(const std::string& cause);
}  // namespace dorv
