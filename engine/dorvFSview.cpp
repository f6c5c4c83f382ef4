// The read-only view of a mounted system.
#include "engine/dorvFSview.h"

#include "common/error.h"
#include "engine/dorvFSclass.h"

namespace dorv {

// Forwards each question a read-only view is asked to the TDFS it was built on, holding only a
// reference to it, so a view must not outlive that object. Index-slot queries read the engine's
// Bigs and locked_ state. The calls taking `extra` choose between the index lists and the extra
// lists. Archive reads and exports go straight to the slot's TdorvBIG.
bool TMountedView::Mounted() const { return fs_.Mounted; }

const std::string& TMountedView::Dir() const { return fs_.FSDir; }

const TdorvFAT& TMountedView::Index() const { return *fs_.FAT; }

size_t TMountedView::Slots() const { return fs_.Bigs.size(); }

const TdorvBIG* TMountedView::Archive(size_t slot) const { return fs_.Bigs[slot].get(); }

bool TMountedView::Readable(size_t slot) const {
  return fs_.locked_[slot] != TDFS::kNotReadable;
}

std::vector<int64_t> TMountedView::MissingArchiveRecords() const {
  return fs_.MissingArchiveRecords();
}

const TBigTask& TMountedView::Tasks(bool extra) const {
  return extra ? fs_.ExtraTasks : fs_.BigTasks;
}

const TdorvBIG* TMountedView::Archive(size_t slot, bool extra) const {
  return (extra ? fs_.ExtraBigs : fs_.Bigs)[slot].get();
}

bool TMountedView::Rebuilt(size_t slot, bool extra) const {
  return (extra ? fs_.ExtraRebuild : fs_.Rebuild)[slot];
}

int32_t TMountedView::EntryPosition(size_t slot, const std::string& name, bool extra) const {
  return fs_.EntryPosition(*Archive(slot, extra), name, extra);
}

size_t TMountedView::ReadAt(size_t slot, int64_t pos, uint8_t* buf, size_t n) const {
  // Like the calls below, this indexes Bigs directly, so `slot` must be below Slots() and hold an
  // open archive.
  return fs_.Bigs[slot]->ReadAt(pos, buf, n);
}

size_t TMountedView::ReadEntryData(size_t slot, int32_t index, uint8_t* buf, size_t n) const {
  return fs_.Bigs[slot]->ReadEntryData(index, buf, n);
}

bool TMountedView::RecordOf(size_t slot, int32_t index, TFatEntry& record) const {
  // Only a TDorvError from FillFatEntry becomes false; any other exception passes on to the
  // caller.
  try {
    fs_.Bigs[slot]->FillFatEntry(index, record);
    return true;
  } catch (const TDorvError&) {
    return false;
  }
}

void TMountedView::ExportEntry(size_t slot, int32_t index, const std::string& path) const {
  fs_.Bigs[slot]->ExportEntry(index, path);
}

void TMountedView::Report(uint8_t severity, const std::string& msg) const {
  fs_.AddError(severity, msg);
}

}  // namespace dorv
