/*
 * Tests the platform layer: file and folder checks, file identity, TFile reads, writes, seeks and
 * open modes with their error messages, whole-file replacement, copying, sorted listings and path
 * helpers. They also test lookups that ignore letter case where kWindowsNames is false, the text
 * line splitter and the file-name checks. Each platform test works inside a TScopedTempDir, builds
 * paths with its / operator and checks results through ReadBytes, ListDirectory and FileExists.
 * Tests branch or skip on kWindowsNames, since on Windows the OS itself accepts backslashes and
 * any letter case.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "common/names.h"
#include "common/test_util.h"
#include "common/textlist.h"

namespace dorv {
namespace {

TEST(Platform, FileAndDirectoryTests) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "f", "x");
  EXPECT_TRUE(FileExists(tmp / "f"));
  EXPECT_FALSE(DirectoryExists(tmp / "f"));
  EXPECT_TRUE(DirectoryExists(tmp.Path()));
  EXPECT_FALSE(FileExists(tmp.Path()));
  EXPECT_FALSE(FileExists(tmp / "missing"));
  // An empty path names no folder, so it does not stand for the current one.
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(Platform, SameFileGoesByIdentityNotByName) {
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "sub"));
  WriteBytes(tmp / "sub" / "file.big", "x");
  WriteBytes(tmp / "sub" / "copy.big", "x");
  std::filesystem::create_hard_link(tmp / "sub" / "file.big", tmp / "link.big");
  // The relative names in the loop below resolve against tmp only because the working directory is
  // set here.
  TScopedCwd cwd(tmp.Path());
  const std::string file = tmp / "sub" / "file.big";
  // The names cover an absolute path, a relative one, backslashes with other letter case, a detour
  // through "..", and a hard link. Each is checked in both argument orders.
  for (const std::string& other :
       {file, std::string("sub/file.big"), std::string("sub\\FILE.BIG"),
        std::string("./sub/../sub/file.big"), std::string("link.big")}) {
    EXPECT_TRUE(SameFile(file, other)) << other;
    EXPECT_TRUE(SameFile(other, file)) << other;
  }
  EXPECT_FALSE(SameFile(file, "sub/copy.big"));
  // Identity comes from the file, not the string: a missing file matches nothing, even a name
  // spelled the same.
  EXPECT_FALSE(SameFile("sub/missing.big", "sub/missing.big"));
  EXPECT_FALSE(SameFile("sub", "sub"));  // folders are not files
}

TEST(Platform, FileReadWriteSeekAndLength) {
  TScopedTempDir tmp;
  {
    TFile f(tmp / "a", TOpenMode::kCreate);
    f.WriteBuffer("hello world", 11);
    f.Seek(6);
    // Overwriting in place does not grow the file, so the size stays 11.
    f.WriteBuffer("WORLD", 5);
    EXPECT_EQ(11, f.Size());
    f.Close();
    // The file is cut to 5 bytes by path after Close, and the same TFile object is then reopened
    // with TryOpen.
    ResizeFile(tmp / "a", 5);
    ASSERT_TRUE(f.TryOpen(tmp / "a", TOpenMode::kReadWrite));
    EXPECT_EQ(5, f.Size());
    char buf[8];
    f.Seek(0);
    // Read returns the count it got, here 5 of the 8 asked, without throwing at end of file.
    EXPECT_EQ(5u, f.Read(buf, 8));
    f.Seek(2);
    // ReadBuffer needs every byte: from offset 2 only 3 of the 4 asked remain, so it throws.
    EXPECT_THROW(f.ReadBuffer(buf, 4), TDorvError);
  }
  // "WORLD" sat at offsets 6 to 10, so the resize cut it away and left "hello".
  EXPECT_EQ("hello", ReadBytes(tmp / "a"));
}

TEST(Platform, OpenErrorsNameTheFile) {
  TScopedTempDir tmp;
  std::string missing = tmp / "missing";
  try {
    TFile f(missing, TOpenMode::kRead);
    FAIL();
  } catch (const TDorvError& e) {
    // The message has the form "Cannot open file <path>: <cause>", while Cause() holds only the
    // system's text.
    EXPECT_EQ("Cannot open file " + missing + ": No such file or directory", std::string(e.what()));
    EXPECT_EQ("No such file or directory", e.Cause());
  }
  std::string bad = tmp / "no" / "such";
  try {
    TFile f(bad, TOpenMode::kCreate);
    FAIL();
  } catch (const TDorvError& e) {
    // With kCreate the message says "create", and it fails when the parent folder is missing.
    EXPECT_EQ("Cannot create file " + bad + ": No such file or directory", std::string(e.what()));
  }
}

TEST(Platform, CreateNewMakesOnlyFilesThatAreNotThere) {
  TScopedTempDir tmp;
  {
    TFile f(tmp / "new", TOpenMode::kCreateNew);
    f.WriteBuffer("made", 4);
  }
  EXPECT_EQ("made", ReadBytes(tmp / "new"));
  TFile again;
  // TryOpen reports the failure as false instead of throwing and leaves the existing content
  // alone.
  EXPECT_FALSE(again.TryOpen(tmp / "new", TOpenMode::kCreateNew));
  EXPECT_EQ("made", ReadBytes(tmp / "new"));
  try {
    TFile f(tmp / "new", TOpenMode::kCreateNew);
    FAIL();
  } catch (const TDorvError& e) {
    EXPECT_EQ("Cannot create file " + (tmp / "new") + ": File exists", std::string(e.what()));
  }
  if (kWindowsNames) return;
  // A link is not followed, even one that leads nowhere yet.
  std::filesystem::create_symlink(tmp / "target", tmp / "link");
  EXPECT_FALSE(again.TryOpen(tmp / "link", TOpenMode::kCreateNew));
  EXPECT_FALSE(std::filesystem::exists(tmp / "target"));
}

TEST(Platform, CopyFromMovesLargeBlocksAndStopsAtShortSource) {
  TScopedTempDir tmp;
  // 3 << 20 is 3 MiB. The pattern below varies with i, so a block copied to the wrong place would
  // not match.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  WriteBytes(tmp / "src", data);
  TFile src(tmp / "src", TOpenMode::kRead);
  TFile dst(tmp / "dst", TOpenMode::kCreate);
  dst.WriteBuffer("head", 4);
  src.Seek(10);
  // The copy reads from src's current position, 10, and writes after dst's current position, just
  // past "head".
  dst.CopyFrom(src, static_cast<int64_t>(data.size()) - 10);
  dst.Close();
  EXPECT_TRUE(ReadBytes(tmp / "dst") == "head" + data.substr(10));
  TFile again(tmp / "dst2", TOpenMode::kCreate);
  src.Seek(static_cast<int64_t>(data.size()) - 5);
  // Only 5 bytes remain past the source position but 10 are asked, so CopyFrom throws instead of
  // copying short.
  EXPECT_THROW(again.CopyFrom(src, 10), TDorvError);
}

TEST(Platform, ReplacingFileCommitsWholeOrLeavesTheOld) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "t", "old");
  {
    TReplacingFile r(tmp / "t");
    r.File().WriteBuffer("new content", 11);
    // Writes go elsewhere, and the target keeps its old content while the TReplacingFile is open.
    EXPECT_EQ("old", ReadBytes(tmp / "t"));
  }  // abandoned
  // Ending the scope without a commit keeps "old" and leaves no stray entry, as the count of one
  // checks.
  EXPECT_EQ("old", ReadBytes(tmp / "t"));
  EXPECT_EQ(1u, ListDirectory(tmp.Path()).size());
  ASSERT_TRUE(MakeReadOnly(tmp / "t"));
  // WriteWholeFile replaces even a read-only file and also leaves one entry.
  WriteWholeFile(tmp / "t", "new", 3);
  EXPECT_EQ("new", ReadBytes(tmp / "t"));
  EXPECT_EQ(1u, ListDirectory(tmp.Path()).size());
  EXPECT_THROW(WriteWholeFile(tmp / "no" / "t", "x", 1), TDorvError);
}

TEST(Platform, CopyFileReplacingAndDelete) {
  TScopedTempDir tmp;
  WriteBytes(tmp / "a", "AAA");
  WriteBytes(tmp / "b", "bbbbbb");
  ASSERT_TRUE(MakeReadOnly(tmp / "b"));
  // A read-only target is still overwritten, and the call returns true.
  EXPECT_TRUE(CopyFileReplacing(tmp / "a", tmp / "b"));
  EXPECT_EQ("AAA", ReadBytes(tmp / "b"));
  // A missing source returns false and leaves the target as it was.
  EXPECT_FALSE(CopyFileReplacing(tmp / "missing", tmp / "b"));
  EXPECT_EQ("AAA", ReadBytes(tmp / "b"));
  EXPECT_FALSE(CopyFileReplacing(tmp / "a", tmp / "nodir" / "x"));
  EXPECT_TRUE(RemoveFile(tmp / "a"));
  // Removing a file already gone returns false.
  EXPECT_FALSE(RemoveFile(tmp / "a"));
}

TEST(Platform, DirectoriesAndSortedListing) {
  TScopedTempDir tmp;
  EXPECT_TRUE(MakeDir(tmp / "sub"));
  EXPECT_FALSE(MakeDir(tmp / "sub"));
  for (const char* n : {"b", "C", "a", "_x", "A1"}) WriteBytes(tmp / n, n);
  std::vector<TDirEntry> list = ListDirectory(tmp.Path());
  std::vector<std::string> names;
  for (const TDirEntry& e : list) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  // The order fits names compared with letters folded to upper case: '_' then falls after 'S'.
  // Folders are sorted in with files and told apart only by IsDir.
  EXPECT_EQ((std::vector<std::string>{"a", "A1", "b", "C", "sub/", "_x"}), names);
  WriteBytes(tmp / "sub" / "f", "");
  // RemoveDir refuses a folder that still holds a file.
  EXPECT_FALSE(RemoveDir(tmp / "sub"));
  RemoveFile(tmp / "sub" / "f");
  EXPECT_TRUE(RemoveDir(tmp / "sub"));
  // A missing folder lists as empty rather than throwing.
  EXPECT_TRUE(ListDirectory(tmp / "missing").empty());
}

TEST(Platform, PathParts) {
  std::string sep(1, kPathSep);
  EXPECT_EQ("a" + sep + "b", JoinPath("a", "b"));
  // The last component, here a wildcard pattern, is dropped along with its separator.
  EXPECT_EQ("dir" + sep + "sub", ExtractFileDir("dir" + sep + "sub" + sep + "*.*"));
  EXPECT_EQ("", ExtractFileDir("file"));
  std::string abs = AbsolutePath("x");
  EXPECT_NE("x", abs);
  // AbsolutePath puts a folder in front and keeps the name as the last character.
  EXPECT_EQ("x", abs.substr(abs.size() - 1));
}

TEST(Platform, BackslashAndLetterCaseReachExistingFiles) {
  if (kWindowsNames) GTEST_SKIP() << "the OS does this itself";
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "data"));
  WriteBytes(tmp / "data" / "ball.dat", "ball");
  // Backslashes and any letter case reach the file made as data/ball.dat.
  EXPECT_TRUE(FileExists(tmp.Path() + "\\Data\\Ball.DAT"));
  EXPECT_EQ("ball", Bytes(ReadWholeFile(tmp.Path() + "/DATA/BALL.dat")));
  // A new file takes the name as written, in the folder found regardless of case.
  WriteWholeFile(tmp.Path() + "\\DATA\\New.txt", "n", 1);
  EXPECT_EQ("n", ReadBytes(tmp / "data" / "New.txt"));
  // An existing file in another case is replaced, not doubled.
  WriteWholeFile(tmp.Path() + "/data/BALL.DAT", "B", 1);
  EXPECT_EQ("B", ReadBytes(tmp / "data" / "ball.dat"));
  // The folder holds ball.dat and New.txt, so no second ball file was made.
  EXPECT_EQ(2u, ListDirectory(tmp / "data").size());
  // An exact match wins over another case.
  WriteBytes(tmp / "data" / "Ball.dat", "exact");
  // ball.dat now holds "B", so reading "exact" shows the exact-case name was chosen.
  EXPECT_EQ("exact", Bytes(ReadWholeFile(tmp / "data" / "Ball.dat")));
}

// Folders read for a lookup regardless of case are kept between lookups: the program's own
// changes must show at once, another program's once the folder's change time has moved on.
TEST(Platform, LetterCaseLookupsFollowChangesOfTheFolder) {
  if (kWindowsNames) GTEST_SKIP() << "the OS does this itself";
  TScopedTempDir tmp;
  const std::string dir = tmp / "out";
  ASSERT_TRUE(MakeDir(dir));
  auto names = [&] {
    std::string all;
    for (const TDirEntry& e : ListDirectory(dir)) all += e.Name + " ";
    return all;
  };
  // These writes go through the program itself, so its kept view of the folder must change at
  // once.
  for (const char* f : {"a", "b", "c"}) WriteWholeFile(dir + "/" + f, f, 1);
  WriteWholeFile(dir + "/Case.txt", "1", 1);
  WriteWholeFile(dir + "/CASE.TXT", "2", 1);
  EXPECT_EQ("a b c Case.txt ", names());
  EXPECT_EQ("2", ReadBytes(dir + "/Case.txt"));
  ASSERT_TRUE(RemoveFile(dir + "/case.TXT"));
  // After Case.txt was removed under another case, the new file takes the name as written.
  WriteWholeFile(dir + "/CASE.TXT", "3", 1);
  EXPECT_EQ("a b c CASE.TXT ", names());

  // Another program's changes, made after the clock's tick has passed.
  auto next_tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  next_tick();
  // WriteBytes writes outside the program's lookups, as another program would.
  WriteBytes(dir + "/Other.dat", "o");
  WriteBytes(dir + "/x.dat", "x");
  WriteBytes(dir + "/X.DAT", "X");
  // Other.dat is found under OTHER.DAT once the folder's change time has moved past the tick.
  WriteWholeFile(dir + "/OTHER.DAT", "p", 1);
  EXPECT_EQ("p", ReadBytes(dir + "/Other.dat"));
  // Of two names in other cases the smallest as bytes is taken; once it is gone, the other.
  WriteWholeFile(dir + "/x.Dat", "1", 1);
  // Both x.dat and X.DAT match x.Dat. Since 'X' is 0x58 and 'x' is 0x78, X.DAT is taken.
  EXPECT_EQ("1", ReadBytes(dir + "/X.DAT"));
  ASSERT_TRUE(RemoveFile(dir + "/X.DAT"));
  WriteWholeFile(dir + "/x.Dat", "2", 1);
  EXPECT_EQ("2", ReadBytes(dir + "/x.dat"));
  next_tick();
  ASSERT_EQ(0, std::remove((dir + "/Other.dat").c_str()));
  // The removal by std::remove is seen after the tick, so the new file is made as OTHER.DAT.
  WriteWholeFile(dir + "/OTHER.DAT", "q", 1);
  EXPECT_EQ("a b c CASE.TXT OTHER.DAT x.dat ", names());
}

TEST(Platform, LetterCaseLookupsHoldInAFolderOfManyFiles) {
  if (kWindowsNames) GTEST_SKIP() << "the OS does this itself";
  // Enough files, each written through a temporary, that the kept names are compacted and
  // their table regrown many times over.
  TScopedTempDir tmp;
  const std::string dir = tmp / "many";
  ASSERT_TRUE(MakeDir(dir));
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) WriteWholeFile(dir + "/f" + std::to_string(i) + ".bin", "a", 1);
  for (int i = 0; i < kFiles; i += 2) {
    // Even-numbered files are removed by their upper-case spelling.
    ASSERT_TRUE(RemoveFile(dir + "/F" + std::to_string(i) + ".BIN"));
  }
  // Odd-numbered files are overwritten through upper-case names, and their lower-case names must
  // stay.
  for (int i = 1; i < kFiles; i += 2) WriteWholeFile(dir + "/F" + std::to_string(i) + ".BIN", "b", 1);
  const std::vector<TDirEntry> left = ListDirectory(dir);
  // 3000 files less the 1500 removed leaves 1500.
  ASSERT_EQ(static_cast<size_t>(kFiles / 2), left.size());
  for (const TDirEntry& e : left) {
    EXPECT_EQ(1, std::stoi(e.Name.substr(1)) % 2) << e.Name;
    EXPECT_EQ('f', e.Name[0]) << "the file keeps the letter case it was made with";
    EXPECT_EQ("b", ReadBytes(dir + "/" + e.Name));
  }
  EXPECT_FALSE(FileExists(dir + "/F0.BIN"));
  EXPECT_TRUE(FileExists(dir + "/F2999.BIN"));
}

// Paths are UTF-8 and entry names ANSI on Windows; one line of a message may hold both.
TEST(Platform, EntryNamesAndPathsMeetInTheAnsiCodePageOnWindows) {
  const std::string latin = "caf\xE9";           // an entry name, Windows-1252
  const std::string latin_path = "caf\xC3\xA9";  // the same as a path, UTF-8
  const std::string cyrillic = "\xD0\x94";       // a path's character no ANSI code page of
                                                  // Western Europe has
  std::string entry;
  if (kWindowsNames) {
    EXPECT_EQ(latin_path, EntryNamePath(latin));
    EXPECT_TRUE(PathEntryName(latin_path, entry));
    EXPECT_EQ(latin, entry);
    // The conversion fails with false when the path holds a character the code page lacks.
    EXPECT_FALSE(PathEntryName(cyrillic, entry));
    // The log and redirected output: ANSI lines keep their bytes; UTF-8 is converted.
    EXPECT_EQ(latin + " \x80", AnsiText(latin + " \x80"));
    // The character the code page lacks becomes '?'.
    EXPECT_EQ(latin + " in " + latin + "/? x", AnsiText(latin + " in " + latin_path + "/" +
                                                        cyrillic + " x"));
  } else {
    // Elsewhere names and paths pass through unchanged.
    EXPECT_EQ(latin, EntryNamePath(latin));
    EXPECT_TRUE(PathEntryName(cyrillic, entry));
    EXPECT_EQ(cyrillic, entry);
    EXPECT_EQ(latin + " " + cyrillic, AnsiText(latin + " " + cyrillic));
  }
  EXPECT_EQ("plain/ascii", EntryNamePath("plain/ascii"));
}

TEST(TextList, LinesEndAtCrLfOrCrLfAndStopAtZero) {
  // A lone CR ends a line too, so "\r\r" yields an empty line between c and d.
  EXPECT_EQ((TStringList{"a", "b", "c", "", "d"}), SplitTextLines("a\r\nb\nc\r\rd"));
  // The length 10 takes in the zero byte, and text after it is dropped. Spaces are kept.
  EXPECT_EQ((TStringList{"x", " y "}), SplitTextLines(std::string("x\r\n y \0z\r\n", 10)));
  EXPECT_EQ((TStringList{}), SplitTextLines(""));
  // A final terminator adds no trailing empty line, so "\r\n" gives one empty line.
  EXPECT_EQ((TStringList{""}), SplitTextLines("\r\n"));
  TScopedTempDir tmp;
  WriteBytes(tmp / "l", "one\r\n\r\ntw!o\r\n");
  EXPECT_EQ((TStringList{"one", "", "tw!o"}), LoadTextLines(tmp / "l"));
}

TEST(Names, UnsafeNamesAndSafeArchivePaths) {
  // Empty names, dot names, separators and control characters are unsafe everywhere.
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "a\x01", "tab\t"}) {
    EXPECT_TRUE(IsUnsafeFileName(bad)) << bad;
  }
  for (const char* good : {"a", "data!ball.o", "...", "x y", "\xE9t\xE9"}) {
    EXPECT_FALSE(IsUnsafeFileName(good)) << good;
  }
  // Reserved characters and device names, in any case and with an extension, are unsafe only under
  // kWindowsNames.
  for (const char* win : {"a:b", "a*", "q?", "\"", "<", ">", "|", "CON", "nul.txt", "Com1.o", "lpt9"}) {
    EXPECT_EQ(kWindowsNames, IsUnsafeFileName(win)) << win;
  }
  // COM0 and CONSOLE are not device names, so they pass anywhere.
  EXPECT_FALSE(IsUnsafeFileName("COM0"));
  EXPECT_FALSE(IsUnsafeFileName("CONSOLE"));
  for (const char* ok : {"zdata_00.big", "sub/z.big", "a..b"}) EXPECT_TRUE(IsSafeRelativePath(ok));
  // Absolute paths, drive prefixes, leading backslashes and ".." components are refused. A ".."
  // inside a name, as in a..b, is allowed.
  for (const char* bad : {"", "/etc/passwd", "\\x", "C:x", "..\\z.big", "a/../../b", ".."}) {
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
  }
  // FlattenName replaces each '/' with '!'.
  EXPECT_EQ("data!sub!a.o", FlattenName("data/sub/a.o"));
}

}  // namespace
}  // namespace dorv
