// The mounted system as the units beside the engine see it: its folder, its index, its
// archives with their directories, and reads of the archives' bytes. Nothing reached through
// a view writes a file; what a view's user has to say goes into the engine's diagnostic list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "big/dorvBIGclass.h"
#include "fat/dorvFATclass.h"
#include "script/DFSrecords.h"

namespace dorv {

class TDFS;

using TBigTask = std::vector<TTaskArray>;  // one task list per archive slot

class TMountedView {
 public:
  explicit TMountedView(TDFS& fs) : fs_(fs) {}

  // False when the folder holds no dorv.fat (then nothing else may be asked).
  bool Mounted() const;
  // The file-system folder.
  const std::string& Dir() const;
  const TdorvFAT& Index() const;
  // The archive slots of the index; Archive(slot) is null for a slot without an open archive.
  size_t Slots() const;
  const TdorvBIG* Archive(size_t slot) const;
  // False when the archive of `slot` could not be read as a BIG archive (its directory is
  // empty then).
  bool Readable(size_t slot) const;
  // Per slot: how many records of dorv.fat point at the slot's archive when its file is
  // missing and some do; -1 for every other slot.
  std::vector<int64_t> MissingArchiveRecords() const;

  // After LoadTasks: the task lists of the index archives (`extra` false) or of the extra
  // archives, each list's archive (null for one the run would make), whether it is rebuilt, and
  // the directory position of the entry a task names (-1 when there is none).
  const TBigTask& Tasks(bool extra) const;
  const TdorvBIG* Archive(size_t slot, bool extra) const;
  bool Rebuilt(size_t slot, bool extra) const;
  int32_t EntryPosition(size_t slot, const std::string& name, bool extra) const;

  // Reads of an open archive, as TdorvBIG gives them.
  size_t ReadAt(size_t slot, int64_t pos, uint8_t* buf, size_t n) const;
  size_t ReadEntryData(size_t slot, int32_t index, uint8_t* buf, size_t n) const;
  // The index record a rebuild gives the entry; false when its data lie outside the archive.
  bool RecordOf(size_t slot, int32_t index, TFatEntry& record) const;
  // Writes the entry's stored bytes as the file `path`; throws when the write fails.
  void ExportEntry(size_t slot, int32_t index, const std::string& path) const;

  // Adds a diagnostic of the current stage to the engine's list.
  void Report(uint8_t severity, const std::string& msg) const;

 private:
  TDFS& fs_;
};

}  // namespace dorv
