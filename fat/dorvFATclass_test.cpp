/*
 * Tests the name hashes and TdorvFAT against hand-built index bytes. FatBytes lays out a header
 * with Reserved 0x01020304, the given 16-byte name slots, the 0xFFFFFFFF marker, the record size
 * and count, the raw records and the trailer. FromBytes parses these through the in-memory
 * constructor, and ErrorOf turns any TDorvError into its message. File tests work in a
 * TScopedTempDir to check open, create and replace errors and what Save writes back. In the
 * one-record index `good`, offsets 8, 32 and 36 hold the archive count, record size and record
 * count, and the whole file is 64 bytes.
 */
#include "fat/dorvFATclass.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/test_util.h"

namespace dorv {
namespace {

std::string LE(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Meant only for names of at most 16 bytes.
std::string Slot(const std::string& name) { return name + std::string(16 - name.size(), '\0'); }

// An index with the given name slots and raw record bytes, laid out by hand.
std::string FatBytes(const std::vector<std::string>& slots, uint32_t entry_size,
                     uint32_t entry_count, const std::string& records) {
  // A non-zero Reserved lets the Save tests show it written back unchanged.
  std::string s = "BFAT" + LE(0x01020304) + LE(static_cast<uint32_t>(slots.size()));
  for (const std::string& slot : slots) s += slot;
  // The record size and count are written as given, not derived from `records`, so damaged layouts
  // can be built.
  return s + LE(0xFFFFFFFF) + LE(entry_size) + LE(entry_count) + records + LE(0xFFFFFFFF);
}

TdorvFAT FromBytes(const std::string& bytes, const std::string& name = "dorv.fat") {
  return TdorvFAT(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string ErrorOf(const std::string& bytes) {
  try {
    // The parsed index is dropped; only whether parsing fails, and with what message, matters.
    FromBytes(bytes);
  } catch (const TDorvError& e) {
    return e.what();
  }
  return "no error";
}

TEST(DorvFat, NameHashes) {
  const struct {
    std::string name;
    uint32_t h1;
    uint32_t h2;
  } kCases[] = {
      {"abc", 1415343048u, 40},
      {"ABC", 1414157160u, 200},
      {"", 4700322u, 226},
      {"data/model.o", 4212998681u, 25},            // multiplier wraps past 255
      {"player____model60_0.o", 3753448974u, 174},  // length mod 8 is 5
      {"\xFF\xFE", 823969439u, 63},                 // bytes taken unsigned
  };
  // The empty name shows the starting values: NameHash1 keeps 4700322 and NameHash2 gives 226 + 64
  // × 0 = 226.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.h1, NameHash1(c.name));
    EXPECT_EQ(c.h2, NameHash2(c.name));
    EXPECT_EQ((uint64_t{c.h2} << 32) | c.h1, NameKey(c.name));
  }
  // 0x28 = 40 is NameHash2("abc") and 0x545C6BC8 = 1415343048 is its NameHash1; stored
  // little-endian, these are the bytes C8 6B 5C 54 28 used below.
  EXPECT_EQ(0x28545C6BC8u, NameKey("abc"));
}

TEST(DorvFat, NewFatFileWritesTheEmptyIndexAndReadsBack) {
  TScopedTempDir tmp;
  NewFatFile(tmp / "dorv.fat");
  std::string bytes = ReadBytes(tmp / "dorv.fat");
  ASSERT_EQ(1612u, bytes.size());
  // The header is the magic BFAT, Reserved 0, then ArchiveCount 0x63 = 99.
  EXPECT_EQ(Hex("42 46 41 54 00 00 00 00 63 00 00 00"), bytes.substr(0, 12));
  EXPECT_EQ(std::string("zdata_00.big\0\0\0\0", 16), bytes.substr(12, 16));
  EXPECT_EQ(std::string("zdata_57.big\0\0\0\0", 16), bytes.substr(12 + 57 * 16, 16));
  EXPECT_EQ(std::string("zdata_98.big\0\0\0\0", 16), bytes.substr(12 + 98 * 16, 16));
  // Offset 1596 = 12 + 99 × 16 is the second header: marker, record size 0x14 = 20, count 0, then
  // the trailer.
  EXPECT_EQ(Hex("FF FF FF FF 14 00 00 00 00 00 00 00 FF FF FF FF"), bytes.substr(1596));

  TdorvFAT fat(tmp / "dorv.fat");
  EXPECT_EQ(99, fat.ArchiveCount);
  ASSERT_EQ(99u, fat.ArchiveNames.size());
  EXPECT_EQ("zdata_00.big", fat.ArchiveNames[0]);
  EXPECT_EQ("zdata_98.big", fat.ArchiveNames[98]);
  EXPECT_EQ(20, fat.EntrySize);
  EXPECT_EQ(0, fat.EntryCount);
  EXPECT_TRUE(fat.Entries.empty());
  // An index with no records answers -1 without probing.
  EXPECT_EQ(-1, fat.FindEntry("abc"));
  EXPECT_EQ(tmp / "dorv.fat", fat.FileName);
}

TEST(DorvFat, ReadsRecordsOfEverySize) {
  // Key abc, EntryIndex 5, UnpackedSize 100000, Archive 3, Packed 1, padding AA BB, Spare 7.
  std::string rec = Hex("C8 6B 5C 54 28 00 00 00  05 00 00 00  A0 86 01 00  03 01 AA BB  07 00 00 00");
  const struct {
    uint32_t size;
    TFatEntry want;
  } kCases[] = {
      {24, {0x28545C6BC8u, 5, 100000, 3, 1, {0xAA, 0xBB}, 7}},
      {20, {0x28545C6BC8u, 5, 100000, 3, 1, {0xAA, 0xBB}, 0}},
      {17, {0x28545C6BC8u, 5, 100000, 3, 0, {0, 0}, 0}},
      {6, {0x28545C6BC8u, 0, 0, 0, 0, {0, 0}, 0}},
      {1, {0xC8u, 0, 0, 0, 0, {0, 0}, 0}},
  };
  // Each case stores two records cut to the given size and reads the second, so a field survives
  // only if the cut keeps all its bytes. At 17 Archive stays but Packed is gone; at 6 the key's
  // six bytes happen to hold the whole key; at 1 only 0xC8 remains.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    std::string one = rec.substr(0, c.size);
    // Reading the second record checks that records are stepped by the stored size, not by 24.
    TdorvFAT fat = FromBytes(FatBytes({Slot("a.big")}, c.size, 2, one + one));
    ASSERT_EQ(2u, fat.Entries.size());
    EXPECT_EQ(2, fat.EntryCount);
    const TFatEntry& e = fat.Entries[1];
    EXPECT_EQ(c.want.Key, e.Key);
    EXPECT_EQ(c.want.EntryIndex, e.EntryIndex);
    EXPECT_EQ(c.want.UnpackedSize, e.UnpackedSize);
    EXPECT_EQ(c.want.Archive, e.Archive);
    EXPECT_EQ(c.want.Packed, e.Packed);
    EXPECT_EQ(c.want.Padding[0], e.Padding[0]);
    EXPECT_EQ(c.want.Padding[1], e.Padding[1]);
    EXPECT_EQ(c.want.Spare, e.Spare);
  }
}

TEST(DorvFat, NameSlotsAreTrimmedAndCutAtTheirFirstZero) {
  TdorvFAT fat = FromBytes(FatBytes({Slot("  zdata_01.big"), "zdata_0123456789",
                                     std::string("ab\0../x\0\0\0\0\0\0\0\0\0", 16),
                                     Slot("\t x.big \x01")},
                                    20, 0, ""));
  // Spaces, tabs and the 0x01 byte are trimmed; a slot with no zero keeps all 16 bytes; "ab\0../x"
  // ends at its first zero.
  EXPECT_EQ((std::vector<std::string>{"zdata_01.big", "zdata_0123456789", "ab", "x.big"}),
            fat.ArchiveNames);
}

TEST(DorvFat, RefusesDamagedFilesNamingThem) {
  std::string good = FatBytes({Slot("a.big")}, 20, 1, std::string(20, 'r'));
  // Replaces one little-endian field of `good`, keeping its length at 64.
  auto with = [&](size_t at, uint32_t v) {
    return good.substr(0, at) + LE(v) + good.substr(at + 4);
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } kCases[] = {
      {"11 bytes", good.substr(0, 11), "Stream read error"},
      {"empty", "", "Stream read error"},
      {"lower-case magic", "BFAt" + good.substr(4), "dorv.fat is not a DORV FAT file."},
      {"first byte", "CFAT" + good.substr(4), "dorv.fat is not a DORV FAT file."},
      {"12 bytes, wrong", "BIGF" + std::string(8, '\0'), "dorv.fat is not a DORV FAT file."},
      {"negative archive count", with(8, 0xFFFFFFFF),
       "dorv.fat is a damaged DORV FAT file: its -1 archive names do not fit in its 64 bytes."},
      {"archive count past the end", with(8, 4),
       "dorv.fat is a damaged DORV FAT file: its 4 archive names do not fit in its 64 bytes."},
      {"huge archive count", with(8, 0x7FFFFFFF),
       "dorv.fat is a damaged DORV FAT file: its 2147483647 archive names do not fit in its 64 "
       "bytes."},
      {"cut in the slots", good.substr(0, 20),
       "dorv.fat is a damaged DORV FAT file: its 1 archive names do not fit in its 20 bytes."},
      {"cut in the second header", good.substr(0, 39), "Stream read error"},
      {"record size 0", with(32, 0),
       "dorv.fat is a damaged DORV FAT file: its record size 0 is outside 1 to 24."},
      {"record size 25", with(32, 25),
       "dorv.fat is a damaged DORV FAT file: its record size 25 is outside 1 to 24."},
      {"negative record size", with(32, 0xFFFFFFF0),
       "dorv.fat is a damaged DORV FAT file: its record size -16 is outside 1 to 24."},
      {"negative record count", with(36, 0x80000000),
       "dorv.fat is a damaged DORV FAT file: its -2147483648 records of 20 bytes do not fit in "
       "its 64 bytes."},
      {"one record too many", with(36, 3),
       "dorv.fat is a damaged DORV FAT file: its 3 records of 20 bytes do not fit in its 64 "
       "bytes."},
      {"huge record count", with(36, 0x7FFFFFFF),
       "dorv.fat is a damaged DORV FAT file: its 2147483647 records of 20 bytes do not fit in "
       "its 64 bytes."},
      {"cut in the records", good.substr(0, 50),
       "dorv.fat is a damaged DORV FAT file: its 1 records of 20 bytes do not fit in its 50 "
       "bytes."},
  };
  // Worked sizes: cut at 20 bytes, one name needs 16 but only 8 follow the header; cut at 39, 11
  // bytes remain for the 12-byte second header; cut at 50, the 20-byte record has 10.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ErrorOf(c.bytes));
  }
  // The trailer and anything behind the records are not read.
  EXPECT_EQ("no error", ErrorOf(good.substr(0, 60)));
  // With a count of 2 and 16 extra bytes, 40 bytes follow position 40, so the second record is
  // read from the trailer and the extra bytes.
  EXPECT_EQ("no error", ErrorOf(with(36, 2) + std::string(16, 'j')));
}

TEST(DorvFat, EveryPrefixOfAGoodIndexFailsCleanly) {
  // This index is 12 + 2 × 16 + 12 + 3 × 24 + 4 = 132 bytes.
  std::string good = FatBytes({Slot("a.big"), Slot("b.big")}, 24, 3, std::string(72, 'r'));
  // Every prefix up to 127 bytes ends before the last record does; only the trailer may be
  // missing.
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE("no error", ErrorOf(good.substr(0, n)));
  }
}

TEST(DorvFat, OpenErrorsNameTheFile) {
  TScopedTempDir tmp;
  std::string missing = tmp / "dorv.fat";
  try {
    // The missing file fails on opening, and the message carries the path and the system's reason.
    TdorvFAT fat(missing);
    FAIL();
  } catch (const TDorvError& e) {
    EXPECT_EQ("Cannot open file " + missing + ": No such file or directory", std::string(e.what()));
  }
  // 24 bytes with the wrong magic fail on the magic, not on their length.
  WriteBytes(missing, "BFAX" + std::string(20, '\0'));
  try {
    TdorvFAT fat(missing);
    FAIL();
  } catch (const TDorvError& e) {
    EXPECT_EQ(missing + " is not a DORV FAT file.", std::string(e.what()));
  }
}

TEST(DorvFat, FindEntryGivesTheFirstOfEqualKeysAndFollowsClearAndAddEntry) {
  std::string abc = Hex("C8 6B 5C 54 28 00 00 00") + std::string(12, '\0');
  std::string other = Hex("01 02 03 04 05 00 00 00") + std::string(12, '\0');
  // There are no archive names, and the key of abc sits in records 1 and 2.
  TdorvFAT fat = FromBytes(FatBytes({}, 20, 3, other + abc + abc));
  // Of the two records keyed abc, the first, at position 1, is found.
  EXPECT_EQ(1, fat.FindEntry("abc"));
  EXPECT_EQ(-1, fat.FindEntry("ABC"));

  fat.Clear();
  EXPECT_EQ(0, fat.EntryCount);
  // After Clear there are no records, so -1 comes back without probing the emptied table.
  EXPECT_EQ(-1, fat.FindEntry("abc"));

  TFatEntry r;
  r.Key = NameKey("ABC");
  // The first AddEntry after Clear regrows the emptied key table to 64 slots.
  fat.AddEntry(0, r);
  r.Key = NameKey("abc");
  fat.AddEntry(1, r);
  fat.AddEntry(2, r);
  EXPECT_EQ(3, fat.EntryCount);
  EXPECT_EQ(0, fat.FindEntry("ABC"));
  // The duplicate at position 2 is never indexed, so abc still finds position 1.
  EXPECT_EQ(1, fat.FindEntry("abc"));
  EXPECT_EQ(-1, fat.FindEntry("abd"));
}

// A record holds what its stored size holds: Spare only in records of 24 bytes, and of a
// record of 1 byte only the low byte of its key.
TEST(DorvFat, AddEntrySetsTheArchiveAndClearsThePadding) {
  for (int size : {24, 20, 1}) {
    SCOPED_TRACE(size);
    TdorvFAT fat = FromBytes(FatBytes({}, size, 0, ""));
    TFatEntry r{NameKey("x"), 4, 99, 200, 1, {0xAA, 0xBB}, 9};
    fat.AddEntry(7, r);
    ASSERT_EQ(1u, fat.Entries.size());
    const TFatEntry& e = fat.Entries[0];
    // Archive sits at byte 16, so only records longer than 16 bytes keep it.
    EXPECT_EQ(size > 16 ? 7 : 0, e.Archive);
    EXPECT_EQ(0, e.Padding[0]);
    EXPECT_EQ(0, e.Padding[1]);
    EXPECT_EQ(size > 1 ? NameKey("x") : NameKey("x") & 0xFF, e.Key);
    EXPECT_EQ(size > 1 ? 4 : 0, e.EntryIndex);
    EXPECT_EQ(size > 1 ? 99u : 0u, e.UnpackedSize);
    EXPECT_EQ(size > 1 ? 1 : 0, e.Packed);
    EXPECT_EQ(size == 24 ? 9 : 0, e.Spare);
    // Below 8 bytes the stored key is cut short and no longer equals NameKey("x").
    EXPECT_EQ(size >= 8 ? 0 : -1, fat.FindEntry("x"));  // found by the key the record holds
  }
}

TEST(DorvFat, SaveWritesBackHeaderNamesAndRecords) {
  TScopedTempDir tmp;
  std::string path = tmp / "dorv.fat";
  std::string records = std::string(20, 'r') + std::string(20, 's');
  // The junk behind the trailer is never read and is gone after Save; making the file read-only
  // shows that Save replaces it anyway.
  WriteBytes(path, FatBytes({Slot("  zdata_01.big"), "zdata_0123456789"}, 20, 2, records) +
                       "junk behind");
  ASSERT_TRUE(MakeReadOnly(path));
  TdorvFAT fat(path);

  fat.Save();  // unchanged records come back as read, the name without its blanks
  std::string names = Slot("zdata_01.big") + "zdata_0123456789";
  EXPECT_EQ(ToHex(FatBytes({Slot("zdata_01.big"), "zdata_0123456789"}, 20, 2, records)),
            ToHex(ReadBytes(path)));

  fat.Clear();
  fat.Save();
  // After Clear the header and names stay, and the count written is 0.
  EXPECT_EQ(ToHex("BFAT" + LE(0x01020304) + LE(2) + names + LE(0xFFFFFFFF) + LE(20) + LE(0) +
                  LE(0xFFFFFFFF)),
            ToHex(ReadBytes(path)));

  TFatEntry r{NameKey("abc"), 5, 100000, 0, 1, {0, 0}, 7};
  // The 0 Archive in r is overridden by 3, which appears as the 03 at offset 16; Spare 7 is
  // dropped because the record size is 20.
  fat.AddEntry(3, r);
  fat.Save();
  EXPECT_EQ(ToHex(FatBytes({Slot("zdata_01.big"), "zdata_0123456789"}, 20, 1,
                           Hex("C8 6B 5C 54 28 00 00 00 05 00 00 00 A0 86 01 00 03 01 00 00"))),
            ToHex(ReadBytes(path)));
}

TEST(DorvFat, SaveKeepsARecordSizeOf24) {
  TScopedTempDir tmp;
  std::string path = tmp / "dorv.fat";
  std::string rec = Hex("C8 6B 5C 54 28 00 00 00 05 00 00 00 A0 86 01 00 03 01 00 00 07 00 00 00");
  WriteBytes(path, FatBytes({}, 24, 1, rec));
  // A 24-byte record comes back from reading and Save with its Spare intact.
  TdorvFAT(path).Save();
  EXPECT_EQ(ToHex(FatBytes({}, 24, 1, rec)), ToHex(ReadBytes(path)));
}

TEST(DorvFat, WritersReplaceAReadOnlyIndexAndNameAnUncreatableOne) {
  TScopedTempDir tmp;
  std::string path = tmp / "dorv.fat";
  WriteBytes(path, "old");
  ASSERT_TRUE(MakeReadOnly(path));
  // NewFatFile replaces a read-only file too.
  NewFatFile(path);
  EXPECT_EQ(1612u, ReadBytes(path).size());

  std::string bad = tmp / "no" / "dorv.fat";
  try {
    NewFatFile(bad);
    FAIL();
  } catch (const TDorvError& e) {
    EXPECT_EQ("Cannot create file " + bad + ": No such file or directory", std::string(e.what()));
  }
  TdorvFAT fat(path);
  // Pointing FileName into a folder that does not exist makes Save fail when it creates the file.
  fat.FileName = bad;
  try {
    fat.Save();
    FAIL();
  } catch (const TDorvError& e) {
    EXPECT_EQ("Cannot create file " + bad + ": No such file or directory", std::string(e.what()));
  }
  // Nothing but the index is left in the folder.
  ASSERT_EQ(1u, ListDirectory(tmp.Path()).size());
}

}  // namespace
}  // namespace dorv
