// Writing side of the archive: a new empty archive, in-place replacement, unpacking into a
// folder with its list file, and building an archive anew from such a folder.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <functional>
#include <optional>
#include <vector>

#include "big/dorvBIGclass.h"
#include "common/console.h"
#include "common/dorvint.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/names.h"
#include "common/strutil.h"
#include "common/textlist.h"
#include "common/workers.h"

namespace dorv {
namespace {

constexpr int64_t kHeaderBytes = 16;  // magic, archive size (LE), entry count, header size (BE)
constexpr int64_t kRecordFixed = 9;   // offset, size (BE) and the name's zero byte
constexpr int64_t kAlign = 256;       // data regions start at multiples of this
constexpr int64_t kLargestArchive = INT32_MAX;
constexpr char kListName[] = "~list";
constexpr uint8_t kZeros[kAlign] = {};
constexpr size_t kWriteBlock = 64 * 1024;

int64_t RoundUp(int64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Writes header and directory as they stand at the start of an archive at the start of
// `out`, in blocks.
void WriteDirectoryTo(TFile& out, const char* magic, uint32_t archive_size, int32_t header_size,
                      const TFileList& files) {
  std::vector<uint8_t> block(kHeaderBytes);
  std::memcpy(block.data(), magic, 4);
  PutLE32(block.data() + 4, archive_size);
  PutBE32(block.data() + 8, static_cast<uint32_t>(files.size()));
  PutBE32(block.data() + 12, static_cast<uint32_t>(header_size));
  out.Seek(0);
  for (const TBigEntry& e : files) {
    uint8_t words[8];
    PutBE32(words, static_cast<uint32_t>(e.Offset));
    PutBE32(words + 4, static_cast<uint32_t>(e.Size));
    block.insert(block.end(), words, words + 8);
    block.insert(block.end(), e.Name.begin(), e.Name.end());
    block.push_back(0);
    if (block.size() >= kWriteBlock) {
      out.WriteBuffer(block.data(), block.size());
      block.clear();
    }
  }
  out.WriteBuffer(block.data(), block.size());
}

bool IsListName(std::string_view flat) { return EqualNoCase(flat, kListName); }

// An entry name for a message: quoted, control bytes shown as \xNN.
std::string Shown(std::string_view name) { return "'" + EscapeControls(name) + "'"; }

TDorvError BuildError(const std::string& archive, const std::string& why) {
  std::string msg = "Cannot build ";
  msg += archive;
  msg += ": ";
  msg += why;
  return TDorvError(msg);
}

}  // namespace

void TdorvBIG::CreateEmpty() {
  Stream.Close();
  std::memcpy(Magic, "BIGF", 4);
  ArchiveSize = 0;
  EntryCount = 0;
  HeaderSize = 0;
  Files.clear();
}

void TdorvBIG::WriteDirectory() {
  WriteDirectoryTo(Stream, Magic, ArchiveSize, HeaderSize, Files);
}

void TdorvBIG::ReplaceEntry(int32_t index, const std::string& source) {
  const TBigEntry& e = CheckedEntry(index);
  TFile src(source, TOpenMode::kRead);
  const int64_t length = src.Size();
  if (e.Offset == 0 || length != e.Size) {
    std::string msg = "Cannot replace entry ";
    msg += Shown(e.Name);
    msg += " of archive ";
    msg += FileName;
    if (e.Offset == 0) {
      msg += " in place: it has no data";
    } else {
      msg += " in place by ";
      msg += source;
      msg += ": that file has ";
      msg += std::to_string(length);
      msg += " bytes, the entry ";
      msg += std::to_string(e.Size);
    }
    throw TDorvError(msg);
  }
  if (!journaled_.count(index)) {
    StartJournal();
    journal_->Save(Stream, e.Offset, e.Size);
    journal_->Flush();
    journaled_.insert(index);
  }
  Stream.Seek(e.Offset);
  Stream.CopyFrom(src, e.Size);
  ArchiveSize = static_cast<uint32_t>(Stream.Size());
  WriteDirectory();
}

void TdorvBIG::StartJournal() {
  if (journal_) return;
  // Header and directory are rewritten by every replacement: their old bytes are kept once.
  int64_t directory = kHeaderBytes;
  for (const TBigEntry& f : Files) directory += kRecordFixed + static_cast<int64_t>(f.Name.size());
  journal_ = std::make_unique<TJournal>(FileName);
  journal_->Save(Stream, 0, std::min(directory, Stream.Size()));
  journaled_.clear();
}

void TdorvBIG::PrepareInPlace(const std::vector<int32_t>& entries) {
  bool saved = false;
  for (int32_t index : entries) {
    if (index < 0 || index >= EntryCount || journaled_.count(index)) continue;
    const TBigEntry& e = Files[static_cast<size_t>(index)];
    if (e.Offset <= 0 || e.Size < 0 || int64_t{e.Offset} + e.Size > Stream.Size()) continue;
    StartJournal();
    journal_->Save(Stream, e.Offset, e.Size);
    journaled_.insert(index);
    saved = true;
  }
  if (saved) journal_->Flush();
}

void TdorvBIG::FinishInPlace() {
  if (!journal_) return;
  // The archive's new bytes are on the disk before the journal that undoes them goes.
  Stream.Flush();
  journal_->Finish();
  journal_.reset();
  journaled_.clear();
}

std::string TdorvBIG::FirstUnsafeName() const {
  for (const TBigEntry& e : Files) {
    const std::string flat = FlattenName(e.Name);
    if (IsUnsafeFileName(flat) || IsListName(flat)) return std::string(e.Name);
  }
  return {};
}

void TdorvBIG::Unpack(const std::string& dir, bool write_list) {
  std::string list;  // the list file's text
  for (size_t i = 0; i < Files.size(); ++i) {
    const std::string flat = FlattenName(Files[i].Name);
    if (IsUnsafeFileName(flat) || (write_list && IsListName(flat))) {
      std::string msg = "Archive ";
      msg += FileName;
      msg += " holds the entry ";
      msg += Shown(Files[i].Name);
      msg += ", whose name cannot be a file name";
      throw TDorvError(msg);
    }
    CheckedEntry(static_cast<int32_t>(i));
    if (write_list) list += flat + "\r\n";
  }
  // A file that is not there yet is written straight; one already there (left by an
  // interrupted run, or an entry of the same name in another letter case) is replaced through
  // a temporary like every export. Two threads share the work where two cores are free: the
  // entries fall into groups by a hash of the name, so that those of one file name (in any
  // letter case) are written by one thread in order and the last one's data remain; each
  // thread takes the next group when done, so a thread on a core that is busy with other work
  // takes fewer.
  const unsigned threads = FileWorkThreads();
  const size_t groups = threads > 1 ? size_t{threads} * 16 : 1;
  std::vector<std::vector<uint32_t>> group(groups);
  for (size_t i = 0; i < Files.size(); ++i) {
    const size_t g =
        groups > 1 ? std::hash<std::string>()(FoldedName(FlattenName(Files[i].Name))) % groups : 0;
    group[g].push_back(static_cast<uint32_t>(i));
  }
  std::atomic<size_t> done{0};
  TFirstFailure failed;
  ForEachItem(groups, threads, [&](size_t g) {
    for (const uint32_t i : group[g]) {
      if (failed.Item() != INT64_MAX || Interrupted()) return;
      const std::string flat = FlattenName(Files[i].Name);
      try {
        const std::string path = JoinPath(dir, EntryNamePath(flat));
        TFile out;
        if (!out.TryOpen(path, TOpenMode::kCreateNew)) {
          ExportEntry(static_cast<int32_t>(i), path);
        } else {
          const TBigEntry e = Files[i];
          if (e.Offset != 0 && e.Size != 0) out.CopyRange(Stream, e.Offset, 0, e.Size);
          out.CloseWritten();
        }
      } catch (...) {
        failed.Note(static_cast<int64_t>(i));
        return;
      }
      const size_t n = ++done;
      if (n % 16 == 0) {
        ShowProgress("Unpacking " + FileName + ": " + std::to_string(n) + " of " +
                     std::to_string(Files.size()));
      }
    }
  });
  failed.Rethrow();
  if (Interrupted()) return;
  if (write_list) {
    WriteWholeFile(JoinPath(dir, kListName), list.data(), list.size(), TSync::kUnflushed);
  }
}

bool TdorvBIG::BuildFromList(const std::string& path) {
  // The old directory gives its memory back while the new archive is built; when the build
  // stops or fails, it is read again from the old archive, which is then unchanged.
  Files = TFileList();
  auto read_old_again = [this] {
    const bool packed = FilePacked;
    try {
      ReadDirectory();
    } catch (const TDorvError&) {
      // The failure being reported says why the archive can't be read.
    }
    FilePacked = packed;
  };
  bool built = false;
  try {
    built = BuildNewArchive(path);
  } catch (...) {
    if (Files.empty()) read_old_again();
    throw;
  }
  if (!built) read_old_again();
  return built;
}

bool TdorvBIG::BuildNewArchive(const std::string& path) {
  const std::string dir = ExtractFileDir(AbsolutePath(path));
  // The list and the new directory are gone before the new archive is read back.
  std::optional<TReplacingFile> out;
  {
    const std::vector<uint8_t> bytes = ReadWholeFile(JoinPath(dir, kListName));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Where each line starts: 4 bytes a line, for a list of millions of tiny entries.
    size_t lines = 0;
    ForEachTextLine(text, [&](std::string_view) { ++lines; });
    std::vector<uint32_t> starts;
    starts.reserve(lines);
    ForEachTextLine(text, [&](std::string_view line) {
      starts.push_back(static_cast<uint32_t>(line.data() - text.data()));
    });
    auto line_at = [&](size_t i) { return TextLineAt(text, starts[i]); };

    // The layout first: names, sizes and offsets, checked to fit in 32 signed bits.
    TFileList files;
    files.reserve(starts.size(), text.size());
    int64_t header = kHeaderBytes;
    for (size_t i = 0; i < starts.size(); ++i) {
      const std::string_view line = line_at(i);
      header += kRecordFixed + static_cast<int64_t>(line.size());
      const std::string source = JoinPath(dir, EntryNamePath(line));
      const int32_t size = FileSizeOf(source);
      if (size < 0) throw BuildError(FileName, source + " is 2 GiB or larger");
      files.push_back(ReplaceChar(std::string(line), '!', '/'), 0, size);
    }
    const int64_t data_start = RoundUp(header);
    int64_t at = data_start;
    int64_t end = data_start;
    for (size_t i = 0; i < files.size(); ++i) {
      if (at > kLargestArchive) break;
      const int32_t size = files[i].Size;
      files.SetPlace(i, static_cast<int32_t>(at), size);
      end = at + size;
      at += RoundUp(size);
    }
    if (at > kLargestArchive || end > kLargestArchive) {
      throw BuildError(FileName, "the archive would reach 2 GiB");
    }

    out.emplace(FileName);
    TFile& f = out->File();
    WriteDirectoryTo(f, "BIGF", 0, static_cast<int32_t>(header), files);
    f.WriteBuffer(kZeros, static_cast<size_t>(data_start - header));
    // Every entry has its place already, so two threads can copy entries at once where two
    // cores are free, each with the zero bytes behind its entry.
    std::atomic<size_t> done{0};
    ForEachItem(files.size(), FileWorkThreads(), [&](size_t i) {
      const std::string source = JoinPath(dir, EntryNamePath(line_at(i)));
      const TBigEntry e = files[i];
      TFile src(source, TOpenMode::kRead);
      const int64_t length = src.Size();
      if (length != e.Size) {
        throw BuildError(FileName, source + (length > kLargestArchive
                                                 ? " is 2 GiB or larger"
                                                 : " changed its length while it was measured"));
      }
      f.CopyRange(src, 0, e.Offset, e.Size);
      if (i + 1 < files.size()) {
        f.WriteAt(kZeros, static_cast<size_t>(RoundUp(e.Size) - e.Size),
                  int64_t{e.Offset} + e.Size);
      }
      const size_t n = ++done;
      if (n % 16 == 0) {
        ShowProgress("Building " + FileName + ": " + std::to_string(n) + " of " +
                     std::to_string(files.size()));
      }
    });
    if (Interrupted()) return false;  // the temporary goes with `out`
    uint8_t length[4];
    PutLE32(length, static_cast<uint32_t>(files.empty() ? data_start : end));
    f.WriteAt(length, sizeof length, 4);
  }

  // The old archive is closed only to be replaced; if that fails it is opened again as it was.
  if (Interrupted()) return false;
  Stream.Close();
  try {
    out->Commit();
  } catch (const TDorvError& e) {
    if (!Stream.TryOpen(FileName, TOpenMode::kReadWrite)) {
      throw TDorvError(std::string(e.what()) + "; " + FileName + " could not be opened again",
                       LastFailureCause());
    }
    throw;
  }
  const bool packed = FilePacked;
  if (ReadDirectory() != 0) {
    throw BuildError(FileName, "the new archive does not read back as a BIG archive");
  }
  FilePacked = packed;
  return true;
}

}  // namespace dorv
