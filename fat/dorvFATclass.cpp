/*
 * Reads, checks, indexes and writes the dorv.fat index. The file constructor loads every byte.
 * Parse then checks each count against the bytes left before copying the archive names and raw
 * records into a TFatEntryAr. IndexKeys builds an open-addressed table from each key to its first
 * record, which FindEntry probes and AddEntry extends through IndexKey. Records keep their stored
 * width, so EncodeRecord and DecodeRecord pass through a zero-filled 24-byte image, and Save
 * writes the stored record bytes back unchanged behind a header rebuilt from the fields.
 */
#include "fat/dorvFATclass.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/dorvint.h"
#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {
namespace {

constexpr size_t kHeaderSize = 12;     // Magic, Reserved, ArchiveCount
constexpr size_t kSlotSize = 16;       // one archive name, zero-padded
constexpr size_t kSecondHeader = 12;   // Marker, EntrySize, EntryCount
constexpr size_t kTrailerSize = 4;     // Marker again
constexpr size_t kRecordImage = 24;    // Key, EntryIndex, UnpackedSize, Archive, Packed,
                                       // padding, Spare: the largest stored record
constexpr int32_t kNewArchiveCount = 99;
constexpr int32_t kNewEntrySize = 20;  // Key, EntryIndex, UnpackedSize, Archive, Packed, padding
constexpr uint32_t kNewMarker = 0xFFFFFFFFu;
constexpr int64_t kLargestIndex = INT32_MAX;  // no index is read beyond 2 GiB - 1 bytes

// Writes all 24 bytes of the image, the 64-bit Key as two little-endian halves with the low half
// first; callers keep only as many bytes as the record size.
void EncodeRecord(const TFatEntry& e, uint8_t* p) {
  PutLE32(p, static_cast<uint32_t>(e.Key));
  PutLE32(p + 4, static_cast<uint32_t>(e.Key >> 32));
  PutLE32(p + 8, static_cast<uint32_t>(e.EntryIndex));
  PutLE32(p + 12, e.UnpackedSize);
  p[16] = e.Archive;
  p[17] = e.Packed;
  p[18] = e.Padding[0];
  p[19] = e.Padding[1];
  PutLE32(p + 20, static_cast<uint32_t>(e.Spare));
}

// Always reads a full 24-byte image; callers zero the bytes past the stored record size, so those
// fields decode as zero.
TFatEntry DecodeRecord(const uint8_t* p) {
  TFatEntry e;
  e.Key = uint64_t{GetLE32(p)} | (uint64_t{GetLE32(p + 4)} << 32);
  e.EntryIndex = static_cast<int32_t>(GetLE32(p + 8));
  e.UnpackedSize = GetLE32(p + 12);
  e.Archive = p[16];
  e.Packed = p[17];
  e.Padding[0] = p[18];
  e.Padding[1] = p[19];
  e.Spare = static_cast<int32_t>(GetLE32(p + 20));
  return e;
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// A slot holds the name's bytes up to 16, then zeros.
void AppendSlot(std::vector<uint8_t>& out, std::string_view name) {
  // Zero-initialised, so a name shorter than 16 bytes is padded with zeros; a longer one is cut at
  // 16 with no terminating zero.
  uint8_t slot[kSlotSize] = {};
  std::memcpy(slot, name.data(), std::min(name.size(), kSlotSize));
  out.insert(out.end(), slot, slot + kSlotSize);
}

// A slot number for `key`: the splitmix64 finaliser of the key and the seed.
size_t SlotOf(uint64_t key, uint64_t seed) {
  uint64_t z = key + seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // Callers mask this with a power-of-two table size, so only its low bits pick the slot.
  return static_cast<size_t>(z ^ (z >> 31));
}

// An index whose names and records do not fit in the memory this process can have.
TDorvError TooLarge(const std::string& file_name, int64_t size) {
  return TDorvError("Cannot read " + file_name + ": its " + std::to_string(size) +
                    " bytes need more memory than this program can have");
}

TDorvError Damaged(const std::string& file_name, const std::string& why) {
  std::string msg = file_name;
  msg += " is a damaged DORV FAT file: ";
  msg += why;
  msg += '.';
  return TDorvError(msg);
}

}  // namespace

void TFatEntryAr::SetRecordSize(size_t size) {
  // Forced into 1 to 24 so the division in size() and the copies into a 24-byte image stay in
  // range; Parse has already refused such sizes when they come from a file.
  stride_ = std::clamp<size_t>(size, 1, kRecordImage);
  bytes_.clear();
}

void TFatEntryAr::Assign(const uint8_t* bytes, size_t count) {
  // Copies count × stride bytes; the caller has checked that they lie within the buffer.
  bytes_.assign(bytes, bytes + count * stride_);
}

void TFatEntryAr::push_back(const TFatEntry& entry) {
  uint8_t image[kRecordImage];
  EncodeRecord(entry, image);
  // Keeps only the first stride bytes, so fields past the record size are lost: with a stride of
  // 20, Spare is dropped.
  bytes_.insert(bytes_.end(), image, image + stride_);
}

TFatEntry TFatEntryAr::operator[](size_t i) const {
  uint8_t image[kRecordImage] = {};
  // The image starts zeroed, so a short record decodes with every field past its stored bytes as
  // zero.
  std::memcpy(image, bytes_.data() + i * stride_, stride_);
  return DecodeRecord(image);
}

uint64_t TFatEntryAr::KeyAt(size_t i) const {
  uint8_t image[8] = {};
  // With a stride below 8 only the key's low stride bytes exist and the rest read as zero, so a
  // 1-byte record has a key of 0 to 255.
  std::memcpy(image, bytes_.data() + i * stride_, std::min<size_t>(stride_, 8));
  return uint64_t{GetLE32(image)} | uint64_t{GetLE32(image + 4)} << 32;
}

uint32_t NameHash1(std::string_view name) {
  uint32_t h = 4700322;
  // Each byte is added unsigned, then the sum is multiplied by 33, wrapping modulo 2^32; the empty
  // name keeps the starting value.
  for (char c : name) h = (h + static_cast<unsigned char>(c)) * 33u;
  return h;
}

uint32_t NameHash2(std::string_view name) {
  // The start depends only on the length modulo 8: the empty name gives 226 + 64 × 0 = 226. Bytes
  // are then weighted from the last one backwards.
  uint32_t h = 226 + 64 * static_cast<uint32_t>(name.size() % 8);
  uint32_t m = 97;
  for (size_t i = 1; i <= name.size(); ++i) {
    h += static_cast<unsigned char>(name[name.size() - i]) * m;
    // The multiplier is 97 for the last two bytes, then rises by 32 modulo 256 for each earlier
    // byte: 97, 97, 129, 161, …
    if (i >= 2) m = (m + 32) % 256;
  }
  // Only the low 8 bits are kept, so the key's high half is 0 to 255.
  return h % 256;
}

uint64_t NameKey(std::string_view name) {
  return (uint64_t{NameHash2(name)} << 32) | NameHash1(name);
}

TdorvFAT::TdorvFAT(const std::string& file_name) : FileName(file_name) {
  TFile in(file_name, TOpenMode::kRead);
  int64_t size = in.Size();
  // Refused before any allocation. Bounding the file also bounds every record count and position,
  // which are kept as int32_t.
  if (size > kLargestIndex) {
    throw Damaged(file_name, "it is " + std::to_string(size) + " bytes long");
  }
  try {
    {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      in.ReadBuffer(bytes.data(), bytes.size());
      Parse(bytes.data(), bytes.size());
    }
    // The file's bytes are gone before the table grows: the records alone are kept.
    IndexKeys();
  } catch (const std::bad_alloc&) {
    // An allocation failure for the file's bytes, the records or the key table is reported as the
    // file being too large.
    throw TooLarge(file_name, size);
  }
}

TdorvFAT::TdorvFAT(const std::string& file_name, const uint8_t* bytes, size_t size)
    : FileName(file_name) {
  Parse(bytes, size);
  IndexKeys();
}

// Every count is checked against the bytes really there before it sizes anything.
void TdorvFAT::Parse(const uint8_t* bytes, size_t size) {
  // Fewer than 12 bytes cannot hold the header, so ReadError is thrown before the magic is
  // compared.
  if (size < kHeaderSize) throw ReadError();
  std::memcpy(Magic, bytes, 4);
  if (std::memcmp(Magic, "BFAT", 4) != 0) {
    throw TDorvError(FileName + " is not a DORV FAT file.");
  }
  Reserved = GetLE32(bytes + 4);
  ArchiveCount = static_cast<int32_t>(GetLE32(bytes + 8));
  size_t pos = kHeaderSize;

  // The product is taken in 64 bits, so a count up to INT32_MAX cannot overflow, and size - pos
  // cannot wrap because size is at least 12 here. For example, 4 names need 64 bytes, but a
  // 64-byte file has only 52 left.
  if (ArchiveCount < 0 || static_cast<uint64_t>(ArchiveCount) * kSlotSize > size - pos) {
    throw Damaged(FileName, "its " + std::to_string(ArchiveCount) +
                                " archive names do not fit in its " + std::to_string(size) +
                                " bytes");
  }
  ArchiveNames.reserve(static_cast<size_t>(ArchiveCount));
  for (int32_t i = 0; i < ArchiveCount; ++i, pos += kSlotSize) {
    auto slot = std::string_view(reinterpret_cast<const char*>(bytes + pos), kSlotSize);
    // Each name ends at its first zero byte, or after 16 bytes when it has none, and is then
    // trimmed.
    ArchiveNames.push_back(TrimBytes(slot.substr(0, slot.find('\0'))));
  }

  // Only the second header is read before the records; the trailing Marker is never read or
  // checked.
  if (size - pos < kSecondHeader) throw ReadError();
  Marker = GetLE32(bytes + pos);
  EntrySize = static_cast<int32_t>(GetLE32(bytes + pos + 4));
  EntryCount = static_cast<int32_t>(GetLE32(bytes + pos + 8));
  pos += kSecondHeader;

  if (EntrySize < 1 || EntrySize > static_cast<int32_t>(kRecordImage)) {
    throw Damaged(FileName, "its record size " + std::to_string(EntrySize) +
                                " is outside 1 to 24");
  }
  auto record = static_cast<size_t>(EntrySize);
  // This is the same 64-bit check as for the names, so a negative or huge count is refused before
  // anything is sized by it.
  if (EntryCount < 0 || static_cast<uint64_t>(EntryCount) * record > size - pos) {
    throw Damaged(FileName, "its " + std::to_string(EntryCount) + " records of " +
                                std::to_string(EntrySize) + " bytes do not fit in its " +
                                std::to_string(size) + " bytes");
  }
  // The records keep the file's record size, so Save writes them back in the same width.
  Entries.SetRecordSize(record);
  Entries.Assign(bytes + pos, static_cast<size_t>(EntryCount));
}

void TdorvFAT::IndexKeys() {
  // Sized once for the most distinct keys the records can hold: a record of fewer than 8
  // bytes holds only that many bytes of its key.
  size_t bound = Entries.size();
  const size_t stride = Entries.RecordSize();
  // A record of fewer than 8 bytes bounds the distinct keys: 1-byte records give at most 256, so
  // 100000 of them need 256 + 85 + 1 = 342 slots, rounded up to 512, rather than 262144.
  if (stride < 8 && stride * 8 < 8 * sizeof(size_t) - 1) bound = std::min(bound, size_t{1} << (8 * stride));
  // Sizes start at 64 and only double, so they stay powers of two, which the masks in Insert and
  // FindEntry rely on. For example, 100 records need 100 + 33 + 1 = 134 slots, which gives 256.
  size_t size = 64;
  while (size < bound + bound / 3 + 1) size *= 2;  // at most three quarters full
  key_table_.assign(size, 0);
  keys_ = 0;
  // Draws the seed before the first Insert, which hashes with it.
  if (key_seed_ == 0) IndexKey(-1);  // sets the seed
  for (size_t i = 0; i < Entries.size(); ++i) {
    // Records are inserted in file order, so among records with equal keys the earliest is the one
    // kept.
    Insert(static_cast<int32_t>(i), Entries.KeyAt(i));
  }
}

void TdorvFAT::IndexKey(int32_t pos) {
  if (key_seed_ == 0) {
    // Any value that differs from run to run serves; it only spreads the keys.
    key_seed_ = static_cast<uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<uintptr_t>(this) ^ 0x9E3779B97F4A7C15ull;
  }
  if (pos < 0) return;
  // Grows when one more key would leave the table over three quarters full. With 48 keys in 64
  // slots, 49 + 16 = 65 > 64, so the size doubles until it is at least 98, giving 128. An empty
  // table after Clear grows to 64 here.
  if (key_table_.size() < keys_ + 1 + (keys_ + 1) / 3) {
    // Grows to keep it at most three quarters full; each key keeps its position (its first
    // record).
    const std::vector<int32_t> old = std::move(key_table_);
    size_t size = old.empty() ? 64 : old.size();
    while (size < 2 * (keys_ + 1)) size *= 2;  // half full after growing
    key_table_.assign(size, 0);
    keys_ = 0;
    // Rehashes from the old slots, each naming the first record of its key, so the earliest record
    // stays the one found.
    for (int32_t held : old) {
      if (held != 0) Insert(held - 1, Entries.KeyAt(static_cast<size_t>(held - 1)));
    }
  }
  Insert(pos, Entries.KeyAt(static_cast<size_t>(pos)));
}

void TdorvFAT::Insert(int32_t pos, uint64_t key) {
  const size_t mask = key_table_.size() - 1;
  size_t at = SlotOf(key, key_seed_) & mask;
  // Linear probing ends at an empty slot, and the growth rule always leaves one. A slot already
  // holding this key keeps the earlier record and leaves the count unchanged.
  for (; key_table_[at] != 0; at = (at + 1) & mask) {
    if (Entries.KeyAt(static_cast<size_t>(key_table_[at] - 1)) == key) return;
  }
  // Stores pos + 1 so that 0 can mark an empty slot.
  key_table_[at] = pos + 1;
  ++keys_;
}

int32_t TdorvFAT::FindEntry(std::string_view name) const {
  // Besides saving work, this covers an emptied table after Clear, which has no slot to probe.
  if (Entries.empty()) return -1;
  const uint64_t key = NameKey(name);
  const size_t mask = key_table_.size() - 1;
  // Compares whole keys as the records hold them, so names sharing a key find the same record.
  for (size_t at = SlotOf(key, key_seed_) & mask; key_table_[at] != 0; at = (at + 1) & mask) {
    const int32_t pos = key_table_[at] - 1;
    if (Entries.KeyAt(static_cast<size_t>(pos)) == key) return pos;
  }
  return -1;
}

void TdorvFAT::Clear() {
  Entries.clear();
  key_table_.clear();
  keys_ = 0;
  // The key seed and the header fields stay, so entries added later are indexed with the same
  // seed.
  EntryCount = 0;
}

void TdorvFAT::AddEntry(uint8_t archive, const TFatEntry& entry) {
  TFatEntry e = entry;
  e.Archive = archive;
  // Padding is zeroed whatever the caller passed, so saved records carry zero padding.
  e.Padding[0] = e.Padding[1] = 0;
  Entries.push_back(e);
  EntryCount = static_cast<int32_t>(Entries.size());
  IndexKey(EntryCount - 1);
}

void TdorvFAT::Save() const {
  // The records are written from where they are kept, not through a copy of the whole file.
  std::vector<uint8_t> head;
  head.reserve(kHeaderSize + kSlotSize * ArchiveNames.size() + kSecondHeader);
  head.insert(head.end(), Magic, Magic + 4);
  AppendLE32(head, Reserved);
  AppendLE32(head, static_cast<uint32_t>(ArchiveCount));
  for (int32_t i = 0; i < ArchiveCount; ++i) {
    // If there are fewer names than ArchiveCount, the missing ones are written as all-zero slots,
    // so the slots written match the count written.
    AppendSlot(head, static_cast<size_t>(i) < ArchiveNames.size() ? ArchiveNames[i] : "");
  }
  AppendLE32(head, Marker);
  AppendLE32(head, static_cast<uint32_t>(EntrySize));
  // The count written is the number of records held, not the EntryCount field.
  AppendLE32(head, static_cast<uint32_t>(Entries.size()));
  std::vector<uint8_t> tail;
  // The Marker is repeated as the trailer, which Parse never reads.
  AppendLE32(tail, Marker);
  TReplacingFile out(FileName);
  out.File().WriteBuffer(head.data(), head.size());
  out.File().WriteBuffer(Entries.Bytes().data(), Entries.Bytes().size());
  out.File().WriteBuffer(tail.data(), tail.size());
  // Commit comes only after the header, the records and the trailer have all been written through
  // the temporary file the header describes.
  out.Commit();
}

std::vector<uint8_t> NewFatBytes() {
  std::vector<uint8_t> out;
  // The fresh index takes 12 + 99 × 16 + 12 + 4 = 1612 bytes.
  out.reserve(kHeaderSize + kSlotSize * kNewArchiveCount + kSecondHeader + kTrailerSize);
  out.insert(out.end(), {'B', 'F', 'A', 'T'});
  AppendLE32(out, 0);
  AppendLE32(out, kNewArchiveCount);
  for (int i = 0; i < kNewArchiveCount; ++i) AppendSlot(out, ArchiveFileName(i));
  AppendLE32(out, kNewMarker);
  AppendLE32(out, kNewEntrySize);
  // There are no records, so the repeated Marker follows the record count directly.
  AppendLE32(out, 0);
  AppendLE32(out, kNewMarker);
  return out;
}

void NewFatFile(const std::string& file_name) {
  const std::vector<uint8_t> out = NewFatBytes();
  WriteWholeFile(file_name, out.data(), out.size());
}

}  // namespace dorv
