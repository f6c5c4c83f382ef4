// End-to-end scenarios of the read-only modes: help and version, list, extraction by name or
// mask, and test. They run against the native program and, in the Windows suite, against
// dorvFS.exe under Wine.
#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/test_util.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

// Each test lays out a file system in its own scratch folder through the fixture helpers, runs the
// program there, and compares what it prints and logs with the exact text expected. ToolsRun
// supplies the runner, path helpers and a shared two-archive system whose index deliberately
// points at the newer copy of one name. DryRun adds a fixed system, replacement files and a
// script, so a plan printed by -n can be checked against the lines a real run prints. WhatIsDone
// turns both kinds of output into the same task list so that the two can be compared.
const std::string kSep(1, kPathSep);

// The exact help text of the tools; the help test expects it right after kUsage, so any change to
// the program's help must be mirrored here word for word.
const std::string kToolsUsage =
    "Read-only modes (they change no file):\n"
    "dorvFS.exe -l <dorv FS dir> [mask]      list the files, or those matching mask\n"
    "dorvFS.exe -x <dorv FS dir> <mask> <path>\n"
    "                                        extract the matching files unpacked into path\n"
    "dorvFS.exe -t <dorv FS dir>             test the file system\n"
    "dorvFS.exe -n <script file>             show what the script would do\n"
    "dorvFS.exe -h, --help, /?               show this text\n"
    "dorvFS.exe --version                    show the name and version\n"
    "\n"
    "Putting edited files back:\n"
    "dorvFS.exe -u <dorv FS dir> <path>      put the changed and new files below\n"
    "                                        path back, as -x wrote them\n"
    "dorvFS.exe -n -u <dorv FS dir> <path>   show what -u would do\n"
    "dorvFS.exe -undo <dorv FS dir>          take back the last run that changed\n"
    "                                        the file system; again for the one before\n"
    "\n"
    "<mask> is a file name inside the file system such as data/ball.o, in which\n"
    "* stands for any run of characters and ? for one; letters match in any case;\n"
    "a mask ending in / such as data/ matches every file below that folder\n"
    "\n";

// Ten bytes "a": a literal and an overlapping copy (9 stored bytes).
const std::string kTenA = Hex("10 FB 00000A 19 00 61 FC");
// Declares 8 bytes but copies from before the start.
const std::string kBroken = Hex("10 FB 000008 E0 61626364 04 04 FC");

// `data` as a stream of literal runs only, written by hand: runs of 112, then of a multiple
// of 4, then the end command with the last 0 to 3 bytes.
std::string LiteralStream(const std::string& data) {
  const size_t n = data.size();
  std::string s = Hex("10 FB");
  // The unpacked size is written as three bytes, high byte first, after the two header bytes.
  s += static_cast<char>(n >> 16);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n);
  size_t i = 0;
  // Worked example, n = 250: the first run takes min(248, 112) = 112 bytes with control byte 0xE0
  // + 28 - 1 = 0xFB, the second takes 112 more, the third takes 24 of the remaining 26 (0xE5),
  // leaving 2 for the end command.
  while (n - i >= 4) {
    // Runs are whole multiples of four bytes, capped at 112, so the control byte stays within 0xE0
    // to 0xFB.
    const size_t run = std::min<size_t>((n - i) / 4 * 4, 112);
    s += static_cast<char>(0xE0 + run / 4 - 1);
    s += data.substr(i, run);
    i += run;
  }
  // Fewer than four bytes are left here, so the end command is 0xFC to 0xFF and carries those
  // bytes after it.
  s += static_cast<char>(0xFC + (n - i));
  return s + data.substr(i);
}

// Fixture for the read-only modes; every test starts in an empty temporary folder that is owned by
// tmp_.
class ToolsRun : public ::testing::Test {
 protected:
  // Runs the program with the temporary root as its working folder, so relative names such as "fs"
  // resolve inside it.
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  std::string At(const std::string& rel) { return tmp_ / rel; }
  // A name as the program prints it for a file in the "fs" folder, using the platform's separator.
  std::string Fs(const std::string& name) { return "fs" + kSep + name; }
  // The console output and the log must carry the same lines, and the log has CRLF line ends; both
  // start with the banner.
  void ExpectOutput(const TRunResult& r, const std::string& lines) {
    EXPECT_EQ(kBanner + lines, r.Out);
    EXPECT_EQ(Crlf(kBanner + lines), r.Log);
  }
  // Archive 0 holds a compressed entry and an empty one; archive 1 a newer copy of the
  // compressed entry's name, which the index points at, and an entry the index does not know.
  void WriteSystem() {
    ASSERT_TRUE(MakeDir(At("fs")));
    a0_ = {{"data/ball.o", kTenA}, {"readme", ""}, {"Data/Kit.o", "kit"}};
    a1_ = {{"data/ball.o", "newer ball"}, {"data/extra.o", "extra"}};
    WriteBytes(At("fs") / "zdata_00.big", BigArchive(a0_));
    WriteBytes(At("fs") / "zdata_01.big", BigArchive(a1_));
    WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(a0_));
    WriteBytes(At("fs") / "zdata_01.bh", HeaderFile(a1_));
    // The two records for data/ball.o differ only in their last two fields; the first one is the
    // one the index follows, which is why the listing and the extraction take the copy in
    // zdata_01.big.
    WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "zdata_01.big"},
                                               {{"data/ball.o", 0, 10, 1, 0},
                                                {"data/ball.o", 0, 10, 0, 1},
                                                {"readme", 1, 0, 0, 0},
                                                {"Data/Kit.o", 2, 3, 0, 0}}));
  }
  // The two lines that mounting WriteSystem's folder prints first, in archive order.
  std::string Opening() {
    return "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
           "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n";
  }

  // Owns the scratch folder that At, Fs and Run resolve against.
  TScopedTempDir tmp_;
  std::vector<TFixtureEntry> a0_, a1_;
};

// Help and version need nothing: they run in a folder the user may not write, beside another
// run's log, and leave no log of their own.
TEST_F(ToolsRun, HelpAndVersionNeedNoLogAndRunInAReadOnlyFolder) {
  // A log from another run is placed beside the program, so the test can check it is neither
  // appended to nor replaced.
  ASSERT_TRUE(MakeDir(At("run")));
  WriteBytes(At("run") / "dorvFS.log", "the other run's log\r\n");
  ASSERT_TRUE(MakeFolderReadOnly(At("run")));
  for (const char* word : {"-h", "--help", "/?"}) {
    SCOPED_TRACE(word);
    // Runs as an unprivileged user, so that the folder's read-only state also holds on POSIX when
    // the suite runs as root.
    TRunResult r = RunProgramUnprivileged(At("run"), {word});
    EXPECT_EQ(0, r.ExitCode);
    EXPECT_EQ(kBanner + kUsage + kToolsUsage, r.Out);
  }
  TRunResult r = RunProgramUnprivileged(At("run"), {"--version"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ("dorvFS 1.0.0\n", r.Out);
  // The foreign log is byte for byte unchanged, and the listing below shows that no other file was
  // created.
  EXPECT_EQ("the other run's log\r\n", r.Log);
  EXPECT_EQ("dorvFS.log ", Listing(At("run")));
  ASSERT_TRUE(MakeFolderOpenToAll(At("run")));
  // Other letter case is a script name, as for the design's mode words.
  r = Run({"-L", "fs"});
  // "-L" is not a mode, so it is taken as a script file name, opening fails, and the run ends on a
  // FATAL with exit code 1.
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, "FATAL   Parsing script: Line 0: Unable to open script file: '-L'\n");
}

#ifndef _WIN32
// A read-only mode in a working folder that cannot be written runs without a log; a mode that
// changes files still needs its log. (A folder's read-only attribute does not keep files out of
// it on Windows.)
TEST_F(ToolsRun, ReadOnlyWorkingFolderRunsTheReadOnlyModesWithoutALog) {
  WriteSystem();
  ASSERT_TRUE(MakeDir(At("run")));
  ASSERT_TRUE(MakeFolderReadOnly(At("run")));
  // The system sits beside the read-only working folder and is reached through "..".
  const std::string fs = ".." + kSep + "fs";
  TRunResult r = RunProgramUnprivileged(At("run"), {"-l", fs, "readme"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  // The warning about the missing log comes before the banner, so the output starts with it.
  EXPECT_EQ(0u, r.Out.find("NOTE   Can't create ")) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("dorvFS.log: Permission denied; this run keeps no log\n" +
                                          kBanner)) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("1 of 5 files matches readme in 2 archives")) << r.Out;
  // -fix changes files, so it stops at once without a log, before it prints the banner.
  r = RunProgramUnprivileged(At("run"), {"-fix", fs});
  EXPECT_EQ(1, r.ExitCode) << r.Out;
  EXPECT_EQ("Cannot create file dorvFS.log: Permission denied\n", r.Out);
  // Neither run left any file in the read-only folder.
  EXPECT_EQ("", Listing(At("run")));
  ASSERT_TRUE(MakeFolderOpenToAll(At("run")));
}
#endif

// Each case fails on its arguments or on the missing index, and none of them creates anything: the
// empty folder stays empty.
TEST_F(ToolsRun, ArgumentTestsStopBeforeAnythingIsRead) {
  ASSERT_TRUE(MakeDir(At("empty")));
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-l"}, "Can't find "},
      {{"-l", "missing"}, "Can't find missing"},
      {{"-t", "missing"}, "Can't find missing"},
      {{"-x", "missing", "*", "out"}, "Can't find missing"},
      {{"-x", "empty", "*"}, "Please specify a file name or mask and a folder to extract into!"},
      {{"-x", "empty", "*", "empty" + kSep + "out"},
       "Can't extract into empty" + kSep + "out: it lies in the file-system folder empty, which "
       "a read-only mode leaves as it is"},
      {{"-x", "empty", "*", "." + kSep + "EMPTY"},
       "Can't extract into ." + kSep + "EMPTY: it lies in the file-system folder empty, which "
       "a read-only mode leaves as it is"},
      {{"-l", "empty"}, "Cannot open file empty" + kSep + "dorv.fat: No such file or directory"},
      {{"-x", "empty", "*", "out"},
       "Cannot open file empty" + kSep + "dorv.fat: No such file or directory"},
      {{"-t", "empty"}, "Cannot open file empty" + kSep + "dorv.fat: No such file or directory"},
  };
  // Every case exits with code 1 and prints its single line after the banner, in the output and in
  // the log alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TRunResult r = Run(c.args);
    EXPECT_EQ(1, r.ExitCode);
    ExpectOutput(r, c.line + "\n");
  }
  // The refused extraction targets inside "empty" were not created.
  EXPECT_EQ("", Listing(At("empty")));
}

// Totals of the full listing: stored 9 + 0 + 3 + 10 + 5 = 27 bytes and unpacked 10 + 0 + 3 + 10 +
// 5 = 28, where the compressed entry counts 9 stored and 10 unpacked and is marked "c".
TEST_F(ToolsRun, ListShowsEveryEntryThenTheTotals) {
  WriteSystem();
  TRunResult r = Run({"-l", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // Both copies of data/ball.o are listed, since the list shows every entry of every archive, not
  // only the ones the index picks.
  ExpectOutput(r, Opening() +
                      "zdata_00.big      0          9         10 c data/ball.o\n"
                      "zdata_00.big      1          0          0 - readme\n"
                      "zdata_00.big      2          3          3 - Data/Kit.o\n"
                      "zdata_01.big      0         10         10 - data/ball.o\n"
                      "zdata_01.big      1          5          5 - data/extra.o\n"
                      "5 files in 2 archives, 27 bytes stored, 28 bytes unpacked\n");
  // A mask: letters in any case, '?' one character, '\' as '/', a folder for all below it.
  for (const char* mask : {"DATA/*", "d?ta\\*", "Data/", "data\\"}) {
    // Each spelling matches the four entries under data or Data and leaves out readme.
    SCOPED_TRACE(mask);
    r = Run({"-l", "fs", mask});
    EXPECT_EQ(0, r.ExitCode);
    std::string shown = ReplaceChar(mask, '\\', '/');
    if (shown.back() == '/') shown += "*";
    ExpectOutput(r, Opening() +
                        "zdata_00.big      0          9         10 c data/ball.o\n"
                        "zdata_00.big      2          3          3 - Data/Kit.o\n"
                        "zdata_01.big      0         10         10 - data/ball.o\n"
                        "zdata_01.big      1          5          5 - data/extra.o\n"
                        "4 of 5 files match " + shown +
                        " in 2 archives, 27 bytes stored, 28 bytes unpacked\n");
  }
  // A mask that matches nothing still exits with 0 and reports zero totals.
  r = Run({"-l", "fs", "nothing*"});
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r, Opening() +
                      "0 of 5 files match nothing* in 2 archives, 0 bytes stored, 0 bytes "
                      "unpacked\n");
}

TEST_F(ToolsRun, ListEscapesControlCharactersAndMarksUnreadableEntries) {
  ASSERT_TRUE(MakeDir(At("fs")));
  std::string big = BigArchive({{"tab\there", "x"}, {"gone", "abcd"}});
  // Cutting two bytes leaves "gone" incomplete: its unpacked size and kind are shown as "?" and
  // left out of the unpacked total (1 byte), while its 4 stored bytes still count.
  big.resize(big.size() - 2);  // the last entry's data now run past the file's end
  WriteBytes(At("fs") / "zdata_00.big", big);
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big"}, {}));
  TRunResult r = Run({"-l", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // The tab in the name is printed as \x09, so that each listing line stays one line.
  ExpectOutput(r, "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
                  "zdata_00.big      0          1          1 - tab\\x09here\n"
                  "zdata_00.big      1          4          ? ? gone\n"
                  "2 files in 1 archive, 5 bytes stored, 1 bytes unpacked\n");
}

TEST_F(ToolsRun, ExtractWritesUnpackedFilesIntoFoldersTheIndexedEntryWinning) {
  WriteSystem();
  // The mask "*a*" matches all four names (readme and Data/Kit.o included); the duplicate
  // data/ball.o is written once, taken from the copy the index names.
  TRunResult r = Run({"-x", "fs", "*a*", "out"});  // out is made
  EXPECT_EQ(0, r.ExitCode);
  const std::string from0 = " of " + Fs("zdata_00.big") + " -> out" + kSep;
  const std::string from1 = " of " + Fs("zdata_01.big") + " -> out" + kSep;
  // The lines follow the order of the archives' entries, not the order of the index records.
  ExpectOutput(r, Opening() +
                      "NOTE   extracting files: data/ball.o" + from1 + "data" + kSep +
                      "ball.o (10 bytes)\n"
                      "NOTE   extracting files: readme" + from0 + "readme (0 bytes)\n"
                      "NOTE   extracting files: Data/Kit.o" + from0 + "Data" + kSep +
                      "Kit.o (3 bytes)\n"
                      "NOTE   extracting files: data/extra.o" + from1 + "data" + kSep +
                      "extra.o (5 bytes)\n"
                      "4 files extracted into out\n");
  // "Data" and "data" are one folder on Windows and under the letter-case lookup.
  EXPECT_EQ("newer ball", ReadBytes(At("out") / "data" / "ball.o"));
  EXPECT_EQ("extra", ReadBytes(At("out") / "data" / "extra.o"));
  EXPECT_EQ("kit", ReadBytes(At("out") / "data" / "Kit.o"));
  // An empty entry gives an empty file, not a missing one.
  EXPECT_EQ("", ReadBytes(At("out") / "readme"));
  EXPECT_EQ("data/ readme ", Listing(At("out")));
  EXPECT_EQ("ball.o extra.o Kit.o ", Listing(At("out") / "data"));

  // The compressed one comes out decompressed, over the file already there.
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "zdata_01.big"},
                                             {{"data/ball.o", 0, 10, 0, 1}}));
  // The index now names only the compressed copy in archive 0, so that copy wins and overwrites
  // the earlier "newer ball" file with the ten unpacked bytes.
  r = Run({"-x", "fs", "data/ball.o", "out"});
  EXPECT_EQ(0, r.ExitCode);
  // Ten "a" bytes prove that the entry was unpacked, not copied as it is stored.
  EXPECT_EQ(std::string(10, 'a'), ReadBytes(At("out") / "data" / "ball.o"));
  EXPECT_EQ("ball.o extra.o Kit.o ", Listing(At("out") / "data"));

  // A mask that matches nothing is a FATAL error with exit code 1 for -x, unlike -l.
  r = Run({"-x", "fs", "*.txt", "out"});
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, Opening() + "FATAL   extracting files: No file in fs matches '*.txt'\n");
  // Nothing matching makes no folder.
  r = Run({"-x", "fs", "*.txt", "new"});
  // The target folder is created only once there is something to write into it.
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_FALSE(PathExists(At("new")));
}

TEST_F(ToolsRun, ExtractSkipsUnsafeNamesAndDamagedDataWritingNothingForThem) {
  ASSERT_TRUE(MakeDir(At("fs")));
  ASSERT_TRUE(MakeDir(At("run")));
  // Six names that must not become paths, one entry with damaged compressed data, and one sound
  // entry that alone is written.
  WriteBytes(At("fs") / "zdata_00.big",
             BigArchive({{"../evil", "E"}, {"/abs", "A"}, {"a/../../up", "U"}, {"c:/drive", "D"},
                         {"ctl\x01/x", "C"}, {"a//b", "B"}, {"data/broken.o", kBroken},
                         {"data/good.o", "good"}}));
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big"}, {}));
  // Run from a sibling folder, so that any write outside "out" would show up in the listings
  // below.
  TRunResult r = RunProgram(At("run"), {"-x", ".." + kSep + "fs", "*", "out"});
  EXPECT_EQ(0, r.ExitCode);
  const std::string a = " of .." + kSep + Fs("zdata_00.big");
  EXPECT_EQ(kBanner +
                "NOTE   mounting dorv FS: Opening .." + kSep + Fs("zdata_00.big") + "\n"
                "WARNING   extracting files: Skipping '../evil'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping '/abs'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping 'a/../../up'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping 'c:/drive'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping 'ctl\\x01/x'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping 'a//b'" + a + ": it can't be a path\n"
                "WARNING   extracting files: Skipping 'data/broken.o'" + a +
                ": its compressed data are damaged (the command at byte 10 is malformed: it "
                "copies from before the start of the data)\n"
                "NOTE   extracting files: data/good.o" + a + " -> out" + kSep + "data" + kSep +
                "good.o (4 bytes)\n"
                "1 file extracted into out\n",
            r.Out);
  // The run's folder holds only its log and the output folder, and the file-system folder keeps
  // its two files.
  EXPECT_EQ("dorvFS.log out/ ", Listing(At("run")));
  EXPECT_EQ("data/ ", Listing(At("run") / "out"));
  EXPECT_EQ("good.o ", Listing(At("run") / "out" / "data"));
  EXPECT_EQ("fs/ run/ ", Listing(tmp_.Path()));
  EXPECT_EQ("dorv.fat zdata_00.big ", Listing(At("fs")));

  // Only damaged or unsafe entries match: nothing is written, and the run says so.
  r = RunProgram(At("run"), {"-x", ".." + kSep + "fs", "data/broken.o", "out2"});
  // An extraction in which every match is skipped ends with exit code 1 and leaves its target
  // empty.
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ("", Listing(At("run") / "out2"));
}

TEST_F(ToolsRun, TestFindsNoProblemInASoundSystem) {
  ASSERT_TRUE(MakeDir(At("fs")));
  // The middle archive is marked false and the output shows it is never opened; only archives 0
  // and 2 get header files.
  std::vector<TFixtureArchive> archives = {{true, {{"data/a.o", "A"}, {"b", ""}}},
                                           {false, {}},
                                           {true, {{"c", "see"}}}};
  // The 3 passed here goes with the three fixture archives.
  WriteFileSystem(At("fs"), archives, 3);
  WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(archives[0].Entries));
  WriteBytes(At("fs") / "zdata_02.bh", HeaderFile(archives[2].Entries));
  TRunResult r = Run({"-t", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // The byte total in the summary is the combined length of the two archive files that exist.
  const int64_t bytes = static_cast<int64_t>(ReadBytes(At("fs") / "zdata_00.big").size() +
                                             ReadBytes(At("fs") / "zdata_02.big").size());
  ExpectOutput(r, "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
                  "NOTE   mounting dorv FS: Opening " + Fs("zdata_02.big") + "\n"
                  "Tested fs: 2 archives, 3 files, " + std::to_string(bytes) +
                  " bytes: no problems found\n");
}

// Covers both kinds of index fault: those -fix resolves by rebuilding from the archives, and a
// duplicate name that stays after the rebuild.
TEST_F(ToolsRun, TestReportsAStaleIndexAndHeaderAsRepairedByFix) {
  WriteSystem();  // its index holds records for archive 0 only, one of them for another entry
  // Exit code 1 means the test found at least one problem.
  TRunResult r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  const std::string t = "WARNING   testing dorv FS: ";
  EXPECT_NE(std::string::npos,
            r.Out.find(t + "'data/extra.o' (entry 1 of " + Fs("zdata_01.big") +
                       ") is not in dorv.fat\n"));
  EXPECT_NE(std::string::npos,
            r.Out.find(t + "'data/ball.o' is in " + Fs("zdata_00.big") +
                       " (entry 0) and again in " + Fs("zdata_01.big") +
                       " (entry 0); the game reads the one in " + Fs("zdata_01.big") +
                       " (entry 0)\n"));
  // Once -fix has rebuilt the index, only the name in two archives is left.
  WriteBytes(At("fs") / "zdata_01.bh", "stale");
  // The header file was overwritten with junk just before; after -fix no header warning is left,
  // so -fix wrote the header files too.
  ASSERT_EQ(0, Run({"-fix", "fs"}).ExitCode);
  r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ(Crlf(r.Out), r.Log);
  // Cuts off the banner and the mount lines so that only the warnings before the "Tested" summary
  // remain.
  const std::string after = r.Out.substr(kBanner.size() + Opening().size());
  EXPECT_EQ(t + "'data/ball.o' is in " + Fs("zdata_00.big") + " (entry 0) and again in " +
                Fs("zdata_01.big") + " (entry 0); the game reads the one in " +
                Fs("zdata_00.big") + " (entry 0)\n",
            after.substr(0, after.find("Tested")));

  // Only the index and a header file stale: -fix repairs all.
  ASSERT_TRUE(MakeDir(At("fs2")));
  // A sound one-archive system whose header file is never written, so it counts as missing.
  std::vector<TFixtureArchive> archives = {{true, {{"a", "A"}, {"b", "BB"}}}};
  WriteFileSystem(At("fs2"), archives, 1);
  // Record 1 names "b" but points at entry 0, which is "a"; record 2 points at archive 3, which
  // the index does not list; "b" then has no record of its own.
  WriteBytes(At("fs2") / "dorv.fat",
             FatIndex({"zdata_00.big"}, {{"a", 0, 1, 0, 0}, {"b", 0, 2, 0, 0}, {"c", 5, 0, 3, 0}}));
  // The four problems are counted, and since all of them lie in the index and headers, the report
  // ends with the advice to run -fix.
  TRunResult s = Run({"-t", "fs2"});
  EXPECT_EQ(1, s.ExitCode);
  const std::string b = "fs2" + kSep + "zdata_00.big";
  ExpectOutput(s, "NOTE   mounting dorv FS: Opening " + b + "\n" +
                      t + "fs2" + kSep + "zdata_00.bh is missing\n" +
                      t + "dorv.fat record 1 points at 'a' (entry 0 of " + b +
                      "), whose name has another key\n" +
                      t + "dorv.fat record 2 points at archive 3, which is not present\n" +
                      t + "'b' (entry 1 of " + b + ") is not in dorv.fat\n"
                      "Tested fs2: 1 archive, 2 files, " +
                      std::to_string(ReadBytes(At("fs2") / "zdata_00.big").size()) +
                      " bytes: 4 problems found\n"
                      "Only dorv.fat and the header files are out of date: dorvFS.exe -fix fs2 "
                      "rebuilds them from the archives\n");
  // After -fix the same folder tests clean, with exit code 0.
  ASSERT_EQ(0, Run({"-fix", "fs2"}).ExitCode);
  EXPECT_EQ(0, Run({"-t", "fs2"}).ExitCode);
}

TEST_F(ToolsRun, TestReportsDamageThatFixDoesNotRepair) {
  ASSERT_TRUE(MakeDir(At("fs")));
  std::vector<TFixtureEntry> entries = {{"packed", kBroken}, {"tail", "0123456789"}};
  std::string big = BigArchive(entries);
  // Dropping the last four bytes makes "tail" run past the end of the archive; the reported offset
  // and length come from the archive itself.
  big.resize(big.size() - 4);  // "tail" now runs past the end
  WriteBytes(At("fs") / "zdata_00.big", big);
  WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(entries));
  // Exactly 14 bytes that are not an archive; they count in the byte total (big.size() + 14) but
  // not as a file.
  WriteBytes(At("fs") / "zdata_01.big", "not an archive");
  // An empty archive that exists but is not named in the index: it is reported but not opened, so
  // it adds neither files nor bytes.
  WriteBytes(At("fs") / "zdata_07.big", BigArchive({}));
  // An archive name that leads out of the folder is refused at mount time, before anything is
  // opened.
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "zdata_01.big", "../up.big"},
                                             {{"packed", 0, 8, 0, 1}}));
  // Five problems: the truncated entry, the damaged compressed data, the unreadable archive, the
  // escaping name and the unlisted archive.
  TRunResult r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  const std::string t = "WARNING   testing dorv FS: ";
  const std::string b = Fs("zdata_00.big");
  ExpectOutput(r,
               "WARNING   mounting dorv FS: Archive name ../up.big leaves fs; it is not opened\n"
               "NOTE   mounting dorv FS: Opening " + b + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n" +
               t + "'tail' (entry 1 of " + b + ") lies outside the file: offset 512, size 10, "
               "archive length " + std::to_string(big.size()) + "\n" +
               t + "'packed' (entry 0 of " + b + "): its compressed data are damaged: the "
               "command at byte 10 is malformed: it copies from before the start of the data\n" +
               t + Fs("zdata_01.big") + " is not a readable BIG archive\n" +
               t + "dorv.fat names the archive '../up.big', which leaves fs\n" +
               t + Fs("zdata_07.big") + " is not named in dorv.fat: the game does not read it\n"
               "Tested fs: 2 archives, 2 files, " + std::to_string(big.size() + 14) +
               " bytes: 5 problems found\n");
}

// The read-only modes on a folder the user may only read: an unprivileged user on POSIX (the
// suite may run as root), read-only files everywhere. A packed archive is read through a
// scratch copy: the folder keeps every byte and no new file.
TEST_F(ToolsRun, ReadOnlyFolderIsReadAndLeftExactlyAsItWas) {
  ASSERT_TRUE(MakeDir(At("fs")));
  ASSERT_TRUE(MakeDir(At("run")));
  ASSERT_TRUE(MakeFolderOpenToAll(At("run")));
  std::vector<TFixtureEntry> entries = {{"data/ball.o", kTenA}, {"plain", "plain bytes"}};
  // The whole archive is wrapped in a literal-only stream, so the program must unpack it into a
  // scratch copy before it can read any entry.
  WriteBytes(At("fs") / "zdata_00.big", LiteralStream(BigArchive(entries)));
  WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(entries));
  WriteBytes(At("fs") / "dorv.fat",
             FatIndex({"zdata_00.big"}, {{"data/ball.o", 0, 10, 0, 1}, {"plain", 1, 11, 0, 0}}));
  // Listing and bytes taken before the folder is locked, to be compared after all four runs.
  const std::string before = Listing(At("fs"));
  const std::string packed = ReadBytes(At("fs") / "zdata_00.big");
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  // Files and folder are both made read-only, so that no open for writing and no file creation can
  // succeed.
  for (const char* f : {"zdata_00.big", "zdata_00.bh", "dorv.fat"}) {
    ASSERT_TRUE(MakeReadOnly(At("fs") / f));
  }
  ASSERT_TRUE(MakeFolderReadOnly(At("fs")));
  const std::string fs = ".." + kSep + "fs";

  TRunResult r = RunProgramUnprivileged(At("run"), {"-l", fs});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("zdata_00.big      0          9         10 c data/ball.o\n"));
  r = RunProgramUnprivileged(At("run"), {"-t", fs});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find(": no problems found\n"));
  r = RunProgramUnprivileged(At("run"), {"-x", fs, "*", "out"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ(std::string(10, 'a'), ReadBytes(At("run") / "out" / "data" / "ball.o"));
  EXPECT_EQ("plain bytes", ReadBytes(At("run") / "out" / "plain"));
  // The dry-run script plans a change that would rebuild the packed archive; -n must only describe
  // it.
  WriteBytes(At("run") / "s.dfs", "mountfs " + fs + "\n-r plain, s.dfs\n");
  r = RunProgramUnprivileged(At("run"), {"-n", "s.dfs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find(fs + kSep + "zdata_00.big: rebuilt"));

  // The locked folder has no new file and the archive and index are unchanged byte for byte.
  EXPECT_EQ(before, Listing(At("fs")));
  EXPECT_EQ(packed, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
  ASSERT_TRUE(MakeFolderOpenToAll(At("fs")));
}

// The test reports each kind of problem for its first 20 occurrences, then how many more;
// its summary counts them all.
TEST_F(ToolsRun, TestShowsTwentyOfAKindAndCountsTheRest) {
  ASSERT_TRUE(MakeDir(At("fs")));
  const std::vector<TFixtureEntry> entries = {{"kit", "kit"}};
  WriteBytes(At("fs") / "zdata_00.big", BigArchive(entries));
  WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(entries));
  std::vector<TFixtureRecord> records = {{"kit", 0, 3, 0, 0}};
  // 25 records for names that exist nowhere, each pointing at archive 1, whose index name is the
  // empty string.
  for (int i = 0; i < 25; ++i) records.push_back({"lost_" + std::to_string(i), 0, 1, 1, 0});
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", ""}, records));
  TRunResult r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  const std::string line = "WARNING   testing dorv FS: dorv.fat record ";
  size_t shown = 0;
  // Counts every occurrence of the record-warning prefix; the "5 more problems" line starts
  // differently and is not counted.
  for (size_t at = r.Out.find(line); at != std::string::npos; at = r.Out.find(line, at + 1)) ++shown;
  EXPECT_EQ(20u, shown) << r.Out;
  EXPECT_NE(std::string::npos,
            r.Out.find("WARNING   testing dorv FS: 5 more problems of this kind: records that "
                       "point at an archive not present\n"))
      << r.Out;
  // The summary counts all 25 problems, not only the 20 printed.
  EXPECT_NE(std::string::npos, r.Out.find(": 25 problems found\n")) << r.Out;
}

// The lines of `out` from the one that starts with `from`, without those that start with any
// of `skip`.
std::string LinesFrom(const std::string& out, const std::string& from,
                      const std::vector<std::string>& skip = {}) {
  // Starts at the first place `from` occurs in `out`, wherever it is, and copies whole lines from
  // there to the end.
  std::string kept;
  size_t at = out.find(from);
  if (at == std::string::npos) return "(no line starts with " + from + ")";
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at + 1);
    bool drop = false;
    // A line is dropped when it starts with any of the prefixes in `skip`.
    for (const std::string& s : skip) drop = drop || line.rfind(s, 0) == 0;
    if (!drop) kept += line;
    at = end + 1;
  }
  return kept;
}

// Fixture for -n: an index that names a second archive that does not exist, three replacement
// files and a script of nine lines exercising copy, both mounts, replace, compressed add and
// extract.
class DryRun : public ToolsRun {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDir(At("fs")));
    ASSERT_TRUE(MakeDir(At("new")));
    a0_ = {{"data/ball.o", "BALL"}, {"data/crowd.o", "crowd"}, {"kit", "KIT"}};
    WriteBytes(At("fs") / "zdata_00.big", BigArchive(a0_));
    // zdata_01.big is named in the index but never written.
    WriteBytes(At("fs") / "dorv.fat",
               FatIndex({"zdata_00.big", "zdata_01.big"},
                        {{"data/ball.o", 0, 4, 0, 0}, {"data/crowd.o", 1, 5, 0, 0},
                         {"kit", 2, 3, 0, 0}}));
    WriteBytes(At("new") / "ball.o", "ball");
    WriteBytes(At("new") / "crowd.o", "a larger crowd");
    WriteBytes(At("new") / "stadium.o", std::string(600, 's'));
    // The lines are counted from 0 in the program's messages: the last two lines, 7 and 8, are the
    // ones the script reader passes over, one for its letter case and one for the tab after "-r".
    WriteBytes(At("script.dfs"),
               "-cp extra.big, fs" + kSep + "zdata_00.big\n"
               "mountfs fs\n"
               "mountbig extra.big, x\n"
               "-r data/ball.o, new" + kSep + "ball.o, x\n"
               "-r data/crowd.o, new" + kSep + "crowd.o\n"
               "-a data/stadium.o|c, new" + kSep + "stadium.o\n"
               "-e kit, new" + kSep + "kit.o\n"
               "MountBig extra.big, y\n"
               "-r\tkit, new" + kSep + "ball.o\n");
  }
};

TEST_F(DryRun, PrintsThePlanOfTheRunAndChangesNothing) {
  // A snapshot of the whole tree, so that anything the dry run writes other than its log shows up.
  const std::string before = Snapshot(tmp_.Path());
  TRunResult r = Run({"-n", "script.dfs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ(Crlf(r.Out), r.Log);
  const std::string b0 = Fs("zdata_00.big");
  const std::string n = "new" + kSep;
  // Compares the output up to the "Working folder" part; the space lines that follow are checked
  // separately below.
  EXPECT_EQ(kBanner +
                "NOTE   Parsing script: Line 0: Dry run: would copy file right now: " + b0 +
                " to extra.big, then unpack the copy if it is compressed\n"
                "Lines the script reader passes over:\n"
                "  Line 7: MountBig extra.big, y - 'MountBig' is the command 'mountbig' in other "
                "letter case; commands are case-sensitive\n"
                "  Line 8: -r\\x09kit, " + n + "ball.o - '-r' is followed by a tab; a command is "
                "followed by a space\n"
                "NOTE   Dry run: extra.big would be a copy of " + b0 + "; its plan is made on " +
                b0 + "\n"
                "NOTE   mounting dorv FS: Opening " + b0 + "\n"
                "NOTE   mounting bigs: Opening " + b0 + "\n"
                "NOTE   prepairing external files: Compressing " + n + "stadium.o\n"
                "\n"
                "Plan of the run (a dry run: nothing was copied or changed):\n" +
                b0 + ": rebuilt (unpacked into ~~tmp: 80 bytes; new archive about 1035 bytes)\n"
                "  replace data/crowd.o (5 bytes in the archive) from " + n + "crowd.o (14 bytes)\n"
                "  add data/stadium.o from " + n + "stadium.o~ (11 bytes, compressed from " + n +
                "stadium.o)\n"
                "  extract kit (3 bytes in the archive) to " + n + "kit.o\n"
                "extra.big (a copy of " + b0 + "): worked in place\n"
                "  replace data/ball.o (4 bytes in the archive) from " + n + "ball.o (4 bytes)\n",
            r.Out.substr(0, r.Out.find("Working folder")));
  // The first 54 characters of the space line give the folder and the foretold size, and exclude
  // the figures after them.
  EXPECT_EQ("Beside the archives in fs: 1035 bytes needed at most, ",
            LinesFrom(r.Out, "Beside").substr(0, 54));
  EXPECT_EQ("Compressed copies in new: 11 bytes needed at most, ",
            LinesFrom(r.Out, "Compressed copies").substr(0, 51));
  // The dry run's log is the only file it may add, so it is removed before the tree is compared
  // with the snapshot.
  ASSERT_TRUE(RemoveFile(At("dorvFS.log")));
  EXPECT_EQ(before, Snapshot(tmp_.Path()));

  // The run itself does what the plan said, and its rebuilt archive has the size foretold.
  TRunResult real = Run({"script.dfs"});
  // The real run follows the same script on the same files, so its rebuilt archive must be exactly
  // the 1035 bytes the plan gave.
  EXPECT_EQ(0, real.ExitCode);
  EXPECT_EQ(1035u, ReadBytes(At("fs") / "zdata_00.big").size());
  // The copy worked in place holds the new four bytes of data/ball.o at offset 256.
  EXPECT_EQ("ball", ReadBytes(At("extra.big")).substr(256, 4));
}

// Each case must end with the same last line a real run would end with, exit with code 1 and leave
// fs untouched.
TEST_F(DryRun, EndsWithExitCodeOneWhereTheRunWouldEndOnAFatal) {
  WriteBytes(At("notbig.big"), "not an archive");
  WriteBytes(At("bad.dfs"), "mountbig notbig.big, q\n-r a, new" + kSep + "ball.o, q\n");
  WriteBytes(At("none.dfs"), "; nothing to do\nmountfs fs\n");
  struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"-n"}, "Please specify a script file!\n"},
      {{"-n", "missing.dfs"},
       "FATAL   Parsing script: Line 0: Unable to open script file: 'missing.dfs'\n"},
      {{"-n", "none.dfs"}, "FATAL   Parsing script: Line 2: No correct actions found in 'none.dfs'\n"},
      {{"-n", "bad.dfs"}, "FATAL   mounting bigs: Error opening notbig.big\n"},
  };
  const std::string before = Snapshot(At("fs"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    TRunResult r = Run(c.args);
    EXPECT_EQ(1, r.ExitCode);
    ASSERT_GE(r.Out.size(), c.last.size());
    // Only the last line of the output is compared; the lines before it differ from case to case.
    EXPECT_EQ(c.last, r.Out.substr(r.Out.size() - c.last.size()));
    EXPECT_EQ(Crlf(r.Out), r.Log);
  }
  EXPECT_EQ(before, Snapshot(At("fs")));
}

// The archive, road and disk file of each task, as "<archive>|<road>|<action>|<disk file>", and
// the WARNINGs of reading and task planning: from the plan of a dry run (`plan` true) or from
// the lines of the run.
std::vector<std::string> WhatIsDone(const std::string& out, bool plan) {
  // Each entry is one task as "archive|road|action|disk file", or a whole WARNING line from
  // reading the script, loading the tasks or preparing external files.
  std::vector<std::string> done;
  // Strips a " (a copy of ...)" suffix and any folder part, so "extra.big (a copy of
  // fs/zdata_00.big)" and "fs/zdata_00.big" become "extra.big" and "zdata_00.big".
  auto base = [](std::string name) {
    const size_t copy = name.find(" (a copy of ");
    if (copy != std::string::npos) name.erase(copy);
    return name.substr(name.find_last_of("/\\") + 1);
  };
  // The text between the first `a` and the next `b` after it.
  auto between = [](const std::string& line, const std::string& a, const std::string& b) {
    const size_t from = line.find(a) + a.size();
    return line.substr(from, line.find(b, from) - from);
  };
  // The text after the last `a`, for targets that end their line.
  auto after_last = [](const std::string& line, const std::string& a) {
    return line.substr(line.rfind(a) + a.size());
  };
  std::string archive, road;
  bool in_plan = false;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    // WARNING lines are kept in both modes, so a task refused in the plan must be refused in the
    // same words in the run.
    for (const char* stage : {"WARNING   Parsing script", "WARNING   loading tasks",
                              "WARNING   prepairing external files"}) {
      if (line.rfind(stage, 0) == 0) done.push_back(line);
    }
    if (plan) {
      // Plan lines are read only between the "Plan of the run" header and the "Working folder"
      // section.
      if (line.rfind("Plan of the run", 0) == 0) in_plan = true;
      if (line.rfind("Working folder", 0) == 0) in_plan = false;
      if (!in_plan || line.rfind("Plan of the run", 0) == 0) continue;
      if (line == "  no archive would be changed") continue;
      // A line without indent is an archive header such as "fs/zdata_00.big: rebuilt (...)": it
      // sets the archive and road used by the task lines under it.
      if (line.rfind("  ", 0) != 0) {
        archive = base(line.substr(0, line.find(": ")));
        road = line.find(": worked in place") != std::string::npos ? "in place" : "rebuilt";
        continue;
      }
      // Task lines look like "  replace data/crowd.o (5 bytes ...) from new/crowd.o (14 bytes)",
      // giving "replace" and "new/crowd.o"; an extract line takes the text after its last " to ".
      const std::string action = between(line, "  ", " ");
      const std::string disk = action == "extract" ? after_last(line, " to ")
                                                   : between(line, " from ", " (");
      done.push_back(archive + "|" + road + "|" + action + "|" + disk);
      continue;
    }
    // Run lines: the in-place and the rebuilt modes use different wording, and each is mapped to
    // the same four fields as a plan line.
    if (line.find("In-BIG Replacing of ") != std::string::npos) {
      done.push_back(base(between(line, " into ", " from ")) + "|in place|replace|" +
                     after_last(line, " from "));
    } else if (line.find("In-BIG Exporting of ") != std::string::npos) {
      done.push_back(base(between(line, " from ", " to ")) + "|in place|extract|" +
                     after_last(line, " to "));
    } else {
      // Only lines that report a copied file count, so that other lines with the same words are
      // not taken as tasks.
      for (const auto& [words, action] : {std::pair{"Replacing in unpacked ", "replace"},
                                          std::pair{"Adding to unpacked ", "add"}}) {
        if (line.find(words) == std::string::npos) continue;
        if (line.find(": file copied ") == std::string::npos) continue;
        done.push_back(base(between(line, words, ": file copied ")) + "|rebuilt|" + action +
                       "|" + between(line, ": file copied ", " to "));
      }
      if (line.find("Extracing from unpacked ") != std::string::npos &&
          line.find(": file copied ") != std::string::npos) {
        done.push_back(base(between(line, "Extracing from unpacked ", ": file copied ")) +
                       "|rebuilt|extract|" + after_last(line, " to "));
      }
    }
  }
  return done;
}

TEST_F(DryRun, SaysWhatTheRunDoes) {
  const std::string n = "new" + kSep;
  const std::string b0 = Fs("zdata_00.big");
  struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"in place", "mountfs fs\n-r data/ball.o, " + n + "ball.o\n-e kit, " + n + "kit.o\n"},
      {"rebuilt, with a compressed add and an add-or-replace",
       "mountfs fs\n-r data/crowd.o, " + n + "crowd.o\n-a data/stadium.o|c, " + n +
           "stadium.o\n-ar data/ball.o, " + n + "ball.o\n-ar data/new.o, " + n + "ball.o\n"},
      {"tasks refused", "mountfs fs\n-r nothere, " + n + "ball.o\n-a data/ball.o, " + n +
                            "ball.o\n-e missing, " + n + "m.o\n-r kit, " + n + "gone.o\n"},
      {"a copy replaces", "-cp " + n + "copy.o, " + n + "crowd.o\nmountfs fs\n-r data/crowd.o, " +
                              n + "copy.o\n"},
      {"a compressed copy is added", "-cp " + n + "packed.o|c, " + n +
                                         "stadium.o\nmountfs fs\n-a data/packed.o, " + n +
                                         "packed.o\n-r kit, " + n + "packed.o\n"},
      {"a copy onto an archive is refused",
       "mountfs fs\n-cp " + b0 + ", " + n + "stadium.o\n-r data/ball.o, " + n + "ball.o\n"},
      {"a copied archive is mounted",
       "-cp extra.big, " + b0 + "\nmountfs fs\nmountbig extra.big, x\n-r data/ball.o, " + n +
           "ball.o, x\n-r data/crowd.o, " + n + "crowd.o, x\n-e kit, " + n + "kit.o, x\n"},
  };
  // k runs across all cases and both runs, so every run gets a fresh folder of its own.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The dry run and the run each start from the same folder.
    std::vector<std::string> seen[2];
    // Run 0 is the dry run and run 1 the real run, each on an identical copy of the fixture's
    // files.
    for (int run = 0; run < 2; ++run) {
      const std::string dir = At("case" + std::to_string(k++));
      ASSERT_TRUE(MakeDir(dir));
      ASSERT_TRUE(MakeDir(dir / "fs"));
      ASSERT_TRUE(MakeDir(dir / "new"));
      for (const char* f : {"zdata_00.big", "dorv.fat"}) {
        WriteBytes(dir / "fs" / f, ReadBytes(At("fs") / f));
      }
      for (const char* f : {"ball.o", "crowd.o", "stadium.o"}) {
        WriteBytes(dir / "new" / f, ReadBytes(At("new") / f));
      }
      WriteBytes(dir / "job.dfs", c.script);
      const TRunResult r = RunProgram(dir, run == 0 ? std::vector<std::string>{"-n", "job.dfs"}
                                                    : std::vector<std::string>{"job.dfs"});
      EXPECT_EQ(0, r.ExitCode) << r.Out;
      // Both outputs are reduced to task lists, which must match entry for entry and in the same
      // order.
      seen[run] = WhatIsDone(r.Out, run == 0);
    }
    // An empty list on both sides would match trivially, so the plan must contain at least one
    // task or warning.
    EXPECT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST_F(DryRun, EndsWhereTheRunEndsOnACopyTooLargeToCompress) {
  // 16777216 bytes is 2^24; the real run's last line shows the program refuses to compress a file
  // of that size.
  WriteBytes(At("new") / "huge.bin", std::string(16777216, 'h'));
  WriteBytes(At("job.dfs"), "-cp new" + kSep + "huge.o|c, new" + kSep + "huge.bin\nmountfs fs\n");
  // The last non-empty line: for "a\nb\n", end is 2, rfind gives 1, and substr(2, 1) is "b".
  auto last_line = [](const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    return out.substr(out.rfind('\n', end) + 1, end - out.rfind('\n', end));
  };
  const TRunResult plan = Run({"-n", "job.dfs"});
  EXPECT_EQ(1, plan.ExitCode);
  // The dry run only plans the copy, so the compressed copy is never written.
  EXPECT_FALSE(FileExists(At("new") / "huge.o"));
  const TRunResult run = Run({"job.dfs"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, last_line(run.Out).find("Cannot compress file new" + kSep +
                                                        "huge.o: its 16777216 bytes are more"))
      << run.Out;
  // The dry run must stop on the same final line as the real run.
  EXPECT_EQ(last_line(run.Out), last_line(plan.Out));
}

}  // namespace
}  // namespace dorv
