/*
 * Tests the BIG archive reader, builder and index code against archives laid out byte by byte in
 * temporary folders. BigBytes and OneEntryArchive make the archive bytes; each test writes them,
 * opens a TdorvBIG and calls ReadDirectory before any other call, then checks export, unpacking,
 * rebuilding, in-place replacement, header files, index records and packing again on Release.
 * Failures are compared as TDorvError message text through ErrorOf, and console output is caught
 * by TConsoleCapture.
 */
#include "big/dorvBIGclass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "common/test_util.h"
#include "compr/dorvCompr.h"

namespace dorv {
namespace {

// The reason both targets give for a file or folder that is not there.
const std::string kNoSuchFile = ": No such file or directory";

// Big-endian word, as the directory stores offsets and sizes: byte i takes the bits shifted right
// by 24 - 8i, so 0x100 gives 00 00 01 00.
std::string BE(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// Little-endian word, the order of the archive-size word: 0x1A gives 1A 00 00 00.
std::string LE(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Offset and Size are unsigned so a test can write 0x80000000, which the reader takes as the int32
// -2147483648.
struct TRec {
  std::string Name;
  uint32_t Offset;
  uint32_t Size;
  std::string Data;  // placed at Offset (may be shorter or longer than Size)
};

// An archive laid out by hand: header, directory, then each record's Data at its Offset; the
// file is `length` bytes long (0: up to the end of the last data placed).
std::string BigBytes(const std::vector<TRec>& recs, size_t length = 0) {
  // Each record is 4 + 4 bytes of words, the name and a zero byte: 9 bytes more than its name.
  std::string dir;
  for (const TRec& r : recs) dir += BE(r.Offset) + BE(r.Size) + r.Name + '\0';
  // The header-size word is 16 plus the directory: records "ab" and "cd" give 16 + 11 + 11 = 38.
  // The archive-size word is `length` as given, 0 when not given.
  std::string s = "BIGF" + LE(static_cast<uint32_t>(length)) +
                  BE(static_cast<uint32_t>(recs.size())) + BE(16 + static_cast<uint32_t>(dir.size())) +
                  dir;
  // Data grow the string with zeros up to their Offset; a record with empty Data places nothing,
  // so its Offset may lie past the file's end.
  for (const TRec& r : recs) {
    if (r.Data.empty()) continue;
    if (s.size() < r.Offset + r.Data.size()) s.resize(r.Offset + r.Data.size(), '\0');
    s.replace(r.Offset, r.Data.size(), r.Data);
  }
  // A given length pads with zeros or cuts, so it can also drop data placed beyond it.
  if (length) s.resize(length, '\0');
  return s;
}

// The archive of one 10-byte entry named a.
std::string OneEntryArchive() {
  // Header and directory take 26 bytes (the test below reads HeaderSize 26), and 230 zeros put the
  // data at 256: a 266-byte file.
  return Hex("42 49 47 46 0A 01 00 00 00 00 00 01 00 00 00 1A 00 00 01 00 00 00 00 0A 61 00") +
         std::string(230, '\0') + "0123456789";
}

// Byte i is seed + 7i, so different seeds give different contents and a shifted copy shows: 'A'
// gives "AHO" for n = 3.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// A call that should fail but returns gives "no error", which fails the comparison; exceptions of
// other types are not caught here.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TDorvError& e) {
    return e.what();
  }
  return "no error";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const TDirEntry& e : ListDirectory(dir)) names.push_back(e.Name);
  return names;
}

// Console lines printed while it lives.
class TConsoleCapture {
 public:
  // Every console line goes to Lines while the object lives; the destructor clears the sink so no
  // later line reaches a destroyed vector.
  TConsoleCapture() {
    SetConsoleSink([this](std::string_view line) { Lines.emplace_back(line); });
  }
  ~TConsoleCapture() { SetConsoleSink(nullptr); }
  std::vector<std::string> Lines;
};

// The archive is made read-only first: ReadDirectory, not read-only here, clears the attribute
// before opening for writing. Release of an unpacked archive returns "" and leaves its bytes as
// they were.
TEST(DorvBig, ReadsTheOneEntryArchive) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  WriteBytes(path, OneEntryArchive());
  ASSERT_TRUE(MakeReadOnly(path));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  EXPECT_EQ(std::string("BIGF"), std::string(big.Magic, 4));
  EXPECT_EQ(266u, big.ArchiveSize);
  EXPECT_EQ(1, big.EntryCount);
  EXPECT_EQ(26, big.HeaderSize);
  EXPECT_FALSE(big.FilePacked);
  ASSERT_EQ(1u, big.Files.size());
  EXPECT_EQ("a", big.Files[0].Name);
  EXPECT_EQ(256, big.Files[0].Offset);
  EXPECT_EQ(10, big.Files[0].Size);

  big.ExportEntry(0, tmp / "out");
  EXPECT_EQ("0123456789", ReadBytes(tmp / "out"));
  EXPECT_EQ("", big.Release());
  EXPECT_EQ(OneEntryArchive(), ReadBytes(path));
}

// A 200000-byte name is longer than the 64 KiB read block, so GetName appends it over several
// block reads; the empty first name is a zero byte straight after the record's words.
TEST(DorvBig, ReadsNamesOfAnyLengthAcrossReadBlocks) {
  TScopedTempDir tmp;
  std::string long_name(200000, 'n');
  WriteBytes(tmp / "a.big", BigBytes({{"", 0, 0, ""}, {long_name, 0, 0, ""}, {"x/y", 0, 0, ""}}));
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  ASSERT_EQ(3, big.EntryCount);
  EXPECT_EQ("", big.Files[0].Name);
  EXPECT_EQ(long_name, big.Files[1].Name);
  EXPECT_EQ("x/y", big.Files[2].Name);
}

// A count of 0 passes the bound (16 - 16) / 9 = 0.
TEST(DorvBig, EmptyDirectoryIsRead) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", Hex("42 49 47 46 10 00 00 00 00 00 00 00 00 00 00 10"));
  TdorvBIG big(tmp / "a.big");
  EXPECT_EQ(0, big.ReadDirectory());
  EXPECT_EQ(0, big.EntryCount);
  EXPECT_TRUE(big.Files.empty());
}

TEST(DorvBig, UnreadableFilesGiveTwoAndAnEmptyDirectory) {
  const std::string good = BigBytes({{"ab", 64, 3, "xyz"}, {"cd", 0, 0, ""}});  // dir ends at 38
  auto count = [&](uint32_t n) { return good.substr(0, 8) + BE(n) + good.substr(12); };
  // With 67 bytes, a count of 0x7FFFFFFF is past (67 - 16) / 9 = 5, and 0xFFFFFFFF reads as -1. A
  // count of 3 cut at 38 bytes is refused by the bound (38 - 16) / 9 = 2 before any record is
  // read.
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"lower-case magic", "bigf" + good.substr(4)},
      {"other magic", "BIGG" + good.substr(4)},
      {"empty file", ""},
      {"cut in the header", good.substr(0, 15)},
      {"negative count", count(0xFFFFFFFF)},
      {"count the file cannot hold", count(0x7FFFFFFF)},
      {"one record too many", count(3).substr(0, 38)},
      {"cut in a record's words", good.substr(0, 30)},
      {"cut in a name", good.substr(0, 36)},
      {"last name without its zero", good.substr(0, 37)},
  };
  TScopedTempDir tmp;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteBytes(tmp / "a.big", c.bytes);
    TdorvBIG big(tmp / "a.big");
    EXPECT_EQ(2, big.ReadDirectory());
    EXPECT_EQ(0, big.EntryCount);
    EXPECT_TRUE(big.Files.empty());
  }
  // Every cut inside header or directory is refused the same way; nothing after it is read.
  for (size_t n = 0; n < 38; ++n) {
    SCOPED_TRACE(n);
    // Cuts below 16 fail the header read; from 16 to 33 the bound (n - 16) / 9 is under the count
    // of 2; from 34 to 37 the second record, at 27, runs out in its words or its name.
    WriteBytes(tmp / "a.big", good.substr(0, n));
    TdorvBIG big(tmp / "a.big");
    EXPECT_EQ(2, big.ReadDirectory());
    EXPECT_TRUE(big.Files.empty());
  }
  // At exactly 38 bytes "ab"'s data at 64 lie past the end, yet the directory reads: entries are
  // checked only when used.
  WriteBytes(tmp / "a.big", good.substr(0, 38));
  TdorvBIG big(tmp / "a.big");
  EXPECT_EQ(0, big.ReadDirectory());
  EXPECT_EQ(2, big.EntryCount);
}

TEST(DorvBig, MissingArchiveCannotBeOpened) {
  TScopedTempDir tmp;
  TdorvBIG big(tmp / "none.big");
  // The message is the open failure followed by the system's reason.
  EXPECT_EQ("Cannot open file " + (tmp / "none.big") + kNoSuchFile, ErrorOf([&] { big.ReadDirectory(); }));
}

// "b" appears twice: the table keeps only the first record of a name, so 1. Matching is exact in
// case and never by prefix.
TEST(DorvBig, IndexOfIsExactAndGivesTheFirst) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", BigBytes({{"data/a.o", 0, 0, ""}, {"b", 0, 0, ""}, {"b", 0, 0, ""}}));
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  EXPECT_EQ(0, big.IndexOf("data/a.o"));
  EXPECT_EQ(-1, big.IndexOf("Data/A.o"));
  EXPECT_EQ(1, big.IndexOf("b"));
  EXPECT_EQ(-1, big.IndexOf("data"));
}

// 100 records need 2 * 100 + 2 = 202 slots, so the table has 256; at 1000 records 2002 slots are
// needed, and the next Find makes a table of 2048 and fills it again from record 0.
TEST(DorvBig, FileListSearchFollowsTheListAsItGrowsAndIsCleared) {
  TFileList list;
  // An empty list has no table and gives -1 without building one.
  EXPECT_EQ(-1, list.Find("a"));
  for (int i = 0; i < 100; ++i) list.push_back("n" + std::to_string(i % 40), 0, 0);
  EXPECT_EQ(7, list.Find("n7"));  // the first of its name
  EXPECT_EQ(39, list.Find("n39"));
  // i % 40 runs 0 to 39, so no record is named n40.
  EXPECT_EQ(-1, list.Find("n40"));
  // Records appended after a search are found by the next one, past a growth of the table.
  for (int i = 100; i < 1000; ++i) list.push_back("n" + std::to_string(i), 0, 0);
  EXPECT_EQ(100, list.Find("n100"));
  EXPECT_EQ(999, list.Find("n999"));
  EXPECT_EQ(7, list.Find("n7"));
  list.clear();
  // clear() drops the table; the next push_back and Find make a new one of 16 slots.
  EXPECT_EQ(-1, list.Find("n7"));
  list.push_back("n7", 0, 0);
  EXPECT_EQ(0, list.Find("n7"));
}

// The file is 256 + 5 = 261 bytes. An offset or size of 0 means no data and exports an empty file;
// "empty at the end" has size 0, so its offset 9999 is never checked.
TEST(DorvBig, ExportEntryWritesStoredBytesOrRefuses) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  WriteBytes(path, BigBytes({{"full", 256, 5, "hello"},
                             {"no offset", 0, 5, ""},
                             {"no size", 256, 0, ""},
                             {"past the end", 258, 4, ""},
                             {"negative", 0x80000000, 4, ""},
                             {"empty at the end", 9999, 0, ""}}));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  const struct {
    int32_t index;
    std::string want;
  } kCases[] = {{0, "hello"}, {1, ""}, {2, ""}, {5, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    WriteBytes(tmp / "out", "old content");
    // The output is marked read-only and holds other content: the export replaces it whole all the
    // same.
    ASSERT_TRUE(MakeReadOnly(tmp / "out"));
    big.ExportEntry(c.index, tmp / "out");
    EXPECT_EQ(c.want, ReadBytes(tmp / "out"));
  }
  // 258 + 4 = 262 is past the 261-byte file.
  EXPECT_EQ("Entry 'past the end' of archive " + path +
                " lies outside the file (offset 258, size 4, archive length 261)",
            ErrorOf([&] { big.ExportEntry(3, tmp / "bad"); }));
  EXPECT_EQ("Entry 'negative' of archive " + path +
                " lies outside the file (offset -2147483648, size 4, archive length 261)",
            ErrorOf([&] { big.ExportEntry(4, tmp / "bad"); }));
  EXPECT_EQ("Archive " + path + " has no entry number 6",
            ErrorOf([&] { big.ExportEntry(6, tmp / "bad"); }));
  // A refused entry is checked before the output file is made, so no file is left.
  EXPECT_FALSE(PathExists(tmp / "bad"));
  std::string nowhere = tmp / "no" / "x";
  EXPECT_EQ("Cannot create file " + nowhere + kNoSuchFile, ErrorOf([&] { big.ExportEntry(0, nowhere); }));
}

// The path keeps '/' as a separator; only Unpack changes '/' in names to '!'.
TEST(DorvBig, ExportEntryWritesToThePathAsGiven) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", OneEntryArchive());
  ASSERT_TRUE(MakeDir(tmp / "data"));
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  big.ExportEntry(0, tmp.Path() + "/data/model.o");  // '/' stays a separator
  EXPECT_EQ("0123456789", ReadBytes(tmp / "data" / "model.o"));
  EXPECT_FALSE(PathExists(tmp / "data!model.o"));
}

// The missing file gives 0 and one console line "shit"; a file that opens prints nothing.
TEST(DorvBig, FileSizeOfMeasuresOrPrintsShit) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "f", std::string(300, 'x'));
  TConsoleCapture console;
  EXPECT_EQ(300, FileSizeOf(tmp / "f"));
  EXPECT_TRUE(console.Lines.empty());
  EXPECT_EQ(0, FileSizeOf(tmp / "missing"));
  EXPECT_EQ(std::vector<std::string>{"shit"}, console.Lines);
}

// Writes the files of `names`/`sizes` and their list into `dir`.
void WriteUnpacked(const std::string& dir, const std::vector<std::string>& names,
                   const std::vector<size_t>& sizes) {
  // Each file gets Pattern seeded 'A' + i, and its list line ends with CR LF; `sizes` must be as
  // long as `names`.
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    WriteBytes(dir / names[i], Pattern(sizes[i], static_cast<char>('A' + i)));
    list += names[i] + "\r\n";
  }
  WriteBytes(dir / "~list", list);
}

TEST(DorvBig, BuildFromListWritesTheTwoFileArchive) {
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "u"));
  WriteUnpacked(tmp / "u", {"a", "b"}, {10, 300});
  TdorvBIG big(tmp / "x.big");
  big.CreateEmpty();
  // The directory part of the path, not "*.*", names the folder the list and files are read from.
  big.BuildFromList(tmp / "u" / "*.*");

  // Header and 20-byte directory make 36 bytes, zeros run to 256, then a's 10 bytes, zeros to 512,
  // then b's 300: 36 + 220 + 10 + 246 + 300 = 812.
  std::string want = "BIGF" + Hex("2C 03 00 00 00 00 00 02 00 00 00 24") +
                     Hex("00 00 01 00 00 00 00 0A 61 00 00 00 02 00 00 00 01 2C 62 00") +
                     std::string(256 - 36, '\0') + Pattern(10, 'A') + std::string(246, '\0') +
                     Pattern(300, 'B');
  ASSERT_EQ(812u, want.size());
  EXPECT_EQ(ToHex(want), ToHex(ReadBytes(tmp / "x.big")));
  EXPECT_EQ(2, big.EntryCount);
  EXPECT_EQ(812u, big.ArchiveSize);
  EXPECT_EQ(36, big.HeaderSize);
  ASSERT_EQ(2u, big.Files.size());
  EXPECT_EQ(512, big.Files[1].Offset);
  big.ExportEntry(1, tmp / "b");  // the new archive is open
  EXPECT_EQ(Pattern(300, 'B'), ReadBytes(tmp / "b"));
  // Only the export "b", the folder and the archive remain: the build's temporary replaced the
  // archive.
  EXPECT_EQ((std::vector<std::string>{"b", "u", "x.big"}), Names(tmp.Path()));  // no temporary
}

TEST(DorvBig, BuildFromAnEmptyListGivesTheEmptyArchive) {
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "u"));
  TdorvBIG big(tmp / "x.big");
  big.CreateEmpty();
  // CreateEmpty touches no file; the build writes the archive whole.
  EXPECT_FALSE(PathExists(tmp / "x.big"));  // written whole by the build, never empty first
  big.Unpack(tmp / "u", true);
  EXPECT_EQ("", ReadBytes(tmp / "u" / "~list"));
  big.BuildFromList(tmp / "u" / "*.*");
  // The empty archive is its 16-byte header padded with zeros to 256 bytes.
  EXPECT_EQ(ToHex("BIGF" + Hex("00 01 00 00 00 00 00 00 00 00 00 10") + std::string(240, '\0')),
            ToHex(ReadBytes(tmp / "x.big")));
  EXPECT_EQ(0, big.EntryCount);
}

TEST(DorvBig, BuildFromListLaysOutEntries) {
  // Data start at the first multiple of 256 at or past the directory's end and follow at multiples
  // of 256; an empty file takes the next offset without using it, and an empty last one does not
  // lengthen the file.
  const std::string l114(114, 'l');
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<size_t> sizes;
    std::vector<int32_t> offsets;
    size_t length;
  } kCases[] = {
      {"256 bytes need no padding", {"a", "b"}, {256, 1}, {256, 512}, 513},
      {"an empty file shares the next offset", {"a", "e", "b"}, {10, 0, 5}, {256, 512, 512}, 517},
      {"an empty last file", {"a", "e"}, {10, 0}, {256, 512}, 512},
      {"directory of exactly 512 bytes",
       {l114 + "1", l114 + "2", l114 + "3", l114 + "4"},  // 115 bytes each
       {1, 1, 1, 1},
       {512, 768, 1024, 1280},
       1281},
      {"directory just past 256 bytes",
       {std::string(111, 'n'), std::string(112, 'm')},
       {3, 1},
       {512, 768},
       769},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TScopedTempDir tmp;
    ASSERT_TRUE(MakeDir(tmp / "u"));
    WriteUnpacked(tmp / "u", c.lines, c.sizes);
    TdorvBIG big(tmp / "x.big");
    big.CreateEmpty();
    big.BuildFromList(tmp / "u" / "*.*");
    std::string bytes = ReadBytes(tmp / "x.big");
    ASSERT_EQ(c.length, bytes.size());
    // The archive-size word equals the file's length.
    EXPECT_EQ(LE(static_cast<uint32_t>(c.length)), bytes.substr(4, 4));
    ASSERT_EQ(c.lines.size(), big.Files.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.offsets[i], big.Files[i].Offset);
      EXPECT_EQ(static_cast<int32_t>(c.sizes[i]), big.Files[i].Size);
      EXPECT_EQ(Pattern(c.sizes[i], static_cast<char>('A' + i)),
                bytes.substr(static_cast<size_t>(c.offsets[i]), c.sizes[i]));
    }
    // Every byte that is neither header, directory nor data is zero.
    std::string gaps = bytes.substr(static_cast<size_t>(big.HeaderSize));
    for (size_t i = 0; i < c.lines.size(); ++i) {
      gaps.replace(static_cast<size_t>(c.offsets[i] - big.HeaderSize), c.sizes[i],
                   std::string(c.sizes[i], '\0'));
    }
    EXPECT_EQ(std::string(gaps.size(), '\0'), gaps);
  }
}

TEST(DorvBig, UnpackThenBuildGivesTheSameEntries) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  std::string original = BigBytes({{"data/model.o", 256, 10, Pattern(10, 'm')},
                                   {"x!y", 512, 300, Pattern(300, 'x')},
                                   {"hollow", 0, 0, ""},
                                   {"last", 1024, 1, "z"}});
  WriteBytes(path, original);
  ASSERT_TRUE(MakeDir(tmp / "u"));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  big.Unpack(tmp / "u", true);
  // Unpack writes "data/model.o" as "data!model.o" and lists the files in directory order.
  EXPECT_EQ("data!model.o\r\nx!y\r\nhollow\r\nlast\r\n", ReadBytes(tmp / "u" / "~list"));
  EXPECT_EQ(Pattern(10, 'm'), ReadBytes(tmp / "u" / "data!model.o"));
  EXPECT_EQ("", ReadBytes(tmp / "u" / "hollow"));

  big.BuildFromList(tmp / "u" / "*.*");
  // The build turns '!' back into '/', so "x!y" comes back as "x/y": a name holding '!' does not
  // survive the round trip.
  const std::vector<std::string> names = {"data/model.o", "x/y", "hollow", "last"};
  const std::vector<std::string> data = {Pattern(10, 'm'), Pattern(300, 'x'), "", "z"};
  ASSERT_EQ(4, big.EntryCount);
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i], big.Files[i].Name);
    big.ExportEntry(i, tmp / "out");
    EXPECT_EQ(data[i], ReadBytes(tmp / "out"));
  }
}

// Files left in the folder by an interrupted run are replaced whole; a link there is replaced,
// never written through.
TEST(DorvBig, UnpackReplacesFilesAlreadyThere) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", BigBytes({{"data/old.o", 256, 3, "new"}, {"linked", 512, 2, "in"}}));
  ASSERT_TRUE(MakeDir(tmp / "u"));
  WriteBytes(tmp / "u" / "data!old.o", "stale and longer");
  // Links are made only where kWindowsNames is false.
  const bool links = !kWindowsNames;
  if (links) {
    WriteBytes(tmp / "outside", "keep");
    std::filesystem::create_symlink(tmp / "outside", tmp / "u" / "linked");
  }
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  big.Unpack(tmp / "u", true);
  EXPECT_EQ("new", ReadBytes(tmp / "u" / "data!old.o"));
  EXPECT_EQ("in", ReadBytes(tmp / "u" / "linked"));
  if (links) {
    // The linked file keeps its content and the link is now a plain file.
    EXPECT_EQ("keep", ReadBytes(tmp / "outside"));
    EXPECT_FALSE(std::filesystem::is_symlink(tmp / "u" / "linked"));
  }
  EXPECT_EQ((std::vector<std::string>{"data!old.o", "linked", "~list"}), Names(tmp / "u"));
}

TEST(DorvBig, UnpackWithoutListWritesNoList) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", BigBytes({{"~list", 256, 2, "hi"}}));
  ASSERT_TRUE(MakeDir(tmp / "u"));
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  // Without the list file, an entry named "~list" is written like any other.
  big.Unpack(tmp / "u", false);
  EXPECT_EQ("hi", ReadBytes(tmp / "u" / "~list"));
  EXPECT_EQ(1u, ListDirectory(tmp / "u").size());
}

TEST(DorvBig, UnpackRefusesUnsafeNamesBeforeWritingAnything) {
  std::vector<std::string> unsafe = {"", ".", "..", "a\\b", "line\nbreak", "~LIST"};
  if (kWindowsNames) unsafe.insert(unsafe.end(), {"con.txt", "a:b", "why?"});
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  for (const std::string& bad : unsafe) {
    SCOPED_TRACE(ToHex(bad));
    // "first" is safe and written first, so the refusal must come before any entry is written, not
    // at the bad one.
    WriteBytes(path, BigBytes({{"first", 256, 1, "f"}, {bad, 0, 0, ""}}));
    RemoveTree(tmp / "u");
    ASSERT_TRUE(MakeDir(tmp / "u"));
    TdorvBIG big(path);
    ASSERT_EQ(0, big.ReadDirectory());
    EXPECT_EQ(bad, big.FirstUnsafeName());
    // A line break is shown escaped in the message.
    std::string shown = bad == "line\nbreak" ? "line\\x0Abreak" : bad;
    EXPECT_EQ("Archive " + path + " holds the entry '" + shown +
                  "', whose name cannot be a file name",
              ErrorOf([&] { big.Unpack(tmp / "u", true); }));
    // The folder starts empty for each case and must stay empty.
    EXPECT_TRUE(ListDirectory(tmp / "u").empty());
  }
  WriteBytes(path, BigBytes({{"data/ok.o", 0, 0, ""}, {"fine name", 0, 0, ""}}));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  EXPECT_EQ("", big.FirstUnsafeName());
}

TEST(DorvBig, UnpackRefusesDataOutsideTheArchiveBeforeWritingAnything) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  // The file ends at 257, "first"'s one byte at 256; "bad" needs 256 + 2 = 258.
  WriteBytes(path, BigBytes({{"first", 256, 1, "f"}, {"bad", 256, 2, ""}}));
  ASSERT_TRUE(MakeDir(tmp / "u"));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  EXPECT_EQ("Entry 'bad' of archive " + path +
                " lies outside the file (offset 256, size 2, archive length 257)",
            ErrorOf([&] { big.Unpack(tmp / "u", true); }));
  EXPECT_TRUE(ListDirectory(tmp / "u").empty());
}

TEST(DorvBig, FailedBuildLeavesTheOldArchiveWhole) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  WriteBytes(path, OneEntryArchive());
  ASSERT_TRUE(MakeDir(tmp / "u"));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());

  // Without "~list" the build fails at once.
  EXPECT_EQ("Cannot open file " + (tmp / "u" / "~list") + kNoSuchFile,
            ErrorOf([&] { big.BuildFromList(tmp / "u" / "*.*"); }));

  WriteBytes(tmp / "u" / "here", "data");
  WriteBytes(tmp / "u" / "~list", "here\r\ngone\r\n");
  TConsoleCapture console;
  EXPECT_EQ("Cannot open file " + (tmp / "u" / "gone") + kNoSuchFile,
            ErrorOf([&] { big.BuildFromList(tmp / "u" / "*.*"); }));
  // The single "shit" line comes from measuring the missing listed file.
  EXPECT_EQ(std::vector<std::string>{"shit"}, console.Lines);  // measuring the missing file

  // After both failures the old archive is byte for byte the same, no temporary is left, and it
  // stays open for export.
  EXPECT_EQ(OneEntryArchive(), ReadBytes(path));
  EXPECT_EQ((std::vector<std::string>{"a.big", "u"}), Names(tmp.Path()));  // no temporary left
  ASSERT_EQ(1, big.EntryCount);
  big.ExportEntry(0, tmp / "u" / "out");  // the old archive is still open
  EXPECT_EQ("0123456789", ReadBytes(tmp / "u" / "out"));
}

TEST(DorvBig, ReplaceEntryOverwritesInPlace) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  // The archive-size word says 1; the file is 517 bytes long.
  std::string original = BigBytes({{"a", 256, 10, Pattern(10, 'a')}, {"b", 512, 5, "bbbbb"}});
  // The archive-size word is set to 1, unlike the 517-byte file.
  original.replace(4, 4, LE(1));
  WriteBytes(path, original);
  WriteBytes(tmp / "src", "NEWNEWNEW!");
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  big.ReplaceEntry(0, tmp / "src");

  std::string want = original;
  // ReplaceEntry also rewrites the archive-size word to the file's length, 512 + 5 = 517.
  want.replace(4, 4, LE(517));
  want.replace(256, 10, "NEWNEWNEW!");
  EXPECT_EQ(ToHex(want), ToHex(ReadBytes(path)));
  EXPECT_EQ(517u, big.ArchiveSize);
}

TEST(DorvBig, ReplaceEntryRefusesOtherLengthsAndEntriesWithoutData) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  std::string original = BigBytes({{"a", 256, 10, Pattern(10, 'a')}, {"hollow", 0, 0, ""}});
  WriteBytes(path, original);
  WriteBytes(tmp / "src", "short");
  WriteBytes(tmp / "empty", "");
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  // A source of another length, an entry without data and a missing source are each refused, and
  // the archive stays unchanged.
  EXPECT_EQ("Cannot replace entry 'a' of archive " + path + " in place by " + (tmp / "src") +
                ": that file has 5 bytes, the entry 10",
            ErrorOf([&] { big.ReplaceEntry(0, tmp / "src"); }));
  EXPECT_EQ("Cannot replace entry 'hollow' of archive " + path + " in place: it has no data",
            ErrorOf([&] { big.ReplaceEntry(1, tmp / "empty"); }));
  EXPECT_EQ("Cannot open file " + (tmp / "none") + kNoSuchFile,
            ErrorOf([&] { big.ReplaceEntry(0, tmp / "none"); }));
  EXPECT_EQ(original, ReadBytes(path));
}

TEST(DorvBig, WriteHeaderFile) {
  TScopedTempDir tmp;
  // Data are not placed; the length 812 only makes the offsets lie inside the file.
  WriteBytes(tmp / "two.big", BigBytes({{"a", 256, 10, ""}, {"b", 512, 300, ""}}, 812));
  WriteBytes(tmp / "none.big", Hex("42 49 47 46 10 00 00 00 00 00 00 00 00 00 00 10"));
  WriteBytes(tmp / "x.bh", "old");
  ASSERT_TRUE(MakeReadOnly(tmp / "x.bh"));
  const struct {
    const char* big;
    std::string want;
  } kCases[] = {
      {"two.big",
       Hex("42 49 4E 46 20 00 00 00 00 00 00 02 00 00 00 20"
           "00 00 01 00 00 00 00 0A 00 00 02 00 00 00 01 2C")},
      {"none.big", Hex("42 49 4E 46 10 00 00 00 00 00 00 00 00 00 00 10")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.big);
    TdorvBIG big(tmp / c.big);
    ASSERT_EQ(0, big.ReadDirectory());
    big.WriteHeaderFile(tmp / "x.bh");
    EXPECT_EQ(ToHex(c.want), ToHex(ReadBytes(tmp / "x.bh")));
  }
  TdorvBIG big(tmp / "none.big");
  ASSERT_EQ(0, big.ReadDirectory());
  std::string nowhere = tmp / "no" / "x.bh";
  // A missing folder gives the create failure with the system's reason.
  EXPECT_EQ("Cannot create file " + nowhere + kNoSuchFile, ErrorOf([&] { big.WriteHeaderFile(nowhere); }));
}

// A mask must match the whole name, any case; '*' matches any run, the empty one too, as
// "ball____model58__.O" shows. No match gives size 0 and flag 3.
TEST(DorvBig, LookupRiskMatchesWholeNamesRegardlessOfCase) {
  const struct {
    const char* name;
    int32_t size;
    uint8_t packed;
  } kCases[] = {
      {"ball____model58__1.o", 99200, 3},
      {"BALL____MODEL58__.O", 99200, 3},
      {"ballhud____model311279296875_x.o", 25472, 3},
      {"ball____model8428955078125.o", 25472, 3},
      {"net_left____model1020191539abc.o", 33024, 3},
      {"net_right____model1020191531.o", 28448, 3},
      {"player____model60_0.o", 73552, 3},
      {"player____model60abc_0.o", 73552, 3},
      {"setplays.big", 21229, 0},
      {"SetPlays.BIG", 21229, 0},
      {"setplays.bigx", 0, 3},
      {"xsetplays.big", 0, 3},
      {"ball____model58__1.ox", 0, 3},
      {"player____model60_1.o", 0, 3},
      {"data/setplays.big", 0, 3},
      {"", 0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Start values that are never results, so both outputs must be written even when nothing
    // matches.
    int32_t size = -1;
    uint8_t packed = 99;
    LookupRisk(c.name, size, packed);
    EXPECT_EQ(c.size, size);
    EXPECT_EQ(c.packed, packed);
  }
}

TEST(DorvBig, FillFatEntryReadsSizesFlagsAndProtectedEntries) {
  // Entries with data beginning with the stream magic count as compressed unless shorter than 4
  // bytes ("tiny", size 3). Forced values override: SETPLAYS.BIG gets 21229 and flag 0 despite its
  // magic; player keeps its flag 1 as its forced flag is 3; ball gets 99200 and flag 0 from its
  // plain data.
  const std::vector<TRec> recs = {
      {"plain", 256, 500, Hex("10 FB 01 86 A0")},  // 500 bytes
      {"big", 768, 9, Hex("10 FB 80 00 00")},
      {"tiny", 1024, 3, Hex("10 FB 00")},
      {"SETPLAYS.BIG", 1280, 9, Hex("10 FB 00 00 09")},
      {"player____model60_0.o", 1536, 9, Hex("10 FB 00 00 07")},
      {"ball____model58__1.o", 1792, 5000, "uncompressed"},
      {"other", 6912, 4, "abcd"},
      {"hollow", 0, 0, ""},
      {"empty here", 7000, 0, ""},
  };
  const struct {
    uint32_t unpacked;
    uint8_t packed;
  } kWant[] = {{100000, 1}, {8388608, 1}, {3, 0}, {21229, 0}, {73552, 1},
               {99200, 0},  {4, 0},       {0, 0}, {0, 0}};
  TScopedTempDir tmp;
  WriteBytes(tmp / "a.big", BigBytes(recs, 7000));
  TdorvBIG big(tmp / "a.big");
  ASSERT_EQ(0, big.ReadDirectory());
  ASSERT_EQ(recs.size(), big.Files.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].Name);
    TFatEntry e;
    // Set to 9 so the test shows the whole record is replaced, these fields coming back 0.
    e.Archive = 9;
    e.Spare = 9;
    e.Padding[0] = 9;
    big.FillFatEntry(static_cast<int32_t>(i), e);
    EXPECT_EQ(NameKey(recs[i].Name), e.Key);
    EXPECT_EQ(static_cast<int32_t>(i), e.EntryIndex);
    EXPECT_EQ(kWant[i].unpacked, e.UnpackedSize);
    EXPECT_EQ(kWant[i].packed, e.Packed);
    EXPECT_EQ(0, e.Archive);
    EXPECT_EQ(0, e.Spare);
    EXPECT_EQ(0, e.Padding[0]);
  }
}

TEST(DorvBig, FillFatEntryRefusesDataOutsideTheArchive) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  WriteBytes(path, BigBytes({{"cut", 256, 100, "10 bytes.."}}));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  TFatEntry e;
  // 256 + 100 is past the 266-byte file.
  EXPECT_EQ("Entry 'cut' of archive " + path +
                " lies outside the file (offset 256, size 100, archive length 266)",
            ErrorOf([&] { big.FillFatEntry(0, e); }));
}

TEST(DorvBig, PackedArchiveIsUnpackedForWorkAndPackedAgain) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  const std::string plain = OneEntryArchive();
  // The whole archive is compressed on disk; opening it for writing unpacks it on disk, so the
  // file reads as plain below.
  WriteBytes(path, Bytes(Compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())));
  ASSERT_TRUE(MakeReadOnly(path));

  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  EXPECT_TRUE(big.FilePacked);
  EXPECT_EQ(plain, ReadBytes(path));
  ASSERT_EQ(1, big.EntryCount);

  ASSERT_TRUE(MakeDir(tmp / "u"));
  big.Unpack(tmp / "u", true);
  WriteBytes(tmp / "u" / "new", "added");
  WriteBytes(tmp / "u" / "~list", "a\r\nnew\r\n");
  big.BuildFromList(tmp / "u" / "*.*");
  // The build keeps FilePacked, so Release packs the new archive.
  EXPECT_TRUE(big.FilePacked);
  ASSERT_EQ(2, big.EntryCount);

  EXPECT_EQ("", big.Release());
  std::string packed = ReadBytes(path);
  // The packed result starts with the stream magic and unpacks to 512 + 5 bytes, "added" at 512.
  ASSERT_TRUE(packed.size() > 2 && packed.substr(0, 2) == Hex("10 FB"));
  std::vector<uint8_t> back =
      Decompress(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  EXPECT_EQ(517u, back.size());
  EXPECT_EQ("added", Bytes(back).substr(512));
}

TEST(DorvBig, TooLargeToPackAgainStaysUnpackedWithAMessage) {
  TScopedTempDir tmp;
  std::string path = tmp / "a.big";
  const std::string plain = OneEntryArchive();
  WriteBytes(path, Bytes(Compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())));
  TdorvBIG big(path);
  ASSERT_EQ(0, big.ReadDirectory());
  ASSERT_TRUE(MakeDir(tmp / "u"));
  big.Unpack(tmp / "u", true);
  WriteBytes(tmp / "u" / "huge", std::string(kMaxUnpackedSize, 'h'));
  WriteBytes(tmp / "u" / "~list", "a\r\nhuge\r\n");
  big.BuildFromList(tmp / "u" / "*.*");
  const std::string built = ReadBytes(path);
  // A 256-byte header block, a's data padded to 512, then the huge file.
  ASSERT_EQ(512u + kMaxUnpackedSize, built.size());

  // 16777727 is 512 plus kMaxUnpackedSize, too large for CanCompress, so the built file stays as
  // it is.
  EXPECT_EQ(path + " stays unpacked: at 16777727 bytes it is too large to be packed again (the "
                   "game reads it unpacked as well)",
            big.Release());
  EXPECT_EQ(built, ReadBytes(path));
}

}  // namespace
}  // namespace dorv
