// A BIG archive: a 16-byte header ("BIGF", the archive size little-endian, the entry count and
// the header size big-endian), a directory of records (offset, size, both big-endian, then the
// name and a zero byte), then the entries' data. Offsets and sizes are signed 32-bit.
// Entry data is copied between files, never held whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "common/indexed.h"
#include "common/journal.h"
#include "common/platform.h"
#include "compr/dorvCompr.h"
#include "fat/dorvFATclass.h"

namespace dorv {

// One directory record, as TFileList gives it: the name is a view into the list, valid until
// the list next grows.
struct TBigEntry {
  std::string_view Name;
  int32_t Offset = 0;  // 0: the entry has no data in the archive
  int32_t Size = 0;
};

// The directory of an archive. The names lie end to end in one block and each record keeps
// where its name starts, its offset and size: 12 bytes a record besides its name, so that an
// archive of millions of tiny records takes no more memory than its directory's size twice.
class TFileList {
 public:
  using const_iterator = TIndexIterator<TFileList, TBigEntry>;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void clear();
  void reserve(size_t count, size_t name_bytes = 0) {
    records_.reserve(count);
    names_.reserve(name_bytes);
  }
  TBigEntry operator[](size_t k) const;
  // Appends a record. Throws when the names would pass 4 GiB together.
  void push_back(std::string_view name, int32_t offset, int32_t size);
  void SetPlace(size_t k, int32_t offset, int32_t size);
  // The first record named `name`, or -1: through a table of the records' places hashed by
  // name (8 to 16 bytes a record beside the list), made at the first search and caught up with
  // the records appended since, so that many searches take time in proportion to their number.
  int32_t Find(std::string_view name) const;
  // Gives back the memory kept for names to come.
  void Trim() { names_.shrink_to_fit(); }
  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, size()); }

 private:
  struct TRecord {
    uint32_t NameAt;
    int32_t Offset;
    int32_t Size;
  };
  std::vector<TRecord> records_;
  std::string names_;
  // Open addressing: the first record of each name, plus one; 0 is an empty slot.
  mutable std::vector<uint32_t> table_;
  mutable size_t tabled_ = 0;  // records [0, tabled_) are in the table
  void Table(size_t k) const;
};

// Length of a file as a signed 32-bit value (its low 32 bits); 0 and the console line "shit"
// when it cannot be opened.
int32_t FileSizeOf(const std::string& path);

// The forced size (0: not forced) and forced compressed flag (3: not forced) of the protected
// entry whose mask matches the whole of `name`, letters regardless of case.
void LookupRisk(std::string_view name, int32_t& size, uint8_t& packed);

// The index record a rebuild makes for `entry` at directory position `index`, from the first
// `got` (up to 5) bytes of its data at `head`: key, position, unpacked size and compressed flag,
// with the protected-entry corrections. Data of fewer than 2 bytes count as not compressed.
TFatEntry FatEntryFor(const TBigEntry& entry, int32_t index, const uint8_t* head, size_t got);
// Bytes of an entry's data that FatEntryFor looks at.
inline constexpr size_t kFatEntryProbe = kStreamHeader;

class TdorvBIG {
 public:
  // Stores the path; touches no file. A `read_only` archive is opened for reading only, its
  // attributes left alone; one stored packed is read through an unpacked scratch copy in the
  // system's temporary folder. Nothing is ever written to it or packed back.
  explicit TdorvBIG(const std::string& file_name, bool read_only = false);
  // Closes the file. Never re-packs: that is Release(), which callers run first.
  ~TdorvBIG();
  TdorvBIG(const TdorvBIG&) = delete;
  TdorvBIG& operator=(const TdorvBIG&) = delete;

  // Opens the archive (unpacking a file stored compressed as a whole first, FilePacked true)
  // and reads header and directory. 0 read; 2 not a BIG archive, or a header, directory or
  // name cut short, or an entry count the file cannot hold: the directory is then empty.
  // Throws "Cannot open file <name>" when the file cannot be opened.
  int32_t ReadDirectory();
  // Why entry `index` cannot be read: no such entry, or data (offset and size not 0) that do
  // not lie inside the archive file; "" when it can.
  std::string EntryFault(int32_t index) const;
  // Position of the first entry named exactly `name`; -1 if none.
  int32_t IndexOf(std::string_view name) const;
  // Reads up to `n` bytes of the archive file at `pos` (the unpacked copy of a packed one);
  // returns how many (fewer at the file's end).
  size_t ReadAt(int64_t pos, uint8_t* buf, size_t n);
  int64_t FileSize() const;
  // Reads up to `n` bytes of entry `index`'s data from its start into `buf`; returns how many
  // (fewer when the entry is shorter; 0 for an entry without data). Throws as ExportEntry.
  size_t ReadEntryData(int32_t index, uint8_t* buf, size_t n);
  // Writes entry `index`'s stored bytes as the whole new content of `path` (written as given;
  // no '/' is changed). An entry without data gives an empty file. Throws when the entry's
  // data lie past the end of the archive, or the file cannot be written. Several
  // threads may export entries of one archive at once, each to its own file.
  void ExportEntry(int32_t index, const std::string& path);

  // Sets an empty header and directory for a new archive. No file is touched: BuildFromList
  // writes the archive, so one that is never built leaves no file behind.
  void CreateEmpty();
  // Rewrites header and directory at the start of the archive from memory.
  void WriteDirectory();
  // Saves the old bytes of the directory and of each of `entries` (those with data inside the
  // archive) in the archive's journal and forces the journal to the disk, once for them all, so
  // that ReplaceEntry of them overwrites at once.
  void PrepareInPlace(const std::vector<int32_t>& entries);
  // Overwrites entry `index`'s data with `source`, which must have exactly the entry's size,
  // and the entry must have data; otherwise throws and changes nothing. The old
  // bytes of the entry and of the directory are in the archive's journal on the disk first
  // (common/journal.h; PrepareInPlace, or a flush of its own here), which stays until
  // FinishInPlace(); released or destroyed before that, the archive is put back as it was
  // before the first ReplaceEntry.
  void ReplaceEntry(int32_t index, const std::string& source);
  // The in-place work on this archive is complete: forces the archive to the disk, then removes
  // its journal.
  void FinishInPlace();
  // The first entry name that would not be a plain file once flattened, or that would be the
  // list file "~list" (any case); "" when none. An empty entry name is unsafe too, and reads
  // back as "": test IndexOf("") for it.
  std::string FirstUnsafeName() const;
  // Writes every entry into `dir` as a file named by the flattened entry name (a new file
  // straight, one already there through a temporary), and, when `write_list`, the list file
  // "~list". An interrupt request stops it between entries, without the list file. Throws before writing anything when an entry name is unsafe (with `write_list`,
  // also one that is "~list"), or an entry's data lie outside the archive, naming the entry
  // and the archive.
  void Unpack(const std::string& dir, bool write_list);
  // Writes the archive anew from "~list" and the listed files of the directory part of
  // `path`, into a temporary beside the archive that replaces it when complete; then reads the
  // new directory back, FilePacked unchanged; true. On failure the old archive stays as it was.
  // An interrupt request stops it between entries and before the new archive replaces the
  // old one: false, the old archive unchanged and open as before.
  bool BuildFromList(const std::string& path);

  // Writes the header file ("BINF", length, count, length, then offset and size per entry).
  void WriteHeaderFile(const std::string& path) const;
  // The bytes WriteHeaderFile writes.
  std::vector<uint8_t> HeaderFileBytes() const;
  // Fills the index record of entry `index`: key, position, unpacked size, compressed flag,
  // with the protected-entry corrections. Throws when the entry's data lie outside the archive.
  void FillFatEntry(int32_t index, TFatEntry& entry);

  // Puts back an unfinished in-place work (see ReplaceEntry), closes the file and, when FilePacked (and not read-only), compresses it again. Returns "" or, when the
  // archive cannot be packed (16 MiB or more), a message saying it stays unpacked. The
  // directory stays in memory.
  std::string Release();

  std::string FileName;
  char Magic[4] = {0, 0, 0, 0};
  uint32_t ArchiveSize = 0;
  int32_t EntryCount = 0;
  int32_t HeaderSize = 0;
  TFileList Files;
  std::string BigId;
  bool FilePacked = false;

 private:
  // Entry `index`; throws the EntryFault when there is one.
  TBigEntry CheckedEntry(int32_t index) const;

  // BuildFromList up to the new archive read back, the old directory not in memory.
  bool BuildNewArchive(const std::string& path);

  TFile Stream;
  bool read_only_ = false;
  int64_t read_length_ = -1;  // the file's length when opened for reading only, else -1
  std::unique_ptr<TJournal> journal_;  // of the ReplaceEntry calls not yet finished
  std::unordered_set<int32_t> journaled_;  // entries whose old bytes the journal holds
  void StartJournal();
};

}  // namespace dorv
