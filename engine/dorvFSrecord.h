// What a killed run leaves behind and how the next run deals with it: the record of the files
// and folders a run makes outside the archives, and the journal of an in-place write. Works on
// paths alone; knows nothing of a mounted system.
#pragma once

#include <string>

#include "common/platform.h"
#include "script/DFSrecords.h"

namespace dorv {

// The work folder of a run, in the current folder: unpack folders and the record.
inline constexpr char kTempRoot[] = "~~tmp";

// A run keeps in kTempRoot a record of the files and folders it makes outside the archives (the
// compressed copies, the unpack folders, the temporaries beside the system's files), each
// written there just before it is made. A run that ends normally drops the record with the
// rest; one that was killed leaves it for RemoveLeftovers.
class TRunRecord {
 public:
  // Makes kTempRoot as this run's work folder, with the record in it; false when it cannot
  // be made (or is made already).
  bool MakeRoot();
  // True when this run made kTempRoot.
  bool MadeRoot() const { return made_root_; }
  // Adds `path` as made by this run, just before it is made; with `made` false, as a name that
  // turned out not to be this run's. Makes the record (and kTempRoot for it) when needed. A
  // record that cannot be written only costs the clean-up after a kill.
  void Created(const std::string& path, bool made = true);
  // Removes the record, and kTempRoot when it is empty.
  void Drop();
  // True when there is a record or a kTempRoot of this run to drop.
  bool Active() const { return recorded_ || made_root_; }

 private:
  // Makes the record when it is not there yet and keeps it open in `record`; false when it
  // cannot be made.
  bool Open(TFile& record);
  bool made_root_ = false;  // kTempRoot made by this run
  bool recorded_ = false;   // the record exists
};

// Called first by the next run in the same working folder: removes exactly what a record left
// by a killed run names (a folder with what is in it), then the record and kTempRoot if that is
// empty. One NOTE per thing removed; nothing without a record is touched.
TErrorArray RemoveLeftovers();

// True when folder `dir` holds the journal of an in-place write (a file "*.~journal").
bool HasJournal(const std::string& dir);

// Puts back the old bytes of an in-place write into archive `path` that a killed run left
// unfinished (its journal). Returns what to report: a NOTE when restored, a WARNING when the
// journal was removed unused, an empty message when there was nothing to do. A run that may
// only read (`may_write` false) cannot restore: a journal it cannot undo throws, naming the
// archive.
TError RecoverArchive(const std::string& path, bool may_write);

}  // namespace dorv
