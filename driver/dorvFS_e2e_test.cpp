// End-to-end scenarios: the built program runs in a fresh folder; each test checks exit code,
// console lines, dorvFS.log bytes and the files left behind. The same scenarios run against
// the native program and, in the Windows suite, against dorvFS.exe under Wine.
#include <gtest/gtest.h>

#include "common/platform.h"
#include "compr/dorvCompr.h"
#include "common/dorvint.h"
#include "common/test_util.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

// The platform's path separator as a one-character string, so expected messages match the paths
// the program joins on either platform.
const std::string kSep(1, kPathSep);

// Each test gets a fresh temporary folder, which is the program's working directory. That is where
// dorvFS.log and every relative path given in the arguments or a script end up.
class EndToEnd : public ::testing::Test {
 protected:
  // Runs the built program in tmp_ and returns its exit code, its console text and the bytes of
  // the dorvFS.log it left there.
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  // Joins `rel` onto the temporary folder, so setup and checks use the same files the program sees
  // through relative names.
  std::string At(const std::string& rel) { return tmp_ / rel; }
  // The console and the log carry the same lines, but the log's end in CR LF.
  void ExpectOutput(const TRunResult& r, const std::string& lines) {
    // The whole console text must match, banner included, so any extra, missing or reordered line
    // fails the test.
    EXPECT_EQ(kBanner + lines, r.Out);
    // The log must hold the same lines as the console; Crlf turns each line end into CR LF, the
    // form LogLine writes to the log.
    EXPECT_EQ(Crlf(kBanner + lines), r.Log);
  }

  // One folder per test, so no file written by one run can leak into the next test.
  TScopedTempDir tmp_;
};

// With no arguments the run fails before any mode is chosen.
TEST_F(EndToEnd, NoArgumentsAsksForAScriptAndShowsUsage) {
  TRunResult r = Run({});
  EXPECT_EQ(1, r.ExitCode);
  // The "Please specify" line reaches only the console; the log check below shows it holds just
  // the banner and usage.
  EXPECT_EQ(kBanner + "Please specify a script file!\n" + kUsage, r.Out);
  EXPECT_EQ(Crlf(kBanner + kUsage), r.Log);
}

// Each case has one argument that names no existing folder ("fs" and "src" do exist). Each run
// must stop at its argument test, with exit 1, one "Can't find" line, and nothing written into fs.
TEST_F(EndToEnd, DirectoryTestsStopBeforeAnythingIsTouched) {
  ASSERT_TRUE(MakeDir(At("fs")));
  ASSERT_TRUE(MakeDir(At("src")));
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-fix"}, "Can't find "},
      {{"-fix", "missing"}, "Can't find missing"},
      {{"-o", "missing", "fs"}, "Can't find missing"},
      {{"-o", "fs", "out"}, "Can't find out"},
      {{"-c", "src", "newfs"}, "Can't find newfs"},
      {{"-c", "nosrc", "fs"}, "Can't find nosrc"},
  };
  // SCOPED_TRACE labels any failure with the expected line, so a failing case can be told apart
  // from the others in the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TRunResult r = Run(c.args);
    EXPECT_EQ(1, r.ExitCode);
    // A bare "-fix" is reported as "Can't find " followed by an empty name, so the missing
    // argument is tested as an empty path.
    ExpectOutput(r, c.line + "\n");
    // An empty listing of fs proves the argument tests run before any file is made there, the log
    // included.
    EXPECT_EQ("", Listing(At("fs")));
  }
}

TEST_F(EndToEnd, ModeWordsAreCaseSensitive) {
  TRunResult r = Run({"-FIX", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, "FATAL   Parsing script: Line 0: Unable to open script file: '-FIX'\n");
}

TEST_F(EndToEnd, FolderWithoutIndexIsReportedAndFixMakesOneFromItsArchives) {
  ASSERT_TRUE(MakeDir(At("fs")));
  ASSERT_TRUE(MakeDir(At("out")));
  // The cause after the colon is the system's error text for a missing file.
  const std::string no_index = "Cannot open file fs" + kSep + "dorv.fat: No such file or directory\n";
  // Nothing to read: -o and -fix of a folder with neither index nor archives end at once.
  for (auto args : {std::vector<std::string>{"-fix", "fs"}, {"-o", "fs", "out"}}) {
    // With neither index nor archives, both modes end at once with exit 1 and leave fs empty.
    TRunResult r = Run(args);
    EXPECT_EQ(1, r.ExitCode);
    ExpectOutput(r, no_index);
    EXPECT_EQ("", Listing(At("fs")));
  }
  // Slot 0 is marked absent and holds nothing, and slot 1 holds two entries. Only zdata_01.big is
  // written to disk, so the folder has an archive but still no dorv.fat.
  const std::vector<TFixtureArchive> archives = {{false, {}}, {true, {{"a", "A"}, {"b/c", "BC"}}}};
  WriteBytes(At("fs") / "zdata_01.big", BigArchive(archives[1].Entries));
  // -o still fails on the missing index even though an archive is present: extraction does not
  // fall back to scanning the archives.
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, no_index);
  EXPECT_EQ("", Listing(At("out")));
  // -fix starts from the index -c starts from and fills it from the archives there.
  r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  const std::string fs = "fs" + kSep;
  ExpectOutput(r,
               "NOTE   mounting dorv FS: No dorv.fat found in fs - a new one is made from the "
               "archives present\n"
               "NOTE   mounting dorv FS: Opening " + fs + "zdata_01.big\n"
               "NOTE   forming new fat: Rewriting dorv.fat\n"
               "NOTE   forming new BH files: " + fs + "zdata_01.bh generated\n");
  // The new index must equal FatFor's bytes exactly; comparing hex strings makes a mismatch
  // readable in the failure output.
  EXPECT_EQ(ToHex(FatFor(archives)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
  // With the index in place, -o now works. The entry "b/c" becomes the flat file "b!c", since
  // extraction turns '/' into '!'.
  EXPECT_EQ(0, Run({"-o", "fs", "out"}).ExitCode);
  EXPECT_EQ("a b!c ", Listing(At("out")));
}

// A script whose file system is missing, empty or never named still runs the tasks that target an
// archive mounted with its own id.
TEST_F(EndToEnd, TasksWithoutAMountedFileSystemAreReported) {
  ASSERT_TRUE(MakeDir(At("empty")));
  WriteBytes(At("src"), "source");
  WriteBytes(At("extra.big"), BigArchive({{"e1", "one"}}));
  struct {
    std::string mount;
    std::string parsing;
    std::string why;
  } cases[] = {
      {"mountfs nofs\n",
       "WARNING   Parsing script: Line 0: Folder nofs not found. No dorv FS can be mounted from "
       "it.\n",
       " from nofs: no such folder"},
      {"mountfs empty\n", "", " from empty: it holds no dorv.fat"},
      {"; no file system\n", "", ": no mountfs folder was given"},
  };
  // The same three-action script is used for each case; only its first line and the expected parse
  // warning change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    // The first two actions name no archive id, so they need a mounted file system. The last one
    // targets extra.big through its id "x".
    WriteBytes(At("job.dfs"),
               c.mount + "-e a, x\n-r b, src\nmountbig extra.big, x\n-e e1, got, x\n");
    TRunResult r = Run({"job.dfs"});
    // Refused tasks are WARNINGs, not FATAL entries, so the run still ends with exit code 0.
    EXPECT_EQ(0, r.ExitCode);
    // The two tasks on the file system are reported; the one on the extra archive is done.
    ExpectOutput(r, c.parsing +
                        "NOTE   mounting bigs: Opening extra.big\n"
                        "WARNING   loading tasks: No dorv FS is mounted" + c.why +
                        " - 2 tasks without a big id are not carried out\n"
                        "NOTE   working with bigs: In-BIG Exporting of e1 from extra.big to got\n"
                        "NOTE   2 of the 3 actions of job.dfs were not carried out; the WARNING "
                        "lines above say why\n");
    // The extraction from extra.big did take place; removing "got" keeps the next case from
    // finding an earlier run's file.
    EXPECT_EQ("one", ReadBytes(At("got")));
    RemoveFile(At("got"));
    // The empty folder is only read: no dorv.fat or other file appears in it.
    EXPECT_EQ("", Listing(At("empty")));
  }
}

// A file system of archives 0 and 1 (of 99 slots) whose index is out of date.
class FileSystemRun : public EndToEnd {
 protected:
  // Archive 0 has an empty entry and a 300-byte entry, and archive 1 has a second "kit". Together
  // they cover the empty, the larger and the name-in-both cases.
  void SetUp() override {
    ASSERT_TRUE(MakeDir(At("fs")));
    ASSERT_TRUE(MakeDir(At("out")));
    archives_ = {{true, {{"data/ball.o", "BALL DATA"}, {"readme", ""}, {"kit", std::string(300, 'k')}}},
                 {true, {{"data/crowd.o", "crowd"}, {"kit", "second kit"}}}};
    WriteFileSystem(At("fs"), archives_);
    // Rewrites dorv.fat with the two archive names and no file records, so the index no longer
    // lists what the archives hold.
    WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "zdata_01.big"}, {}));
  }
  // Builds the "fs" + separator form in which the program prints paths of archives and header
  // files.
  std::string Fs(const std::string& name) { return "fs" + kSep + name; }

  // The expected contents of the two archives. Tests change entries here and rebuild the expected
  // bytes from it with BigArchive, FatFor and HeaderFile.
  std::vector<TFixtureArchive> archives_;
};

TEST_F(FileSystemRun, FixRebuildsIndexAndHeaderFilesFromTheArchives) {
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
               "NOTE   forming new fat: Rewriting dorv.fat\n"
               "NOTE   forming new BH files: " + Fs("zdata_00.bh") + " generated\n"
               "NOTE   forming new BH files: " + Fs("zdata_01.bh") + " generated\n");
  // The second argument of FatFor is the number of archive names the index keeps: 2 here, the same
  // as the out-of-date index had.
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.bh")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
  // -fix reads the archives and leaves their bytes as they were.
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  // A second run writes the same files again.
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  EXPECT_EQ(0, Run({"-fix", "fs"}).ExitCode);
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
  // Besides the index and the two header files, -fix leaves a ~~undo folder in the file system
  // folder.
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big ~~undo/ ", Listing(At("fs")));
}

TEST_F(FileSystemRun, FixGivesAnUnreadableArchiveAnEmptyHeaderAndLeavesItAlone) {
  // The file keeps its name but holds no archive.
  WriteBytes(At("fs") / "zdata_01.big", "bigf is not the magic");
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ("bigf is not the magic", ReadBytes(At("fs") / "zdata_01.big"));
  // The unreadable archive still gets a header file of these exact 16 bytes, and the file itself
  // stays as it was.
  EXPECT_EQ(ToHex(Hex("42 49 4E 46 10 00 00 00 00 00 00 00 00 00 00 10")),
            ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
  // The index keeps both archive names (count 2) but lists only archive 0's entries.
  EXPECT_EQ(ToHex(FatFor({archives_[0]}, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
}

TEST_F(FileSystemRun, FixLeavesOutEntriesWhoseDataLieOutsideTheArchive) {
  std::string big1 = BigArchive(archives_[1].Entries);
  // Cutting 3 bytes makes the last entry, archive 1's "kit", end past the end of the file.
  big1.resize(big1.size() - 3);  // the last entry now ends past the file
  WriteBytes(At("fs") / "zdata_01.big", big1);
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // Only the start and end of the warning are checked; the text between them is not pinned down
  // here.
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   forming new fat: "));
  EXPECT_NE(std::string::npos, r.Out.find("; it is left out of dorv.fat\n"));
  std::vector<TFixtureArchive> listed = archives_;
  // The expected index drops just that last entry; the entry before it, which still lies within
  // the file, stays listed.
  listed[1].Entries.pop_back();
  EXPECT_EQ(ToHex(FatFor(listed, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
}

TEST_F(FileSystemRun, ArchivesPastNumber255AreNeverOpened) {
  // An index of 300 archive names: a record's archive byte reaches only 0 to 255, so archive
  // 260 is not opened even though its file is there, and gets no header file; the rewritten
  // index keeps all 300 names.
  const std::string big260 = BigArchive({{"far", "away"}});
  WriteBytes(At("fs") / "zdata_260.big", big260);
  // An index of 300 names and no records. Names 256 to 299 are past the byte's range: 300 − 256 =
  // 44, the count the warning gives.
  WriteBytes(At("fs") / "dorv.fat", FatFor({}, 300));
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // Only zdata_00.big and zdata_01.big exist among slots 0 to 255, and no line is printed for the
  // missing ones.
  ExpectOutput(r,
               "WARNING   mounting dorv FS: dorv.fat names 44 archives past number 255; only "
               "archives 0 to 255 can hold files, so those are not opened\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
               "NOTE   forming new fat: Rewriting dorv.fat\n"
               "NOTE   forming new BH files: " + Fs("zdata_00.bh") + " generated\n"
               "NOTE   forming new BH files: " + Fs("zdata_01.bh") + " generated\n");
  // The rewritten index has archive 0 and 1's entries and still all 300 names.
  EXPECT_EQ(ToHex(FatFor(archives_, 300)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  // The archive past 255 keeps its bytes and, as the listing shows, gets no zdata_260.bh.
  EXPECT_EQ(big260, ReadBytes(At("fs") / "zdata_260.big"));
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big zdata_260.big ~~undo/ ",
            Listing(At("fs")));
}

TEST_F(FileSystemRun, WrongIndexMagicIsFatal) {
  // The file begins with a wrong four-byte magic followed by padding, so the index cannot be read
  // at all.
  WriteBytes(At("fs") / "dorv.fat", "BFAX" + std::string(40, '\0'));
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  // A NOTE on how to recover comes before the FATAL line; the run then ends with exit 1.
  ExpectOutput(r, "NOTE   mounting dorv FS: To make a new dorv.fat from the archives, move " +
                      Fs("dorv.fat") + " aside, then run -fix on fs\n"
                      "FATAL   mounting dorv FS: " + Fs("dorv.fat") + " is not a DORV FAT file.\n");
  // The unreadable index is left untouched, so -fix does not overwrite an index it could not read.
  EXPECT_EQ("BFAX" + std::string(40, '\0'), ReadBytes(At("fs") / "dorv.fat"));
}

// The index in this fixture lists no records, so -o extracts by walking the archives themselves,
// one "extracting" line per archive in order.
TEST_F(FileSystemRun, ExtractAllWritesEveryEntryFlatTheLaterArchiveWinning) {
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
               "NOTE   decompiling dorv fs: extracting " + Fs("zdata_00.big") + "\n"
               "NOTE   decompiling dorv fs: extracting " + Fs("zdata_01.big") + "\n");
  // Both archives hold "kit"; archive 1 is extracted second, so its data is the one left in the
  // file.
  EXPECT_EQ("data!ball.o data!crowd.o kit readme ", Listing(At("out")));
  EXPECT_EQ("BALL DATA", ReadBytes(At("out") / "data!ball.o"));
  EXPECT_EQ("second kit", ReadBytes(At("out") / "kit"));
  EXPECT_EQ("", ReadBytes(At("out") / "readme"));
  // -o writes nothing into the file system folder: no header files and no ~~undo folder.
  EXPECT_EQ("dorv.fat zdata_00.big zdata_01.big ", Listing(At("fs")));
}

TEST_F(FileSystemRun, ExtractAllSkipsUnsafeNamesAndWritesNothingOutside) {
  // Archive 1 is replaced by entries named "..", one with backslash ".." parts, and a plain "ok".
  WriteBytes(At("fs") / "zdata_01.big",
             BigArchive({{"..", "dots"}, {"a\\..\\..\\evil", "evil"}, {"ok", "fine"}}));
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_NE(std::string::npos,
            r.Out.find("WARNING   decompiling dorv fs: Skipping entry '..' of " + Fs("zdata_01.big")));
  // The output holds archive 0's files and "ok"; nothing from the replaced archive 1 other than
  // "ok".
  EXPECT_EQ("data!ball.o kit ok readme ", Listing(At("out")));
  // The temporary folder gains only the log, so no entry was written outside "out".
  EXPECT_EQ("dorvFS.log fs/ out/ ", Listing(tmp_.Path()));
}

TEST_F(FileSystemRun, NamesReadFromFilesCannotForgeLines) {
  // An entry name, an archive name of the index and a script's names carry line ends and a
  // terminal escape; every message shows them escaped, on one line.
  WriteBytes(At("fs") / "zdata_01.big", BigArchive({{"x\r\nFATAL   forged", "data"}}));
  // A third archive name with a "../" part and a line break; it is refused because it leads out of
  // fs, and the warning must show it escaped.
  WriteBytes(At("fs") / "dorv.fat",
             FatIndex({"zdata_00.big", "zdata_01.big", "../\r\nFATAL   two"}, {}));
  WriteBytes(At("job.dfs"), "mountfs fs\n-r odd\x1B[2Jname, job.dfs\n-r kit, new\x07" "file\n");
  // Control bytes appear as \xNN, e.g. CR LF as \x0D\x0A, so each message stays on one line.
  const std::string skip = "WARNING   decompiling dorv fs: Skipping entry 'x\\x0D\\x0AFATAL   forged' of " +
                           Fs("zdata_01.big") + ": it can't be a file name\n";
  const std::string leaves = "WARNING   mounting dorv FS: Archive name ../\\x0D\\x0AFATAL   two leaves fs;"
                             " it is not opened\n";
  // The bad archive name is reported before the two archives that are opened; the unusable entry
  // comes after both extraction lines.
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r, leaves +
                      "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
                      "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
                      "NOTE   decompiling dorv fs: extracting " + Fs("zdata_00.big") + "\n"
                      "NOTE   decompiling dorv fs: extracting " + Fs("zdata_01.big") + "\n" +
                      skip);
  // The same fs is mounted by the script; "odd\x1B[2Jname" is in neither archive, so its
  // replacement is refused.
  r = Run({"job.dfs"});
  EXPECT_NE(std::string::npos,
            r.Out.find("\nWARNING   Parsing script: Line 2: File 'new\\x07file' not found. Action "
                       "is skipped.\n"))
      << r.Out;
  EXPECT_NE(std::string::npos,
            r.Out.find("\nWARNING   loading tasks: Can't replace 'odd\\x1B[2Jname' - no such file "
                       "found in bigs\n"))
      << r.Out;
  // No raw ESC byte may reach the console or the log.
  EXPECT_EQ(std::string::npos, r.Out.find('\x1B'));
  EXPECT_EQ(std::string::npos, r.Log.find('\x1B'));
}

// -o on a folder the user may only read: an unprivileged user on POSIX (the suite may run as
// root), read-only files, a packed archive read through a scratch copy.
TEST_F(FileSystemRun, ExtractAllNeedsOnlyReadAccessAndReadsAPackedArchiveThroughACopy) {
  // Archive 0 is stored in its compressed form, so reading it needs an unpacked copy.
  const std::string big0 = BigArchive(archives_[0].Entries);
  const std::string packed = Bytes(Compress(reinterpret_cast<const uint8_t*>(big0.data()), big0.size()));
  WriteBytes(At("fs") / "zdata_00.big", packed);
  const std::string big1 = ReadBytes(At("fs") / "zdata_01.big");
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  // Files and folder are made read-only, so any write into fs, such as unpacking beside the
  // archive, would fail the run.
  for (const char* f : {"zdata_00.big", "zdata_01.big", "dorv.fat"}) {
    ASSERT_TRUE(MakeReadOnly(At("fs") / f));
  }
  ASSERT_TRUE(MakeFolderReadOnly(At("fs")));
  // The run folder and its "out" subfolder are opened to all users, so the unprivileged run can
  // write its log and its output there.
  ASSERT_TRUE(MakeDir(At("run")));
  ASSERT_TRUE(MakeDir(At("run") / "out"));
  ASSERT_TRUE(MakeFolderOpenToAll(At("run")));
  ASSERT_TRUE(MakeFolderOpenToAll(At("run") / "out"));
  // The run starts in "run" and reaches the file system through "..", so the working directory is
  // not the file system folder.
  TRunResult r = RunProgramUnprivileged(At("run"), {"-o", ".." + kSep + "fs", "out"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  const std::string out = At("run") / "out";
  EXPECT_EQ("data!ball.o data!crowd.o kit readme ", Listing(out));
  EXPECT_EQ("BALL DATA", ReadBytes(out / "data!ball.o"));
  EXPECT_EQ("second kit", ReadBytes(out / "kit"));
  // The folder is as it was: packed archive still packed, nothing unpacked beside it, and
  // every read-only attribute left in place.
  EXPECT_EQ("dorv.fat zdata_00.big zdata_01.big ", Listing(At("fs")));
  EXPECT_EQ(packed, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
  for (const char* f : {"zdata_00.big", "zdata_01.big", "dorv.fat"}) {
    EXPECT_TRUE(IsReadOnly(At("fs") / f)) << f;
  }
  // The run folder gains only the log and "out", so the unpacked scratch copy is not left there
  // either.
  EXPECT_EQ("dorvFS.log out/ ", Listing(At("run")));
  // Opens fs for writing again, so the temporary folder can be removed after the test.
  ASSERT_TRUE(MakeFolderOpenToAll(At("fs")));
}

TEST_F(FileSystemRun, ExtractAllEndsAtAWriteThatFails) {
  // A folder where an entry's file should go cannot be replaced by the file.
  ASSERT_TRUE(MakeDir(At("out") / "kit"));
  WriteBytes(At("out") / "kit" / "keep", "mine");
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(1, r.ExitCode);
  // The error text differs by platform: with Windows-style names the system reports a denied
  // permission, elsewhere a directory in the way.
  const std::string cause = kWindowsNames ? "Permission denied" : "Is a directory";
  // The failure comes while archive 0 is being extracted. It is a plain line with no
  // NOTE/WARNING/FATAL prefix, and archive 1 is never extracted.
  ExpectOutput(r,
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
               "NOTE   decompiling dorv fs: extracting " + Fs("zdata_00.big") + "\n"
               "Cannot create file out" + kSep + "kit: " + cause + "\n");
  // What came before the failure stays; no temporary is left.
  EXPECT_EQ("data!ball.o kit/ readme ", Listing(At("out")));
  // The blocking folder and its file are left as they were.
  EXPECT_EQ("keep ", Listing(At("out") / "kit"));
}

TEST_F(FileSystemRun, ExtractAllWarnsOfNamesThatDifferOnlyInLetterCase) {
  // Archive 1's names differ from archive 0's only in letter case, so each pair maps to one output
  // file.
  WriteBytes(At("fs") / "zdata_01.big",
             BigArchive({{"Data/Ball.o", "later ball"}, {"KIT", "later kit"}}));
  TRunResult r = Run({"-o", "fs", "out"});
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
               "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
               "NOTE   decompiling dorv fs: extracting " + Fs("zdata_00.big") + "\n"
               "NOTE   decompiling dorv fs: extracting " + Fs("zdata_01.big") + "\n"
               "WARNING   decompiling dorv fs: Entries 'data/ball.o' of " + Fs("zdata_00.big") +
               " and 'Data/Ball.o' of " + Fs("zdata_01.big") +
               " differ only in letter case and give one file; it holds the later one\n"
               "WARNING   decompiling dorv fs: Entries 'kit' of " + Fs("zdata_00.big") +
               " and 'KIT' of " + Fs("zdata_01.big") +
               " differ only in letter case and give one file; it holds the later one\n");
  // One file each, named as first written, holding the later entry.
  EXPECT_EQ("data!ball.o kit readme ", Listing(At("out")));
  // The file keeps the first spelling, "data!ball.o", yet holds archive 1's later data.
  EXPECT_EQ("later ball", ReadBytes(At("out") / "data!ball.o"));
  EXPECT_EQ("later kit", ReadBytes(At("out") / "kit"));
}

// Script runs on a file system of archives 0 and 1 with an index that matches them.
class ScriptRun : public FileSystemRun {
 protected:
  // The base SetUp leaves an out-of-date index; WriteFileSystem with 2 writes one that lists both
  // archives' entries.
  void SetUp() override {
    FileSystemRun::SetUp();
    WriteFileSystem(At("fs"), archives_, 2);
    // Source files for replacements and adds are placed in "new".
    ASSERT_TRUE(MakeDir(At("new")));
  }
  // Writes `text` as job.dfs and runs the program with the script path as its only argument.
  TRunResult RunScript(const std::string& text) {
    WriteBytes(At("job.dfs"), text);
    return Run({"job.dfs"});
  }
  // The two NOTE lines each run prints when mountfs opens fs's two archives.
  std::string Mount() {
    return "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n" +
           "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n";
  }
  // The closing lines of a script run: the index rewrite, then one header-file line per archive.
  // Names are built as "zdata_0" + i, so this holds only for archives 0 to 9.
  std::string Finish(int archives = 2) {
    std::string out = "NOTE   forming new fat: Rewriting dorv.fat\n";
    for (int i = 0; i < archives; ++i) {
      out += "NOTE   forming new BH files: " + Fs("zdata_0" + std::to_string(i) + ".bh") +
             " generated\n";
    }
    return out;
  }
  // The path of a work folder under ~~tmp in the run's working directory, e.g. Tmp("1") is "~~tmp"
  // + separator + "1".
  std::string Tmp(const std::string& rest) { return "~~tmp" + kSep + rest; }
  // The closing NOTE of a run that did not carry out `skipped` of the actions of job.dfs.
  static std::string Skipped(int skipped, int of) {
    // Fits number and verb to the counts: Skipped(1, 1) gives "1 of the 1 action ... was", and
    // Skipped(3, 4) gives "3 of the 4 actions ... were".
    return "NOTE   " + std::to_string(skipped) + " of the " + std::to_string(of) +
           (of == 1 ? " action" : " actions") + " of job.dfs " +
           (skipped == 1 ? "was" : "were") + " not carried out; the WARNING lines above say why\n";
  }
};

TEST_F(ScriptRun, SameSizeReplacementIsWrittenInPlace) {
  // "ball data" has the same 9 bytes as "BALL DATA", so the entry is overwritten inside the
  // archive without unpacking it.
  WriteBytes(At("new") / "ball.o", "ball data");
  // The export comes after the replace in the script and yields the new data, so tasks on one
  // archive run in script order.
  TRunResult r = RunScript("mountfs fs\n-r data/ball.o, new/ball.o\n-e data/ball.o, got.o\n");
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r, Mount() +
                      "NOTE   working with bigs: In-BIG Replacing of data/ball.o into zdata_00.big "
                      "from new/ball.o\n"
                      "NOTE   working with bigs: In-BIG Exporting of data/ball.o from zdata_00.big "
                      "to got.o\n" +
                      Finish());
  archives_[0].Entries[0].Data = "ball data";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ("ball data", ReadBytes(At("got.o")));
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  // The temporary folder gains only got.o: no ~~tmp work folder is made for in-place work.
  EXPECT_EQ("dorvFS.log fs/ got.o job.dfs new/ out/ ", Listing(tmp_.Path()));
}

TEST_F(ScriptRun, ReadOnlyArchivesAndIndexAreWorkedOn) {
  // Read-only attributes on the archive and the index do not stop the replacement.
  ASSERT_TRUE(MakeReadOnly(At("fs") / "zdata_00.big"));
  ASSERT_TRUE(MakeReadOnly(At("fs") / "dorv.fat"));
  WriteBytes(At("new") / "ball.o", "ball data");
  TRunResult r = RunScript("mountfs fs\n-r data/ball.o, new/ball.o\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  archives_[0].Entries[0].Data = "ball data";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
}

TEST_F(ScriptRun, SizeChangesAndAddsRebuildArchivesInOrder) {
  // Changed sizes (5 to 14 bytes, 300 to 7) and adds cannot be done in place, so both archives are
  // unpacked into ~~tmp, changed and rebuilt.
  WriteBytes(At("new") / "crowd.o", "a bigger crowd");
  WriteBytes(At("new") / "kit", "new kit");
  const std::string text(5000, 'x');
  WriteBytes(At("new") / "file.txt", text);
  // "-ar" replaces when the name exists (kit) and adds when it does not (brand/new). "|c" stores a
  // compressed copy made as new/file.txt~.
  TRunResult r = RunScript(
      "mountfs fs\n"
      "-r data/crowd.o, new/crowd.o\n"
      "-ar kit, new/kit\n"
      "-e kit, got-kit\n"
      "-a new/file.txt|c, new/file.txt\n"
      "-ar brand/new, new/crowd.o\n");
  EXPECT_EQ(0, r.ExitCode);
  // Archive 0 is finished before archive 1 is unpacked. The extraction of "kit" reads the unpacked
  // folder after the replacement, so it gets the new data.
  ExpectOutput(
      r, Mount() +
             "NOTE   loading tasks: File 'kit' found in zdata_00.big and will be replaced\n"
             "NOTE   loading tasks: File 'brand/new' will be added in zdata_01.big\n"
             "NOTE   prepairing external files: Compressing new/file.txt\n"
             "NOTE   working with bigs: Unpacking zdata_00.big into " + Tmp("0") + "\n"
             "NOTE   working with bigs: Replacing in unpacked zdata_00.big: file copied new/kit "
             "to kit\n"
             "NOTE   working with bigs: Extracing from unpacked zdata_00.big: file copied " +
             Tmp("0") + kSep + "kit to got-kit\n"
             "NOTE   working with bigs: Making zdata_00.big from " + Tmp("0") + kSep + "*.*\n"
             "NOTE   working with bigs: Unpacking zdata_01.big into " + Tmp("1") + "\n"
             "NOTE   working with bigs: Replacing in unpacked zdata_01.big: file copied "
             "new/crowd.o to data!crowd.o\n"
             "NOTE   working with bigs: Adding to unpacked zdata_01.big: file copied "
             "new/file.txt~ to " + Tmp("1") + kSep + "new!file.txt\n"
             "NOTE   working with bigs: Adding to unpacked zdata_01.big: file copied "
             "new/crowd.o to " + Tmp("1") + kSep + "brand!new\n"
             "NOTE   working with bigs: Making zdata_01.big from " + Tmp("1") + kSep + "*.*\n"
             "NOTE   removing compressed temp files: new/file.txt~\n" +
             Finish());
  const std::string packed = Bytes(Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Adds go to the end of archive 1 in script order; replaced entries keep their positions.
  std::vector<TFixtureArchive> want = {
      {true, {{"data/ball.o", "BALL DATA"}, {"readme", ""}, {"kit", "new kit"}}},
      {true, {{"data/crowd.o", "a bigger crowd"}, {"kit", "second kit"}, {"new/file.txt", packed},
              {"brand/new", "a bigger crowd"}}}};
  EXPECT_EQ(ToHex(BigArchive(want[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(BigArchive(want[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  EXPECT_EQ(ToHex(HeaderFile(want[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
  // The compressed entry's record gives the unpacked size and the flag.
  std::string fat = FatFor(want, 2);
  // The sixth record is new/file.txt: three of archive 0, then crowd, kit, new/file.txt. Its
  // offset works out to 28 + 32 − 4 + 100 = 156.
  const size_t rec = 28 + 16 * 2 - 4 + 5 * 20;  // the sixth record
  uint8_t size[4];
  PutLE32(size, 5000);
  // Record bytes 12 to 15 hold the unpacked size 5000, little-endian, and byte 17 holds the flag
  // 1; FatFor's plain entry gives neither.
  fat.replace(rec + 12, 4, std::string(size, size + 4));
  fat[rec + 17] = 1;
  EXPECT_EQ(ToHex(fat), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ("new kit", ReadBytes(At("got-kit")));
  // The source keeps its text, and the listing shows the file.txt~ copy was removed.
  EXPECT_EQ(text, ReadBytes(At("new") / "file.txt"));
  EXPECT_EQ("crowd.o file.txt kit ", Listing(At("new")));
  EXPECT_EQ("dorvFS.log fs/ got-kit job.dfs new/ out/ ", Listing(tmp_.Path()));
}

TEST_F(ScriptRun, RefusedTasksLeaveEveryFileAsItWas) {
  WriteBytes(At("new") / "f", "f");
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  const std::string big1 = ReadBytes(At("fs") / "zdata_01.big");
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  // The tasks are a missing name, an add of a name that exists and an extract of "Kit" (names are
  // matched with letter case). Only the last extraction is valid.
  TRunResult r = RunScript(
      "mountfs fs\n-r nothing, new/f\n-a kit, new/f\n-e Kit, x\n-e data/ball.o, out/ball\n");
  EXPECT_EQ(0, r.ExitCode);
  // The three refusals are WARNINGs at task loading, so the valid extraction still runs and the
  // index and header files are still rewritten.
  ExpectOutput(r, Mount() +
                      "WARNING   loading tasks: Can't replace 'nothing' - no such file found in bigs\n"
                      "WARNING   loading tasks: Can't add 'kit' - that file exists in zdata_00.big\n"
                      "WARNING   loading tasks: Can't extract 'Kit' - no such file found in bigs\n"
                      "NOTE   working with bigs: In-BIG Exporting of data/ball.o from zdata_00.big "
                      "to out/ball\n" +
                      Finish() + Skipped(3, 4));
  // Even though the index was rewritten, its bytes and the archives' bytes match what was there
  // before.
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
  EXPECT_EQ("BALL DATA", ReadBytes(At("out") / "ball"));
}

TEST_F(ScriptRun, LeftoverTempFolderGivesOneWarning) {
  // An empty ~~tmp left from an earlier run.
  ASSERT_TRUE(MakeDir(At("~~tmp")));
  WriteBytes(At("new") / "f", "a new file");
  TRunResult r = RunScript("mountfs fs\n-a added, new/f\n");
  EXPECT_EQ(0, r.ExitCode);
  // The warning about ~~tmp is followed directly by the unpack, so the run goes on and uses the
  // existing folder.
  EXPECT_NE(std::string::npos,
            r.Out.find("WARNING   working with bigs: Can't create temp directory: ~~tmp\n"
                       "NOTE   working with bigs: Unpacking zdata_01.big"));
  archives_[1].Entries.push_back({"added", "a new file"});
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  // ~~tmp is gone at the end even though this run did not create it.
  EXPECT_FALSE(PathExists(At("~~tmp")));
}

TEST_F(ScriptRun, UnusableTempFolderEndsTheRunBeforeAnyArchiveChanges) {
  // A file named ~~tmp, which cannot serve as a work folder.
  WriteBytes(At("~~tmp"), "a file, not a folder");
  WriteBytes(At("new") / "f", "a new file");
  WriteBytes(At("new") / "ball.o", "ball data");
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  const std::string big1 = ReadBytes(At("fs") / "zdata_01.big");
  // The same-size replacement could be done in place, but the run ends at the temp folder before
  // it.
  TRunResult r = RunScript("mountfs fs\n-r data/ball.o, new/ball.o\n-a added, new/f\n");
  EXPECT_EQ(1, r.ExitCode);
  // A WARNING is followed by the failure line with the system's error text, and exit is 1.
  ExpectOutput(r, Mount() +
                      "WARNING   working with bigs: Can't create temp directory: ~~tmp\n"
                      "Can't create temp directory: ~~tmp: File exists\n");
  // Neither archive changed, so the work folder is made before any archive is written.
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
}

TEST_F(ScriptRun, AddsIntoAnAbsentArchiveCreateIt) {
  // The index's last record names archive 2, which has no file: adds start there at 0.
  WriteBytes(At("fs") / "dorv.fat",
             FatIndex({"zdata_00.big", "zdata_01.big", "zdata_02.big"},
                      {{"data/ball.o", 0, 9, 0, 0}, {"gone", 0, 1, 2, 0}}));
  WriteBytes(At("new") / "one", "1");
  WriteBytes(At("new") / "two", "22");
  TRunResult r = RunScript("mountfs fs\n-a one, new/one\n-a two, new/two\n");
  EXPECT_EQ(0, r.ExitCode);
  // The missing archive still gets a work folder ~~tmp/2, and the adds build zdata_02.big from
  // nothing.
  EXPECT_NE(std::string::npos, r.Out.find("Unpacking zdata_02.big into " + Tmp("2")));
  EXPECT_EQ(ToHex(BigArchive({{"one", "1"}, {"two", "22"}})),
            ToHex(ReadBytes(At("fs") / "zdata_02.big")));
  archives_.push_back({true, {{"one", "1"}, {"two", "22"}}});
  // The rebuilt index lists what the archives hold: "gone" is dropped, and readme and kit, which
  // the written index omitted, are listed.
  EXPECT_EQ(ToHex(FatFor(archives_, 3)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[2].Entries)), ToHex(ReadBytes(At("fs") / "zdata_02.bh")));
}

TEST_F(ScriptRun, ExtraArchivesComeAfterIndexArchivesAndStayOutOfTheIndex) {
  WriteBytes(At("extra.big"), BigArchive({{"e1", "one"}, {"e2", "two"}}));
  WriteBytes(At("new") / "f", "FFF");
  WriteBytes(At("new") / "g", "longer");
  // e1's "FFF" is as long as "one", but extra.big also gets an add, so it is rebuilt through an
  // unpack folder. "h" names no id, so it goes to the index's add archive.
  TRunResult r = RunScript(
      "mountfs fs\nmountbig extra.big, x\n-r e1, new/f, x\n-a g, new/g, x\n-a h, new/g\n");
  EXPECT_EQ(0, r.ExitCode);
  // The index archive is rebuilt before the extra archive, and extra.big is unpacked into ~~tmp/0.
  ExpectOutput(
      r, Mount() + "NOTE   mounting bigs: Opening extra.big\n"
                   "NOTE   working with bigs: Unpacking zdata_01.big into " + Tmp("1") + "\n"
                   "NOTE   working with bigs: Adding to unpacked zdata_01.big: file copied new/g "
                   "to " + Tmp("1") + kSep + "h\n"
                   "NOTE   working with bigs: Making zdata_01.big from " + Tmp("1") + kSep + "*.*\n"
                   "NOTE   working with bigs: Unpacking extra.big into " + Tmp("0") + "\n"
                   "NOTE   working with bigs: Replacing in unpacked extra.big: file copied new/f "
                   "to e1\n"
                   "NOTE   working with bigs: Adding to unpacked extra.big: file copied new/g to " +
                   Tmp("0") + kSep + "g\n"
                   "NOTE   working with bigs: Making extra.big from " + Tmp("0") + kSep + "*.*\n" +
                   Finish());
  EXPECT_EQ(ToHex(BigArchive({{"e1", "FFF"}, {"e2", "two"}, {"g", "longer"}})),
            ToHex(ReadBytes(At("extra.big"))));
  archives_[1].Entries.push_back({"h", "longer"});
  // The index gains only "h"; entries of extra.big are never listed in it.
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ("dorvFS.log extra.big fs/ job.dfs new/ out/ ", Listing(tmp_.Path()));
}

TEST_F(ScriptRun, APackedArchiveIsWorkedOnUnpackedAndPackedAgainAtTheEnd) {
  const std::string big1 = BigArchive(archives_[1].Entries);
  // Archive 1 is stored compressed before the run.
  WriteBytes(At("fs") / "zdata_01.big",
             Bytes(Compress(reinterpret_cast<const uint8_t*>(big1.data()), big1.size())));
  WriteBytes(At("new") / "crowd.o", "a longer crowd");
  TRunResult r = RunScript("mountfs fs\n-r data/crowd.o, new/crowd.o\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  const std::string packed = ReadBytes(At("fs") / "zdata_01.big");
  // The rewritten archive begins with the same two bytes as Compress's output, so it was packed
  // again.
  ASSERT_EQ("\x10\xFB", packed.substr(0, 2));
  archives_[1].Entries[0].Data = "a longer crowd";
  const std::vector<uint8_t> unpacked =
      Decompress(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(Bytes(unpacked)));
  // The index and header file describe the archive as the game reads it, unpacked.
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
}

TEST_F(ScriptRun, ArchivesThatCannotBeRebuiltKeepTheirFilesAndSkipTheirTasks) {
  // Archive 1 of the index is named outside the folder; zdata_00.big is no BIG archive. The
  // index's last record makes one of them the add archive. Neither is opened for work nor
  // rebuilt: the add is skipped with a WARNING, and the run goes on.
  const std::string outside = BigArchive({{"far", "away"}});
  WriteBytes(At("outside.big"), outside);
  WriteBytes(At("new") / "n", "new file");
  // A relative archive name that leads out of the file system folder.
  const std::string out = ".." + kSep + "outside.big";
  const struct {
    uint8_t last;
    std::string warning;
  } cases[] = {
      {1, "Can't rebuild " + out + " - its name leaves the file-system folder"},
      {0, "Can't rebuild zdata_00.big - it is not a readable BIG archive"},
  };
  // In each case zdata_00.big holds no archive, and `last` picks which unusable archive the add
  // goes to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    WriteBytes(At("fs") / "zdata_00.big", "no archive");
    WriteBytes(At("fs") / "dorv.fat",
               FatIndex({"zdata_00.big", out}, {{"far", 0, 4, c.last, 0}}));
    TRunResult r = RunScript("mountfs fs\n-a added, new/n\n");
    EXPECT_EQ(0, r.ExitCode) << r.Out;
    // The outside archive is refused at mount, while zdata_00.big is opened anyway. The add is
    // dropped at the preparation stage, and only zdata_00.bh is written.
    ExpectOutput(r, "WARNING   mounting dorv FS: Archive name " + out +
                        " leaves fs; it is not opened\n"
                        "NOTE   mounting dorv FS: Opening " + Fs("zdata_00.big") + "\n"
                        "WARNING   prepairing external files: " + c.warning +
                        "; its tasks are skipped\n"
                        "NOTE   forming new fat: Rewriting dorv.fat\n"
                        "NOTE   forming new BH files: " + Fs("zdata_00.bh") + " generated\n" +
                        Skipped(1, 1));
    // Neither unusable archive is changed, and no ~~tmp is left behind.
    EXPECT_EQ(outside, ReadBytes(At("outside.big")));
    EXPECT_EQ("no archive", ReadBytes(At("fs") / "zdata_00.big"));
    EXPECT_EQ("dorvFS.log fs/ job.dfs new/ out/ outside.big ", Listing(tmp_.Path()));
  }
}

TEST_F(ScriptRun, AMountbigOfAFileThatIsNoArchiveIsFatalBeforeAnythingChanges) {
  WriteBytes(At("notbig.big"), "not an archive");
  WriteBytes(At("new") / "n", "new file");
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  // A mountbig of a file that holds no archive, followed by tasks for both the index and the new
  // id.
  TRunResult r = RunScript("mountfs fs\nmountbig notbig.big, x\n-a added, new/n\n-a g, new/n, x\n");
  EXPECT_EQ(1, r.ExitCode);
  // The FATAL line comes at the mount stage, before any task, so exit is 1 and no header file or
  // index is written.
  ExpectOutput(r, Mount() + "NOTE   mounting bigs: Opening notbig.big\n"
                            "FATAL   mounting bigs: Error opening notbig.big\n");
  EXPECT_EQ("not an archive", ReadBytes(At("notbig.big")));
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  // fs keeps exactly its three files, and no .bh file is made.
  EXPECT_EQ("dorv.fat zdata_00.big zdata_01.big ", Listing(At("fs")));
}

TEST_F(ScriptRun, AFileIsMountedAsOneArchiveOnly) {
  // An index archive and an extra archive, each mounted once more under another spelling (other
  // letter case, other separators, "." parts): the second mount of the same file is refused.
  const std::string extra = BigArchive({{"e1", "one"}});
  WriteBytes(At("extra.big"), extra);
  WriteBytes(At("new") / "g", "longer");
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  // ".\fs\ZDATA_00.BIG" and "./EXTRA.BIG" differ from the open names in case and separators, yet
  // each is found to be a file already open.
  TRunResult r = RunScript("mountfs fs\nmountbig .\\fs\\ZDATA_00.BIG, a\nmountbig extra.big, b\n"
                           "mountbig ./EXTRA.BIG, c\n-a g, new/g, a\n-a h, new/g, c\n");
  EXPECT_EQ(0, r.ExitCode);
  // Refused mounts leave ids "a" and "c" unassigned, so the two adds aimed at them are skipped;
  // the run still ends with exit 0.
  ExpectOutput(r, Mount() +
                      "WARNING   mounting bigs: Can't mount .\\fs\\ZDATA_00.BIG - that file is the "
                      "archive zdata_00.big, open already\n"
                      "NOTE   mounting bigs: Opening extra.big\n"
                      "WARNING   mounting bigs: Can't mount ./EXTRA.BIG - that file is the archive "
                      "extra.big, open already\n"
                      "WARNING   loading tasks: Can't work with 'g' - no open archive has the id 'a'\n"
                      "WARNING   loading tasks: Can't work with 'h' - no open archive has the id 'c'\n" +
                      Finish() + Skipped(2, 2));
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(extra, ReadBytes(At("extra.big")));
}

TEST_F(ScriptRun, AHeaderFileIsNeverWrittenOverAnArchive) {
  // The index names header files as archives: ZDATA_01.BH is archive 0 (a file zdata_01.bh on
  // disk), and archive 1's header would be that very file.
  const std::string big0 = BigArchive(archives_[0].Entries);
  const std::string big1 = BigArchive(archives_[1].Entries);
  // zdata_01.bh holds a real archive: the index names it as archive 0.
  WriteBytes(At("fs") / "zdata_01.bh", big0);
  RemoveFile(At("fs") / "zdata_00.big");
  // Header files are named by archive number, so archive 0 gets zdata_00.bh, and archive 1's
  // header would be zdata_01.bh, the archive 0 file.
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"ZDATA_01.BH", "zdata_01.big"}, {}));
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  // The clash is caught as a WARNING; archive 0's header is still written.
  ExpectOutput(r, "NOTE   mounting dorv FS: Opening " + Fs("ZDATA_01.BH") + "\n"
                  "NOTE   mounting dorv FS: Opening " + Fs("zdata_01.big") + "\n"
                  "NOTE   forming new fat: Rewriting dorv.fat\n"
                  "NOTE   forming new BH files: " + Fs("zdata_00.bh") + " generated\n"
                  "WARNING   forming new BH files: Can't write " + Fs("zdata_01.bh") +
                  " - that file is the archive ZDATA_01.BH\n");
  // The archive stored as zdata_01.bh keeps its bytes.
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_01.bh"));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
  EXPECT_EQ(ToHex(HeaderFile(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.bh")));
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_01.bh zdata_01.big ~~undo/ ", Listing(At("fs")));
}

TEST_F(ScriptRun, CompressedSameSizeReplacementStoresTheCopyInPlace) {
  // An entry whose stored size equals the compressed size of the new file stays in place.
  const std::string text(3000, 'q');
  const std::string packed = Bytes(Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Sets kit's stored data to exactly as many bytes as the compressed text, so the compressed copy
  // fits in place.
  archives_[0].Entries[2].Data = std::string(packed.size(), 'o');
  WriteFileSystem(At("fs"), archives_, 2);
  WriteBytes(At("new") / "kit", text);
  TRunResult r = RunScript("mountfs fs\n-r kit|c, new/kit\n");
  EXPECT_EQ(0, r.ExitCode);
  // The replacement reads from the compressed copy new/kit~ and writes it inside the archive; the
  // copy is removed afterwards.
  ExpectOutput(r, Mount() +
                      "NOTE   prepairing external files: Compressing new/kit\n"
                      "NOTE   working with bigs: In-BIG Replacing of kit into zdata_00.big from "
                      "new/kit~\n"
                      "NOTE   removing compressed temp files: new/kit~\n" +
                      Finish());
  archives_[0].Entries[2].Data = packed;
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  // Only the original source remains in "new", with its text unchanged.
  EXPECT_EQ("kit ", Listing(At("new")));
  EXPECT_EQ(text, ReadBytes(At("new") / "kit"));
}

TEST_F(ScriptRun, UsersTildeFileIsNeverOverwritten) {
  WriteBytes(At("new") / "kit", "new kit");
  // A file of the user's already has the name the compressed copy would take.
  WriteBytes(At("new") / "kit~", "mine");
  TRunResult r = RunScript("mountfs fs\n-r kit|c, new/kit\n");
  EXPECT_EQ(0, r.ExitCode);
  // The run warns that it cannot make the copy instead of overwriting kit~.
  EXPECT_NE(std::string::npos,
            r.Out.find("NOTE   prepairing external files: Compressing new/kit\n"
                       "WARNING   prepairing external files: Can't make a copy of new/kit for "
                       "compressing\n"));
  EXPECT_EQ("mine", ReadBytes(At("new") / "kit~"));
  // The replacement goes ahead with the uncompressed file, so "new kit" is stored as it is.
  archives_[0].Entries[2].Data = "new kit";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
}

TEST_F(ScriptRun, ExtractionToAnUnwritableDestinationIsReportedOnBothRoads) {
  WriteBytes(At("new") / "f", "a new file");
  // "nofolder" does not exist, so writing into it fails with the system's missing-file text.
  const std::string cause = "No such file or directory";
  // In place: zdata_00.big has nothing but extractions.
  TRunResult r = RunScript("mountfs fs\n-e data/ball.o, nofolder/ball\n-e readme, got\n");
  EXPECT_EQ(0, r.ExitCode);
  // In place: the failed write is a WARNING, the next extraction still runs, and the closing NOTE
  // counts the failed one as not carried out.
  ExpectOutput(r, Mount() +
                      "NOTE   working with bigs: In-BIG Exporting of data/ball.o from zdata_00.big "
                      "to nofolder/ball\n"
                      "WARNING   working with bigs: Can't write nofolder/ball: " + cause + "\n"
                      "NOTE   working with bigs: In-BIG Exporting of readme from zdata_00.big to "
                      "got\n" +
                      Finish() + Skipped(1, 2));
  // The second extraction of the same archive was written.
  EXPECT_TRUE(PathExists(At("got")));
  // Rebuilt: an add makes zdata_01.big go through an unpack folder.
  r = RunScript("mountfs fs\n-e data/crowd.o, nofolder/crowd\n-a added, new/f\n");
  EXPECT_EQ(0, r.ExitCode);
  // In the unpack case the failed copy gives two WARNINGs, and the add to the same archive still
  // goes ahead.
  ExpectOutput(r, Mount() +
                      "NOTE   working with bigs: Unpacking zdata_01.big into " + Tmp("1") + "\n"
                      "WARNING   working with bigs: Extracing from unpacked zdata_01.big: can't "
                      "copy " + Tmp("1") + kSep + "data!crowd.o to nofolder/crowd\n"
                      "WARNING   working with bigs: Can't write nofolder/crowd: " + cause + "\n"
                      "NOTE   working with bigs: Adding to unpacked zdata_01.big: file copied "
                      "new/f to " + Tmp("1") + kSep + "added\n"
                      "NOTE   working with bigs: Making zdata_01.big from " + Tmp("1") + kSep +
                      "*.*\n" +
                      Finish() + Skipped(1, 2));
  // The run went on: the archive holds the add, the index and header files follow it.
  archives_[1].Entries.push_back({"added", "a new file"});
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.bh")));
  // No ~~tmp is left after the rebuild.
  EXPECT_FALSE(PathExists(At("~~tmp")));
}

TEST_F(ScriptRun, FailedRunLeavesNoWorkFolderAndNoCompressedCopy) {
  // zdata_01.big's last entry ends past the file: unpacking it for the rebuild fails.
  std::string big1 = BigArchive(archives_[1].Entries);
  // Cuts 3 bytes so archive 1's last entry, "kit", ends past the file.
  big1.resize(big1.size() - 3);
  WriteBytes(At("fs") / "zdata_01.big", big1);
  WriteBytes(At("new") / "f", std::string(2000, 'f'));
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  const std::string fat = ReadBytes(At("fs") / "dorv.fat");
  // The compressed add goes to archive 1, so the run makes new/f~ and then fails while unpacking.
  TRunResult r = RunScript("mountfs fs\n-a added|c, new/f\n");
  EXPECT_EQ(1, r.ExitCode);
  // The failure line follows the unpack NOTE directly and names the entry and the archive.
  EXPECT_NE(std::string::npos,
            r.Out.find("NOTE   working with bigs: Unpacking zdata_01.big into " + Tmp("1") +
                       "\nEntry 'kit' of archive " + Fs("zdata_01.big") + " lies outside the file"));
  // The working directory gains only the log: no ~~tmp remains.
  EXPECT_EQ("dorvFS.log fs/ job.dfs new/ out/ ", Listing(tmp_.Path()));
  // The compressed copy new/f~ is removed even though the run failed.
  EXPECT_EQ("f ", Listing(At("new")));
  // A failed run leaves both archives and the index byte for byte as they were.
  EXPECT_EQ(big0, ReadBytes(At("fs") / "zdata_00.big"));
  EXPECT_EQ(big1, ReadBytes(At("fs") / "zdata_01.big"));
  EXPECT_EQ(fat, ReadBytes(At("fs") / "dorv.fat"));
}

TEST(CompileRun, FailedRunLeavesNoNewIndex) {
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "src"));
  ASSERT_TRUE(MakeDir(tmp / "fs"));
  WriteBytes(tmp / "src" / "one", "1");
  // The archive the new files go to cannot be unpacked: its entry ends past the file.
  std::string big0 = BigArchive({{"old", "old data"}});
  // Two bytes cut off, so the one entry ends past the file and the archive cannot be unpacked.
  big0.resize(big0.size() - 2);
  WriteBytes(tmp / "fs" / "zdata_00.big", big0);
  TRunResult r = RunProgram(tmp.Path(), {"-c", "src", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  // After the failure, fs holds only the archive: no dorv.fat and no header file were written.
  EXPECT_EQ("zdata_00.big ", Listing(tmp / "fs"));
  EXPECT_EQ(big0, ReadBytes(tmp / "fs" / "zdata_00.big"));
  EXPECT_EQ("dorvFS.log fs/ src/ ", Listing(tmp.Path()));
}

TEST_F(EndToEnd, CompileNeverStoresANameTwice) {
  ASSERT_TRUE(MakeDir(At("src")));
  ASSERT_TRUE(MakeDir(At("fs")));
  WriteBytes(At("src") / "a", "new a");
  // "b!c" maps to the entry name "b/c" ('!' stands for '/'), so it clashes with the existing entry
  // just as "a" does.
  WriteBytes(At("src") / "b!c", "new b/c");
  WriteBytes(At("src") / "d", "d");
  WriteBytes(At("fs") / "zdata_00.big", BigArchive({{"b/c", "old b/c"}, {"a", "old a"}}));
  TRunResult r = Run({"-c", "src", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  const std::string fs = "fs" + kSep;
  // Each clash is refused at task loading; only "d" is added, into the existing archive.
  ExpectOutput(r,
               "NOTE   mounting dorv FS: Opening " + fs + "zdata_00.big\n"
               "WARNING   loading tasks: Can't add 'a' - that file exists in zdata_00.big\n"
               "WARNING   loading tasks: Can't add 'b!c' - that file exists in zdata_00.big\n"
               "NOTE   working with bigs: Unpacking zdata_00.big into ~~tmp" + kSep + "0\n"
               "NOTE   working with bigs: Adding to unpacked zdata_00.big: file copied src" + kSep +
               "d to ~~tmp" + kSep + "0" + kSep + "d\n"
               "NOTE   working with bigs: Making zdata_00.big from ~~tmp" + kSep + "0" + kSep +
               "*.*\n"
               "NOTE   forming new fat: Rewriting dorv.fat\n"
               "NOTE   forming new BH files: " + fs + "zdata_00.bh generated\n"
               "NOTE   2 of the 3 files of src were not added; the WARNING lines above say why\n");
  // Existing entries keep their old data and order, and "d" is added at the end.
  const std::vector<TFixtureArchive> want = {{true, {{"b/c", "old b/c"}, {"a", "old a"}, {"d", "d"}}}};
  EXPECT_EQ(ToHex(BigArchive(want[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(FatFor(want)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  // A second -c of the same folder adds nothing and changes no archive.
  r = Run({"-c", "src", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_NE(std::string::npos, r.Out.find("Can't add 'd' - that file exists in zdata_00.big\n"));
  // It does not look like a run that did its work.
  EXPECT_NE(std::string::npos, r.Out.find("NOTE   3 of the 3 files of src were not added; the "
                                          "WARNING lines above say why\n"))
      << r.Out;
  // The second run changes neither the archive nor the index.
  EXPECT_EQ(ToHex(BigArchive(want[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(FatFor(want)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
}

TEST_F(EndToEnd, CompileOfAFolderIntoItselfIsRefused) {
  ASSERT_TRUE(MakeDir(At("fs")));
  WriteBytes(At("fs") / "f", "file");
  // "./fs", and "fs/./" against fs's absolute path, are other spellings of the same folder, each
  // expected to be refused.
  const std::string dot_fs = "." + kSep + "fs";
  const std::string sub_up = "fs" + kSep + "." + kSep;
  for (const auto& [src, target] : {std::pair<std::string, std::string>{"fs", "fs"},
                                    {"fs", dot_fs},
                                    {At("fs"), sub_up}}) {
    SCOPED_TRACE(src + " " + target);
    TRunResult r = Run({"-c", src, target});
    EXPECT_EQ(1, r.ExitCode);
    // Refused with exit 1 and one line that names both arguments as given.
    ExpectOutput(r, "Cannot compile " + src + " into " + target + ": they are the same folder\n");
    // fs keeps only its one file.
    EXPECT_EQ("f ", Listing(At("fs")));
  }
}

TEST_F(EndToEnd, CompileOfAFileSystemFolderWarnsFirst) {
  // The source is a file system itself, and the target lies inside it.
  ASSERT_TRUE(MakeDir(At("src")));
  // The source holds its own index and archive, plus a plain file and the target folder.
  WriteFileSystem(At("src"), {{true, {{"a", "A"}}}});
  WriteBytes(At("src") / "notes.txt", "notes");
  ASSERT_TRUE(MakeDir(At("src") / "fs"));
  const std::string fs = "src" + kSep + "fs";
  TRunResult r = Run({"-c", "src", fs});
  EXPECT_EQ(0, r.ExitCode);
  // Takes the first line after the banner, from the banner's end through its line end, and
  // requires it to be the warning.
  EXPECT_EQ("WARNING   src is a dorv file system itself (it holds dorv.fat): its index and "
            "archives are packed as plain files; -x takes the files out of it\n",
            r.Out.substr(kBanner.size(), r.Out.find('\n', kBanner.size()) + 1 - kBanner.size()));
  // The target folder inside the source cannot be added, since it is a folder.
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   loading tasks: Can't take 'fs' from " + fs +
                                          " - that is a folder\n"))
      << r.Out;
  // The archive made in src/fs holds the source's files byte for byte, so the names are found in
  // it as text.
  const std::string packed = ReadBytes(At("src") / "fs" / "zdata_00.big");
  for (const char* name : {"notes.txt", "dorv.fat", "zdata_00.big"}) {
    EXPECT_NE(std::string::npos, packed.find(name)) << name;
  }
}

TEST(CompileRun, TwelveHundredFilesFill501501And198) {
  TScopedTempDir tmp;
  ASSERT_TRUE(MakeDir(tmp / "src"));
  ASSERT_TRUE(MakeDir(tmp / "fs"));
  ASSERT_TRUE(MakeDir(tmp / "src" / "sub"));
  // 1200 files named "f0000" to "f1199", each holding its own name; the subfolder "sub" is skipped
  // with a warning.
  for (int i = 0; i < 1200; ++i) {
    char name[32];
    // "%04d" pads the number to four digits, e.g. i = 7 gives "f0007".
    std::snprintf(name, sizeof name, "f%04d", i);
    WriteBytes(tmp / "src" / name, name);
  }
  TRunResult r = RunProgram(tmp.Path(), {"-c", "src", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   loading tasks: Can't take 'sub' from src" +
                                          kSep + "sub - that is a folder\n"));
  // The files are split 501 + 501 + 198 = 1200 across three archives.
  const int want[] = {501, 501, 198};
  for (int a = 0; a < 3; ++a) {
    std::string big = ReadBytes(tmp / "fs" / ("zdata_0" + std::to_string(a) + ".big"));
    ASSERT_GE(big.size(), 16u);
    // Each archive holds its entry count as a big-endian 32-bit number at byte 8.
    EXPECT_EQ(static_cast<uint32_t>(want[a]), GetBE32(reinterpret_cast<const uint8_t*>(&big[8])));
    std::string bh = ReadBytes(tmp / "fs" / ("zdata_0" + std::to_string(a) + ".bh"));
    // A header file is 16 bytes plus 8 per entry, e.g. 16 + 8 × 501 = 4024.
    EXPECT_EQ(16u + 8u * want[a], bh.size());
  }
  // The index is 28 bytes, 99 names of 16 bytes and 1200 records of 20 bytes: 28 + 1584 + 24000 =
  // 25612.
  EXPECT_EQ(28u + 16u * 99 + 20u * 1200, ReadBytes(tmp / "fs" / "dorv.fat").size());
  // Exactly three archives are made, and no work folder is left behind.
  EXPECT_FALSE(PathExists(tmp / "fs" / "zdata_03.big"));
  EXPECT_FALSE(PathExists(tmp / "~~tmp"));
}

}  // namespace
}  // namespace dorv
