// The journal of a file changed in place. Before a byte range of the file is overwritten, its
// old bytes and their place are appended to "<file>.~journal" beside it, and the journal and its
// folder entry are forced to the disk (Flush); so a kill or a power cut at any moment leaves a
// journal from which any later run puts back every old byte: the file is then its old version
// again. Once the in-place work on the file is complete and the file is on the disk, the journal
// is removed and the file is new.
//
// Layout, little-endian: "DVJ2", the file's length (8 bytes); then one record per saved range:
// its offset (8 bytes), its length (8 bytes), the old bytes, and a checksum (8 bytes) of the
// offset, the length and the bytes. A record cut short, or torn by a power cut (its checksum
// fails), was never followed by a write to the file: it and the records after it are not used.
// A journal of the earlier layout "DVJ1" (records without checksums) is read as before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/platform.h"

namespace dorv {

// The journal's path for `file`.
std::string JournalPath(const std::string& file);

// If `file` has a journal: puts the saved bytes back (the earliest saved version of every byte
// wins), then removes the journal; true. False when there is none. A journal that does not fit
// the file (another length, not a journal, a range outside the file) is removed unused, with
// true and `why` saying so. Throws the file layer's errors when the file cannot be written.
bool RestoreJournal(const std::string& file, std::string& why);

// Called by Finish with the file, its complete journal and the file's stamp from before its
// first saved range; true when it took the journal away (moved it elsewhere to keep it), false
// when Finish is to remove it. Null (the default): Finish removes it.
using TJournalKeeper = std::function<bool(const std::string& file, const std::string& journal,
                                          const TFileStamp& before)>;
void SetJournalKeeper(TJournalKeeper keeper);

class TJournal {
 public:
  // Stores the path of the file whose ranges it will save; touches no file.
  explicit TJournal(const std::string& file);
  // Without Finish(): puts the old bytes back and removes the journal (a failed run leaves the
  // file as it was); if even that fails, the journal stays for the next run. Never throws.
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // Saves bytes [offset, offset + length) of `file` (open on the journaled file) before they
  // are overwritten; the first call creates the journal. Throws when the journal cannot be
  // written; the file is then untouched. The record is on the disk only after Flush().
  void Save(TFile& file, int64_t offset, int64_t length);
  // Forces the records saved so far, and the journal's folder entry, to the disk; the ranges
  // they hold may be overwritten after it. Throws when the disk refuses.
  void Flush();
  // The in-place work is complete and the file is on the disk: hands the journal to the keeper
  // (SetJournalKeeper), or removes it, and forces the removal to the disk. Throws when it
  // cannot be removed.
  void Finish();
  bool Active() const { return journal_.IsOpen(); }

 private:
  std::string file_;
  std::string path_;
  TFile journal_;
  TFileStamp before_;  // the file's stamp before its first saved range
  bool folder_synced_ = false;
};

}  // namespace dorv
