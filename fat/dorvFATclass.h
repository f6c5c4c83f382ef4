// The index file dorv.fat: a header, the table of archive names, then one fixed-size record
// per file, little-endian throughout. A record is found by the 64-bit key of a name, never by
// the name itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/indexed.h"

namespace dorv {

uint32_t NameHash1(std::string_view name);  // the key's low half
uint32_t NameHash2(std::string_view name);  // the key's high half, 0 to 255
uint64_t NameKey(std::string_view name);    // NameHash2 * 2^32 + NameHash1

// One index record. The first EntrySize bytes of its stored form (at most 24) are the record
// in the file: Key (8), EntryIndex (4), UnpackedSize (4), Archive (1), Packed (1), padding (2),
// Spare (4).
struct TFatEntry {
  uint64_t Key = 0;
  int32_t EntryIndex = 0;
  uint32_t UnpackedSize = 0;
  uint8_t Archive = 0;
  uint8_t Packed = 0;
  uint8_t Padding[2] = {0, 0};
  int32_t Spare = 0;
};
// The records of an index, kept as their stored bytes (a fixed record size of 1 to 24 bytes) and
// read when used, so that an index of tiny records takes no more memory than its file: a record
// is the TFatEntry its stored bytes give with every byte past them zero, as the game reads it.
class TFatEntryAr {
 public:
  using const_iterator = TIndexIterator<TFatEntryAr, TFatEntry>;

  // The stored size of a record; changing it drops the records.
  void SetRecordSize(size_t size);
  size_t RecordSize() const { return stride_; }
  // Takes `count` records stored at `bytes`.
  void Assign(const uint8_t* bytes, size_t count);
  // Appends the stored form of `entry` (its first RecordSize() bytes).
  void push_back(const TFatEntry& entry);
  void reserve(size_t count) { bytes_.reserve(count * stride_); }
  void clear() { bytes_.clear(); }
  size_t size() const { return bytes_.size() / stride_; }
  bool empty() const { return bytes_.empty(); }
  TFatEntry operator[](size_t i) const;
  TFatEntry back() const { return (*this)[size() - 1]; }
  uint64_t KeyAt(size_t i) const;  // the Key of record i, without the rest
  // The stored bytes of every record, in order.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, size()); }

 private:
  size_t stride_ = 20;
  std::vector<uint8_t> bytes_;
};

class TdorvFAT {
 public:
  // Reads and checks the whole index. Throws TDorvError: "Cannot open file <name>",
  // "<name> is not a DORV FAT file.", "Stream read error", or a message naming the file when
  // its counts or record size cannot be right.
  explicit TdorvFAT(const std::string& file_name);
  // The same from bytes already in memory; `file_name` is what Save writes to and what
  // messages name.
  TdorvFAT(const std::string& file_name, const uint8_t* bytes, size_t size);

  // Position in Entries of the first record whose Key is NameKey(name); -1 if none.
  int32_t FindEntry(std::string_view name) const;
  // Removes every record; the header fields and names stay.
  void Clear();
  // Appends a copy of `entry` with Archive := `archive` and its padding cleared.
  void AddEntry(uint8_t archive, const TFatEntry& entry);
  // Writes the whole index to FileName through a temporary file beside it (a read-only
  // index is replaced). Throws "Cannot create file <name>" or "Stream write error".
  void Save() const;

  TFatEntryAr Entries;
  char Magic[4] = {'B', 'F', 'A', 'T'};
  uint32_t Reserved = 0;
  int32_t ArchiveCount = 0;
  uint32_t Marker = 0;
  int32_t EntrySize = 0;
  int32_t EntryCount = 0;
  std::string FileName;
  std::vector<std::string> ArchiveNames;  // slot 0 first, trimmed as read

 private:
  void Parse(const uint8_t* bytes, size_t size);
  // Builds the key table over Entries (after Parse).
  void IndexKeys();
  // Remembers position `pos` of Entries under its key unless an earlier one has that key.
  void IndexKey(int32_t pos);
  // Open addressing over Entries: each slot holds a position + 1 (0: empty), for the first
  // record of each distinct key; at most three quarters full. Slots are picked by a mix of the key with a
  // per-run seed, so no index can make the keys collide on purpose. 8 to 16 bytes per distinct
  // key (records of fewer than 8 bytes have few distinct keys).
  std::vector<int32_t> key_table_;
  size_t keys_ = 0;  // distinct keys in the table
  uint64_t key_seed_ = 0;
  void Insert(int32_t pos, uint64_t key);
};

// The bytes of a fresh, empty index: 99 archive names zdata_00.big .. zdata_98.big, no
// records, 1612 bytes.
std::vector<uint8_t> NewFatBytes();
// Writes a fresh, empty index at `file_name`, through a temporary file beside it. Throws
// "Cannot create file <name>".
void NewFatFile(const std::string& file_name);

}  // namespace dorv
