#include "common/journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/checksum.h"
#include "common/dorvint.h"
#include "common/error.h"

namespace dorv {
namespace {

constexpr char kMagic[4] = {'D', 'V', 'J', '2'};
constexpr char kMagicV1[4] = {'D', 'V', 'J', '1'};  // records without checksums
constexpr int64_t kHeadBytes = 12;    // magic, the file's length
constexpr int64_t kRecordHead = 16;  // offset, length
constexpr int64_t kRecordTail = 8;   // checksum of offset, length and bytes
constexpr size_t kBlock = size_t{1} << 20;

void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, static_cast<uint32_t>(v));
  PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t GetLE64(const uint8_t* p) { return GetLE32(p) | uint64_t{GetLE32(p + 4)} << 32; }

struct TRange {
  int64_t At;      // in the journal
  int64_t Offset;  // in the file
  int64_t Length;
};

TJournalKeeper& Keeper() {
  static TJournalKeeper keeper;
  return keeper;
}

}  // namespace

void SetJournalKeeper(TJournalKeeper keeper) { Keeper() = std::move(keeper); }

std::string JournalPath(const std::string& file) { return file + ".~journal"; }

bool RestoreJournal(const std::string& file, std::string& why) {
  why.clear();
  const std::string path = JournalPath(file);
  if (!FileExists(path)) return false;
  std::vector<TRange> ranges;
  {
    TFile journal(path, TOpenMode::kRead);
    TFile target(file, TOpenMode::kReadWrite);
    const int64_t size = journal.Size();
    const int64_t length = target.Size();
    uint8_t head[kHeadBytes] = {};
    const size_t got = journal.Read(head, sizeof head);
    const bool v1 = got >= 4 && std::memcmp(head, kMagicV1, 4) == 0;
    const int64_t tail = v1 ? 0 : kRecordTail;
    if (!v1 && std::memcmp(head, kMagic, std::min<size_t>(got, 4)) != 0) {
      why = "it is not a journal";
    } else if (got < sizeof head) {
      // Cut short while it was being started: nothing was saved, nothing was overwritten.
    } else if (static_cast<int64_t>(GetLE64(head + 4)) != length) {
      why = "it was made for a file of another length";
    }
    std::vector<uint8_t> block;
    for (int64_t at = kHeadBytes; why.empty() && got == sizeof head && at + kRecordHead <= size;) {
      uint8_t rec[kRecordHead];
      journal.Seek(at);
      journal.ReadBuffer(rec, sizeof rec);
      const uint64_t offset = GetLE64(rec);
      const uint64_t count = GetLE64(rec + 8);
      const int64_t room = size - at - kRecordHead - tail;  // for the bytes
      if (room < 0 || count > static_cast<uint64_t>(room)) break;  // cut short
      if (!v1) {
        // A record whose checksum fails was being written: the file was not touched there.
        uint64_t h = Checksum64(rec, sizeof rec);
        block.resize(kBlock);
        for (uint64_t done = 0; done < count;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, count - done));
          journal.ReadBuffer(block.data(), n);
          h = Checksum64(block.data(), n, h);
          done += n;
        }
        uint8_t sum[kRecordTail];
        journal.ReadBuffer(sum, sizeof sum);
        if (GetLE64(sum) != h) break;
      }
      if (offset > static_cast<uint64_t>(length) || count > static_cast<uint64_t>(length) - offset) {
        why = "it names bytes outside the file";
        break;
      }
      ranges.push_back({at + kRecordHead, static_cast<int64_t>(offset), static_cast<int64_t>(count)});
      at += kRecordHead + static_cast<int64_t>(count) + tail;
    }
    if (why.empty()) {
      // Latest first, so that the earliest saved version of every byte is written last.
      for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
        journal.Seek(r->At);
        target.Seek(r->Offset);
        target.CopyFrom(journal, r->Length);
      }
      // The old bytes are on the disk before the journal that holds them goes.
      if (!ranges.empty()) target.Flush();
    }
  }
  if (!RemoveFile(path)) throw TDorvError("Cannot delete file " + path, LastFailureCause());
  SyncFolderOf(path);
  return true;
}

TJournal::TJournal(const std::string& file) : file_(file), path_(JournalPath(file)) {}

TJournal::~TJournal() {
  if (!journal_.IsOpen()) return;
  journal_.Close();
  try {
    std::string why;
    RestoreJournal(file_, why);
  } catch (const TDorvError&) {
    // The journal stays: the next run that opens the file restores it.
  }
}

void TJournal::Save(TFile& file, int64_t offset, int64_t length) {
  if (!journal_.IsOpen()) {
    if (!GetFileStamp(file_, before_)) before_ = TFileStamp();
    journal_ = TFile(path_, TOpenMode::kCreate);
    uint8_t head[kHeadBytes];
    std::memcpy(head, kMagic, 4);
    PutLE64(head + 4, static_cast<uint64_t>(file.Size()));
    journal_.WriteBuffer(head, sizeof head);
  }
  uint8_t rec[kRecordHead];
  PutLE64(rec, static_cast<uint64_t>(offset));
  PutLE64(rec + 8, static_cast<uint64_t>(length));
  // The head, the old bytes, then their checksum: until all are there the record ends the
  // journal short, or fails its checksum, and is not used.
  journal_.Seek(journal_.Size());
  journal_.WriteBuffer(rec, sizeof rec);
  uint64_t h = Checksum64(rec, sizeof rec);
  std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(length, kBlock)));
  for (int64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, length - done));
    if (file.ReadAt(block.data(), n, offset + done) != n) throw ReadError();
    h = Checksum64(block.data(), n, h);
    journal_.WriteBuffer(block.data(), n);
    done += static_cast<int64_t>(n);
  }
  uint8_t sum[kRecordTail];
  PutLE64(sum, h);
  journal_.WriteBuffer(sum, sizeof sum);
}

void TJournal::Flush() {
  if (!journal_.IsOpen()) return;
  journal_.Flush();
  if (!folder_synced_) {
    SyncFolderOf(path_);
    folder_synced_ = true;
  }
}

void TJournal::Finish() {
  if (!journal_.IsOpen()) return;
  journal_.Close();
  if (!(Keeper() && Keeper()(file_, path_, before_)) && !RemoveFile(path_)) {
    throw TDorvError("Cannot delete file " + path_, LastFailureCause());
  }
  SyncFolderOf(path_);
}

}  // namespace dorv
