// Test fixtures written byte by byte, independent of the program's own writers: BIG archives
// in the layout a rebuild gives, index files, and whole file-system folders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dorv {

struct TFixtureEntry {
  std::string Name;
  std::string Data;
};

// A BIG archive: header, directory, data from the header size rounded up to 256, each region
// at a multiple of 256, no padding after the last.
std::string BigArchive(const std::vector<TFixtureEntry>& entries);

struct TFixtureRecord {
  std::string Name;  // hashed into the key
  int32_t EntryIndex = 0;
  uint32_t UnpackedSize = 0;
  uint8_t Archive = 0;
  uint8_t Packed = 0;
};
// An index file with the given archive names and 20-byte records.
std::string FatIndex(const std::vector<std::string>& archive_names,
                     const std::vector<TFixtureRecord>& records);
uint64_t FixtureKey(const std::string& name);

// A header file for an archive of these entries (as BigArchive lays them out).
std::string HeaderFile(const std::vector<TFixtureEntry>& entries);

// Writes a file-system folder `dir`: zdata_NN.big for every non-empty archive (archive i of
// `archives` is number i; an archive given as nullopt-like empty marker is skipped), and a
// dorv.fat naming `slots` archives whose records match the archives, uncompressed sizes.
struct TFixtureArchive {
  bool Present = true;
  std::vector<TFixtureEntry> Entries;
};
void WriteFileSystem(const std::string& dir, const std::vector<TFixtureArchive>& archives,
                     int slots = 99);
// The dorv.fat a rebuild gives for these archives (present ones only).
std::string FatFor(const std::vector<TFixtureArchive>& archives, int slots = 99);

}  // namespace dorv
