// What the archive gives the rest of the file system: its header file and one index record
// per entry, with the sizes and flags of protected game files forced.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "big/dorvBIGclass.h"
#include "common/dorvint.h"
#include "common/strutil.h"
#include "compr/dorvCompr.h"

namespace dorv {
namespace {

constexpr size_t kHeaderFileHead = 16;  // magic, length (LE), entry count, length (BE)
constexpr size_t kHeaderFileRecord = 8;  // offset, size (BE)
constexpr int32_t kSmallestPacked = 4;   // a shorter entry never counts as compressed
constexpr int32_t kNotForcedSize = 0;
constexpr uint8_t kNotForcedPacked = 3;

// One protected entry: names matching `Mask` get `ForcedSize` (unless 0) and `ForcedPacked`
// (unless 3) in their index record, whatever their data say.
struct Triskrec {
  const char* Mask;
  int32_t ForcedSize;
  uint8_t ForcedPacked;
};

constexpr Triskrec RiskList[] = {
    {"ball____model58__*.o", 99200, 3},
    {"ballhud____model311279296875*.o", 25472, 3},
    {"ball____model8428955078125*.o", 25472, 3},
    {"net_left____model1020191539*.o", 33024, 3},
    {"net_right____model1020191531*.o", 28448, 3},
    {"player____model60*_0.o", 73552, 3},
    {"setplays.big", 21229, 0},
};

}  // namespace

void LookupRisk(std::string_view name, int32_t& size, uint8_t& packed) {
  for (const Triskrec& r : RiskList) {
    if (MaskMatches(r.Mask, name)) {
      size = r.ForcedSize;
      packed = r.ForcedPacked;
      return;
    }
  }
  size = kNotForcedSize;
  packed = kNotForcedPacked;
}

void TdorvBIG::WriteHeaderFile(const std::string& path) const {
  const std::vector<uint8_t> out = HeaderFileBytes();
  WriteWholeFile(path, out.data(), out.size());
}

std::vector<uint8_t> TdorvBIG::HeaderFileBytes() const {
  const size_t length = kHeaderFileHead + kHeaderFileRecord * Files.size();
  std::vector<uint8_t> out(length);
  std::memcpy(out.data(), "BINF", 4);
  PutLE32(out.data() + 4, static_cast<uint32_t>(length));
  PutBE32(out.data() + 8, static_cast<uint32_t>(Files.size()));
  PutBE32(out.data() + 12, static_cast<uint32_t>(length));
  uint8_t* p = out.data() + kHeaderFileHead;
  for (const TBigEntry& e : Files) {
    PutBE32(p, static_cast<uint32_t>(e.Offset));
    PutBE32(p + 4, static_cast<uint32_t>(e.Size));
    p += kHeaderFileRecord;
  }
  return out;
}

TFatEntry FatEntryFor(const TBigEntry& e, int32_t index, const uint8_t* head, size_t got) {
  int32_t forced_size = 0;
  uint8_t forced_packed = 0;
  LookupRisk(e.Name, forced_size, forced_packed);
  uint32_t size = static_cast<uint32_t>(e.Size);
  uint8_t packed = 0;
  if (HasStreamMagic(head, got) && e.Size >= kSmallestPacked) {
    // The entry holds at least 4 bytes; a fifth missing past the file's end reads as zero.
    uint8_t full[kStreamHeader] = {};
    std::memcpy(full, head, std::min(got, kStreamHeader));
    size = static_cast<uint32_t>(UnpackedSize(full, kStreamHeader));
    packed = 1;
  }
  if (forced_size != kNotForcedSize) size = static_cast<uint32_t>(forced_size);
  if (forced_packed != kNotForcedPacked) packed = forced_packed;

  TFatEntry entry;
  entry.Key = NameKey(e.Name);
  entry.EntryIndex = index;
  entry.UnpackedSize = size;
  entry.Packed = packed;
  return entry;
}

// An entry without data is probed at offset 0, where "BIGF" stands: never compressed.
void TdorvBIG::FillFatEntry(int32_t index, TFatEntry& entry) {
  const TBigEntry& e = CheckedEntry(index);
  uint8_t head[kFatEntryProbe] = {};
  size_t got = 0;
  if (e.Offset >= 0) {
    Stream.Seek(e.Offset);
    got = Stream.Read(head, sizeof head);
  }
  entry = FatEntryFor(e, index, head, got);
}

}  // namespace dorv
