/*
 * Builds byte-exact test fixtures: BIG archives, BFAT index files, header files and whole folders
 * of them. Offsets fixes the shared layout, a 16-byte header plus directory with data regions
 * starting at multiples of 256, so BigArchive and HeaderFile agree on where each entry lies.
 * FatFor turns archive lists into index records keyed by FixtureKey, and WriteFileSystem writes
 * the archives and their index together.
 */
#include "tests/fixtures.h"

#include <cstdio>

#include "common/test_util.h"

namespace dorv {
namespace {

void BE(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}
void LE(std::string& s, uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) s.push_back(static_cast<char>(v >> shift));
}
uint32_t Up256(uint32_t v) { return (v + 255) / 256 * 256; }

// Returns each entry's data offset and sets *end to the header-plus-directory size; each directory
// entry takes 9 bytes plus its name. Example: one entry "a" with 300 bytes gives h = 26, data at
// 256, and the next would start at 768.
std::vector<uint32_t> Offsets(const std::vector<TFixtureEntry>& entries, uint32_t* end) {
  uint32_t h = 16;
  for (const auto& e : entries) h += 9 + static_cast<uint32_t>(e.Name.size());
  uint32_t at = Up256(h);
  std::vector<uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(at);
    // Empty data rounds to 0, so the next entry shares its offset.
    at += Up256(static_cast<uint32_t>(e.Data.size()));
  }
  *end = h;
  return offsets;
}

std::string Name16(const std::string& name) {
  std::string slot = name.substr(0, 16);
  slot.resize(16, '\0');
  return slot;
}

}  // namespace

std::string BigArchive(const std::vector<TFixtureEntry>& entries) {
  uint32_t h;
  std::vector<uint32_t> offsets = Offsets(entries, &h);
  std::string dir;
  for (size_t i = 0; i < entries.size(); ++i) {
    BE(dir, offsets[i]);
    BE(dir, static_cast<uint32_t>(entries[i].Data.size()));
    dir += entries[i].Name;
    dir.push_back('\0');
  }
  // Pads from the directory's end to the first 256 boundary, where Offsets placed entry 0.
  std::string body(Up256(h) - h, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    body += entries[i].Data;
    // The last entry gets no trailing padding, so the file ends exactly at its data.
    if (i + 1 < entries.size()) {
      body.append(Up256(static_cast<uint32_t>(entries[i].Data.size())) - entries[i].Data.size(),
                  '\0');
    }
  }
  std::string out = "BIGF";
  // The total size is little-endian, while the count and header size below are big-endian.
  LE(out, static_cast<uint32_t>(16 + dir.size() + body.size()));
  BE(out, static_cast<uint32_t>(entries.size()));
  BE(out, h);
  return out + dir + body;
}

uint64_t FixtureKey(const std::string& name) {
  uint32_t h1 = 4700322;
  for (unsigned char c : name) h1 = (h1 + c) * 33u;
  // For an empty name, both loops are skipped and the key is (226 << 32) | 4700322.
  uint32_t h2 = 226 + 64 * (name.size() % 8);
  uint32_t m = 97;
  for (size_t i = 1; i <= name.size(); ++i) {
    h2 += static_cast<unsigned char>(name[name.size() - i]) * m;
    // m changes only from i = 2 on, so the last two characters are both weighted by 97.
    if (i >= 2) m = (m + 32) % 256;
  }
  return (uint64_t{h2 % 256} << 32) | h1;
}

std::string FatIndex(const std::vector<std::string>& archive_names,
                     const std::vector<TFixtureRecord>& records) {
  std::string out = "BFAT";
  LE(out, 0);
  LE(out, static_cast<uint32_t>(archive_names.size()));
  for (const auto& n : archive_names) out += Name16(n);
  LE(out, 0xFFFFFFFFu);
  LE(out, 20);
  LE(out, static_cast<uint32_t>(records.size()));
  // Each record is 20 bytes: the key's low and high halves, the entry index, the unpacked size,
  // the archive and packed bytes, and two zero bytes.
  for (const auto& r : records) {
    uint64_t key = FixtureKey(r.Name);
    LE(out, static_cast<uint32_t>(key));
    LE(out, static_cast<uint32_t>(key >> 32));
    LE(out, static_cast<uint32_t>(r.EntryIndex));
    LE(out, r.UnpackedSize);
    out.push_back(static_cast<char>(r.Archive));
    out.push_back(static_cast<char>(r.Packed));
    out.append(2, '\0');
  }
  LE(out, 0xFFFFFFFFu);
  return out;
}

std::string HeaderFile(const std::vector<TFixtureEntry>& entries) {
  uint32_t h;
  std::vector<uint32_t> offsets = Offsets(entries, &h);
  uint32_t len = 16 + 8 * static_cast<uint32_t>(entries.size());
  std::string out = "BINF";
  LE(out, len);
  BE(out, static_cast<uint32_t>(entries.size()));
  BE(out, len);
  for (size_t i = 0; i < entries.size(); ++i) {
    BE(out, offsets[i]);
    BE(out, static_cast<uint32_t>(entries[i].Data.size()));
  }
  return out;
}

std::string FatFor(const std::vector<TFixtureArchive>& archives, int slots) {
  std::vector<std::string> names;
  char buf[32];
  for (int i = 0; i < slots; ++i) {
    std::snprintf(buf, sizeof buf, "zdata_%.2d.big", i);
    names.push_back(buf);
  }
  std::vector<TFixtureRecord> records;
  // The record's archive number is the position in archives, so skipped archives still use up
  // their numbers.
  for (size_t a = 0; a < archives.size(); ++a) {
    if (!archives[a].Present) continue;
    for (size_t k = 0; k < archives[a].Entries.size(); ++k) {
      const auto& e = archives[a].Entries[k];
      records.push_back({e.Name, static_cast<int32_t>(k), static_cast<uint32_t>(e.Data.size()),
                         static_cast<uint8_t>(a), 0});
    }
  }
  return FatIndex(names, records);
}

void WriteFileSystem(const std::string& dir, const std::vector<TFixtureArchive>& archives,
                     int slots) {
  char buf[32];
  for (size_t a = 0; a < archives.size(); ++a) {
    if (!archives[a].Present) continue;
    std::snprintf(buf, sizeof buf, "zdata_%.2d.big", static_cast<int>(a));
    WriteBytes(dir / buf, BigArchive(archives[a].Entries));
  }
  WriteBytes(dir / "dorv.fat", FatFor(archives, slots));
}

}  // namespace dorv
