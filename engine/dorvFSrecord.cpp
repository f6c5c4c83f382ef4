// The record of what a run makes, the removal of what a killed run left, and the journals of
// interrupted in-place writes.
#include "engine/dorvFSrecord.h"

#include <vector>

#include "common/checksum.h"
#include "common/error.h"
#include "common/journal.h"
#include "common/strutil.h"
#include "common/textlist.h"

namespace dorv {
namespace {

const char kRecordName[] = "~made";  // the record, in kTempRoot

std::string RecordPath() { return JoinPath(kTempRoot, kRecordName); }

// A line of the record: "+path" or "-path", a tab and the checksum of what is before it, so
// that a line torn by a power cut (a path cut short, stale bytes) is never taken for a path.
std::string RecordLine(const std::string& entry) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t sum = Checksum64(entry.data(), entry.size());
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, sum >>= 4) hex[static_cast<size_t>(i)] = kHex[sum & 15];
  return entry + "\t" + hex;
}

// The entry of a record line whose checksum holds; "" for any other line.
std::string RecordEntry(const std::string& line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string::npos) return {};
  const std::string entry = line.substr(0, tab);
  return RecordLine(entry) == line ? entry : std::string();
}

}  // namespace

bool TRunRecord::MakeRoot() {
  if (made_root_ || !MakeDir(kTempRoot)) return false;
  made_root_ = true;
  TFile record;  // the folder is this run's: a run that is killed leaves a record in it
  Open(record);
  return true;
}

bool TRunRecord::Open(TFile& record) {
  if (!made_root_ && !DirectoryExists(kTempRoot)) made_root_ = MakeDir(kTempRoot);
  // Made first, opened after: right after kTempRoot is made, the record follows at once.
  const TOpenMode first = recorded_ ? TOpenMode::kReadWrite : TOpenMode::kCreateNew;
  const TOpenMode then = recorded_ ? TOpenMode::kCreateNew : TOpenMode::kReadWrite;
  if (!record.TryOpen(RecordPath(), first) && !record.TryOpen(RecordPath(), then)) return false;
  recorded_ = true;
  return true;
}

void TRunRecord::Created(const std::string& path, bool made) {
  TFile record;
  if (!Open(record)) return;
  const std::string line = RecordLine((made ? "+" : "-") + path) + "\r\n";
  try {
    record.Seek(record.Size());
    record.WriteBuffer(line.data(), line.size());
  } catch (const TDorvError&) {
    // Without the line, only a kill from now on leaves this file behind.
  }
}

void TRunRecord::Drop() {
  RemoveFile(RecordPath());
  RemoveDir(kTempRoot);
  made_root_ = false;
  recorded_ = false;
}

TErrorArray RemoveLeftovers() {
  TErrorArray notes;
  const std::string record = RecordPath();
  if (!FileExists(record)) return notes;
  auto note = [&](const std::string& path) {
    notes.push_back({sevNote, "removing leftovers: Removed " + path +
                                  ", left by a run that was killed"});
  };
  // "+path": made by the run (or about to be); "-path": that name turned out not to be its own.
  const TStringList lines = LoadTextLines(record);
  std::vector<std::string> made;
  for (const std::string& record_line : lines) {
    const std::string line = RecordEntry(record_line);
    if (line.size() < 2) continue;
    const std::string path = line.substr(1);
    if (line[0] == '+') {
      made.push_back(path);
    } else if (line[0] == '-') {
      std::erase(made, path);
    }
  }
  for (const std::string& path : made) {
    if (DirectoryExists(path)) {
      for (const TDirEntry& e : ListDirectory(path)) RemoveFile(JoinPath(path, e.Name));
      if (RemoveDir(path)) note(path);
    } else if (RemoveFile(path)) {
      note(path);
    }
  }
  RemoveFile(record);
  if (RemoveDir(kTempRoot)) note(kTempRoot);
  return notes;
}

bool HasJournal(const std::string& dir) {
  const std::string suffix = UpperAscii(JournalPath(""));
  for (const TDirEntry& e : ListDirectory(dir.empty() ? "." : dir)) {
    if (!e.IsDir && e.Name.size() > suffix.size() &&
        UpperAscii(e.Name.substr(e.Name.size() - suffix.size())) == suffix) {
      return true;
    }
  }
  return false;
}

TError RecoverArchive(const std::string& path, bool may_write) {
  if (!FileExists(path)) return {};
  std::string why;
  bool restored = false;
  try {
    restored = RestoreJournal(path, why);
  } catch (const TDorvError& e) {
    // A run that may only read cannot put the old bytes back, and must not read the archive.
    if (may_write) throw;
    throw TDorvError("Cannot read " + path + ": " + JournalPath(path) + " holds an in-place "
                     "write into it that was interrupted, and this run can't undo it (" +
                     e.what() + "); a run that may write the archive restores it");
  }
  if (!restored) return {};
  if (why.empty()) {
    return {sevNote, "Restored " + path + " from " + JournalPath(path) +
                         ": an in-place write into it had been interrupted"};
  }
  return {sevWarning, "Removed " + JournalPath(path) + " unused: " + why};
}

}  // namespace dorv
