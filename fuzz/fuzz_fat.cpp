// The index reader on any bytes: it either throws TDorvError or holds exactly the counts it
// read; reading the same bytes from a file gives the same index; what Save writes reads back
// the same, also after the index is refilled as the rebuild does.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/error.h"
#include "fat/dorvFATclass.h"
#include "fuzz/fuzz_util.h"

namespace {

using dorv::TdorvFAT;
using dorv::TFatEntry;

bool SameEntry(const TFatEntry& a, const TFatEntry& b, size_t record) {
  uint8_t ia[24] = {}, ib[24] = {};
  // Compare the stored part of the record only, field by field.
  auto image = [](const TFatEntry& e, uint8_t* p) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(e.Key >> (8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(uint32_t(e.EntryIndex) >> (8 * i));
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(e.UnpackedSize >> (8 * i));
    p[16] = e.Archive;
    p[17] = e.Packed;
    p[18] = e.Padding[0];
    p[19] = e.Padding[1];
    for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(uint32_t(e.Spare) >> (8 * i));
  };
  image(a, ia);
  image(b, ib);
  return std::memcmp(ia, ib, record) == 0;
}

void CheckSame(const TdorvFAT& a, const TdorvFAT& b) {
  FUZZ_CHECK(std::memcmp(a.Magic, b.Magic, 4) == 0);
  FUZZ_CHECK(a.Reserved == b.Reserved);
  FUZZ_CHECK(a.ArchiveCount == b.ArchiveCount);
  FUZZ_CHECK(a.Marker == b.Marker);
  FUZZ_CHECK(a.EntrySize == b.EntrySize);
  FUZZ_CHECK(a.EntryCount == b.EntryCount);
  FUZZ_CHECK(a.ArchiveNames == b.ArchiveNames);
  FUZZ_CHECK(a.Entries.size() == b.Entries.size());
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    FUZZ_CHECK(SameEntry(a.Entries[i], b.Entries[i], static_cast<size_t>(a.EntrySize)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorv::fuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dorv::fuzz::ScratchPath("dorv.fat");
  std::optional<TdorvFAT> fat;
  std::string mem_error;
  try {
    fat.emplace(path, data, size);
  } catch (const dorv::TDorvError& e) {
    mem_error = e.what();
  }

  // The same bytes through the file constructor: the same result or the same message.
  dorv::fuzz::WriteFile(path, data, size);
  try {
    TdorvFAT from_file(path);
    FUZZ_CHECK(fat.has_value());
    CheckSame(*fat, from_file);
  } catch (const dorv::TDorvError& e) {
    FUZZ_CHECK(!fat.has_value() && mem_error == e.what());
  }
  if (!fat) return 0;

  FUZZ_CHECK(fat->EntrySize >= 1 && fat->EntrySize <= 24);
  FUZZ_CHECK(fat->Entries.size() == static_cast<size_t>(fat->EntryCount));
  FUZZ_CHECK(fat->ArchiveNames.size() == static_cast<size_t>(fat->ArchiveCount));
  for (const std::string& name : fat->ArchiveNames) {
    FUZZ_CHECK(name.size() <= 16 && name.find('\0') == std::string::npos);
    int32_t pos = fat->FindEntry(name);
    FUZZ_CHECK(pos >= -1 && pos < fat->EntryCount);
    if (pos >= 0) FUZZ_CHECK(fat->Entries[pos].Key == dorv::NameKey(name));
  }

  // Save and read back.
  fat->Save();
  CheckSame(*fat, TdorvFAT(path));

  // Refilled as the rebuild does: every record again under another archive number.
  TdorvFAT refilled(path);
  refilled.Clear();
  FUZZ_CHECK(refilled.Entries.empty() && refilled.FindEntry("x") == -1);
  for (const TFatEntry& e : fat->Entries) refilled.AddEntry(static_cast<uint8_t>(e.Key), e);
  refilled.Save();
  TdorvFAT again(path);
  CheckSame(refilled, again);
  for (size_t i = 0; i < again.Entries.size(); ++i) {
    const TFatEntry& e = again.Entries[i];
    if (again.EntrySize >= 17) FUZZ_CHECK(e.Archive == static_cast<uint8_t>(e.Key));
    if (again.EntrySize >= 20) FUZZ_CHECK(e.Padding[0] == 0 && e.Padding[1] == 0);
  }
  return 0;
}
