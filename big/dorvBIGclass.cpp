// Reading side of the archive: directory, lookup, export, measuring and release.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "big/dorvBIGclass.h"
#include "common/console.h"
#include "common/dorvint.h"
#include "common/error.h"
#include "compr/dorvCompr.h"

namespace dorv {
namespace {

constexpr int32_t kDirectoryRead = 0;
constexpr int32_t kNotArchive = 2;
constexpr size_t kHeaderBytes = 16;  // magic, archive size (LE), entry count, header size (BE)
constexpr int64_t kSmallestRecord = 9;  // offset, size (BE) and the zero byte of an empty name
constexpr size_t kReadBlock = 64 * 1024;

// Reads a file forward from a position in blocks; every Get is bounded by the file's end.
class TBlockReader {
 public:
  TBlockReader(TFile& file, int64_t from) : file_(file), buf_(kReadBlock) { file_.Seek(from); }

  bool Get(uint8_t& b) {
    if (!Fill()) return false;
    b = buf_[at_++];
    return true;
  }

  bool GetBE32(int32_t& v) {
    uint8_t b[4];
    for (uint8_t& x : b) {
      if (!Get(x)) return false;
    }
    v = static_cast<int32_t>(dorv::GetBE32(b));
    return true;
  }

  // Appends the bytes before the next zero byte to `s` and skips the zero.
  bool GetName(std::string& s) {
    while (Fill()) {
      const uint8_t* from = buf_.data() + at_;
      const void* zero = std::memchr(from, 0, end_ - at_);
      size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - from) : end_ - at_;
      s.append(reinterpret_cast<const char*>(from), n);
      at_ += n;
      if (zero) {
        ++at_;
        return true;
      }
    }
    return false;
  }

 private:
  // True when a byte is buffered, reading the next block when none is.
  bool Fill() {
    if (at_ < end_) return true;
    end_ = file_.Read(buf_.data(), buf_.size());
    at_ = 0;
    return end_ > 0;
  }

  TFile& file_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  size_t end_ = 0;
};

}  // namespace

int32_t FileSizeOf(const std::string& path) {
  TFile f;
  if (!f.TryOpen(path, TOpenMode::kRead)) {
    ConsoleLine("shit");
    return 0;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(f.Size()));
}

void TFileList::clear() {
  records_.clear();
  names_.clear();
  table_.clear();
  tabled_ = 0;
}

namespace {

size_t NameHash(std::string_view name) { return std::hash<std::string_view>()(name); }

}  // namespace

// Puts record `k` into the table, unless a record of its name is there already.
void TFileList::Table(size_t k) const {
  const std::string_view name = (*this)[k].Name;
  const size_t mask = table_.size() - 1;
  size_t at = NameHash(name) & mask;
  for (; table_[at] != 0; at = (at + 1) & mask) {
    if ((*this)[table_[at] - 1].Name == name) return;
  }
  table_[at] = static_cast<uint32_t>(k + 1);
}

int32_t TFileList::Find(std::string_view name) const {
  if (tabled_ < records_.size()) {
    if (table_.size() < 2 * records_.size() + 2) {
      size_t size = 16;
      while (size < 2 * records_.size() + 2) size *= 2;
      table_.assign(size, 0);
      tabled_ = 0;
    }
    for (; tabled_ < records_.size(); ++tabled_) Table(tabled_);
  }
  if (table_.empty()) return -1;
  const size_t mask = table_.size() - 1;
  for (size_t at = NameHash(name) & mask; table_[at] != 0; at = (at + 1) & mask) {
    if ((*this)[table_[at] - 1].Name == name) return static_cast<int32_t>(table_[at] - 1);
  }
  return -1;
}

TBigEntry TFileList::operator[](size_t k) const {
  const TRecord& r = records_[k];
  const size_t end = k + 1 < records_.size() ? records_[k + 1].NameAt : names_.size();
  return {std::string_view(names_).substr(r.NameAt, end - r.NameAt), r.Offset, r.Size};
}

void TFileList::push_back(std::string_view name, int32_t offset, int32_t size) {
  if (names_.size() + name.size() > UINT32_MAX) {
    throw TDorvError("An archive directory cannot hold names of 4 GiB or more");
  }
  records_.push_back({static_cast<uint32_t>(names_.size()), offset, size});
  names_.append(name);
}

void TFileList::SetPlace(size_t k, int32_t offset, int32_t size) {
  records_[k].Offset = offset;
  records_[k].Size = size;
}

TdorvBIG::TdorvBIG(const std::string& file_name, bool read_only)
    : FileName(file_name), read_only_(read_only) {}

TdorvBIG::~TdorvBIG() = default;

int32_t TdorvBIG::ReadDirectory() {
  Stream.Close();  // a packed archive is replaced on disk below
  std::memset(Magic, 0, sizeof Magic);
  ArchiveSize = 0;
  EntryCount = 0;
  HeaderSize = 0;
  Files = TFileList();  // its memory goes back before the new directory is read

  if (read_only_) {
    FilePacked = IsCompressed(FileName);
    if (FilePacked) {
      Stream.OpenScratch();
      try {
        DecompressFileInto(FileName, Stream);
      } catch (const TDorvError& e) {
        // The scratch copy's failure alone would name only the temporary folder.
        throw TDorvError("Cannot unpack " + FileName + " for reading: " + e.what());
      }
    } else {
      Stream = TFile(FileName, TOpenMode::kRead);
    }
  } else {
    ClearReadOnly(FileName);
    // Packed only once it is unpacked on disk: a file that could not be unpacked is still in
    // its packed form, and Release() must not pack it a second time.
    FilePacked = false;
    const bool packed = IsCompressed(FileName);
    if (packed) DecompressFile(FileName);
    FilePacked = packed;
    Stream = TFile(FileName, TOpenMode::kReadWrite);
  }

  // A file opened for reading only keeps its length for the run (the run holds its folder): the
  // checks of every entry need not ask the OS for it again.
  read_length_ = read_only_ ? Stream.Size() : -1;
  uint8_t head[kHeaderBytes];
  size_t got = Stream.Read(head, sizeof head);
  std::memcpy(Magic, head, std::min<size_t>(got, sizeof Magic));
  if (got < sizeof head || std::memcmp(Magic, "BIGF", 4) != 0) return kNotArchive;

  // Every record takes at least 9 bytes, so the file's length bounds the count.
  const int32_t count = static_cast<int32_t>(GetBE32(head + 8));
  if (count < 0 || count > (FileSize() - static_cast<int64_t>(kHeaderBytes)) / kSmallestRecord) {
    return kNotArchive;
  }
  TFileList files;
  try {
    // The count is bounded by the file's length, so its records take at most 4/3 of it.
    files.reserve(static_cast<size_t>(count));
    TBlockReader in(Stream, kHeaderBytes);
    std::string name;
    for (int32_t i = 0; i < count; ++i) {
      int32_t offset = 0;
      int32_t size = 0;
      name.clear();
      if (!in.GetBE32(offset) || !in.GetBE32(size) || !in.GetName(name)) return kNotArchive;
      files.push_back(name, offset, size);
    }
    files.Trim();
  } catch (const std::bad_alloc&) {
    throw TDorvError("Cannot read " + FileName + ": its directory of " + std::to_string(count) +
                     " entries needs more memory than this program can have");
  }
  ArchiveSize = GetLE32(head + 4);
  HeaderSize = static_cast<int32_t>(GetBE32(head + 12));
  EntryCount = count;
  Files = std::move(files);
  return kDirectoryRead;
}

int32_t TdorvBIG::IndexOf(std::string_view name) const {
  // An empty name is asked once an archive, at its mount: one pass, no table.
  if (!name.empty()) return Files.Find(name);
  for (size_t i = 0; i < Files.size(); ++i) {
    if (Files[i].Name.empty()) return static_cast<int32_t>(i);
  }
  return -1;
}

std::string TdorvBIG::EntryFault(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= Files.size()) {
    std::string msg = "Archive ";
    msg += FileName;
    msg += " has no entry number ";
    msg += std::to_string(index);
    return msg;
  }
  const TBigEntry& e = Files[static_cast<size_t>(index)];
  if (e.Offset == 0 || e.Size == 0) return {};
  const int64_t length = FileSize();
  if (e.Offset < 0 || e.Size < 0 || int64_t{e.Offset} + e.Size > length) {
    std::string msg = "Entry '";
    msg += e.Name;
    msg += "' of archive ";
    msg += FileName;
    msg += " lies outside the file (offset ";
    msg += std::to_string(e.Offset);
    msg += ", size ";
    msg += std::to_string(e.Size);
    msg += ", archive length ";
    msg += std::to_string(length);
    msg += ')';
    return msg;
  }
  return {};
}

TBigEntry TdorvBIG::CheckedEntry(int32_t index) const {
  const std::string fault = EntryFault(index);
  if (!fault.empty()) throw TDorvError(fault);
  return Files[static_cast<size_t>(index)];
}

size_t TdorvBIG::ReadAt(int64_t pos, uint8_t* buf, size_t n) {
  if (pos < 0) return 0;
  Stream.Seek(pos);
  return Stream.Read(buf, n);
}

int64_t TdorvBIG::FileSize() const { return read_length_ >= 0 ? read_length_ : Stream.Size(); }

size_t TdorvBIG::ReadEntryData(int32_t index, uint8_t* buf, size_t n) {
  const TBigEntry& e = CheckedEntry(index);
  if (e.Offset == 0 || e.Size == 0) return 0;
  Stream.Seek(e.Offset);
  return Stream.Read(buf, std::min(n, static_cast<size_t>(e.Size)));
}

void TdorvBIG::ExportEntry(int32_t index, const std::string& path) {
  const TBigEntry& e = CheckedEntry(index);
  TReplacingFile out(path, TSync::kUnflushed);  // an extracted file: a rerun makes it again
  if (e.Offset != 0 && e.Size != 0) out.File().CopyRange(Stream, e.Offset, 0, e.Size);
  out.Commit();
}

std::string TdorvBIG::Release() {
  journal_.reset();  // an in-place work left unfinished by a failure is undone
  // An archive written in place may learn of a failed write only now.
  if (read_only_) {
    Stream.Close();
  } else {
    Stream.CloseWritten();
  }
  if (!FilePacked || read_only_) return {};
  int64_t size = 0;
  {
    TFile f(FileName, TOpenMode::kRead);
    size = f.Size();
  }
  if (!CanCompress(size)) {
    std::string msg = FileName;
    msg += " stays unpacked: at ";
    msg += std::to_string(size);
    msg += " bytes it is too large to be packed again (the game reads it unpacked as well)";
    return msg;
  }
  CompressFile(FileName);
  return {};
}

}  // namespace dorv
