// End-to-end scenarios of the way back: -u puts the files of a tree back, and its dry run; -undo
// takes back the last run. They run against the native program and, in the Windows suite,
// against dorvFS.exe under Wine.
#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/test_util.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace dorv {
namespace {

// The platform's path separator as a one-character string, so that expected messages hold the
// paths as the program prints them on each platform.
const std::string kSep(1, kPathSep);
// The bytes the fixture stores for its compressed entries; a tree file that holds exactly these
// bytes counts as unchanged, as the first test shows for data/pack.o.
const std::string kTenA = Hex("10 FB 00000A 19 00 61 FC");

// Each test gets its own temporary folder holding a file system "fs" with one archive of four
// entries, and an empty tree "edit/data" into which it writes only the files it needs.
class PutBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDir(At("fs")));
    // data/ball.o and data/pack.o are stored compressed: ten "a".
    WriteFileSystem(At("fs"), {{true,
                                {{"data/ball.o", kTenA},
                                 {"data/kit.o", "kit"},
                                 {"data/pack.o", kTenA},
                                 {"readme", "R"}}}});
    ASSERT_TRUE(MakeDir(At("edit")));
    ASSERT_TRUE(MakeDir(At("edit") / "data"));
  }
  // The program runs with the temporary folder as its working folder, so relative arguments such
  // as "fs" and "edit" name the fixture's folders.
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  std::string At(const std::string& rel) { return tmp_ / rel; }
  // Finds the last non-newline character, then the newline before it, and takes what lies between.
  // For "a\nbc\n", end is 3, start is 1 and the result is "bc". With no newline, start is npos,
  // the unsigned difference wraps to end + 1 and the whole text is taken. Empty output gives "".
  static std::string LastLine(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - start);
  }

  TScopedTempDir tmp_;
};

// The tree meets every case at once. Ball.o matches data/ball.o whatever its letter case and
// differs, so it is replaced. Three files equal their entries. new.o and packed.o~c have no entry
// and are added, which gives 1 replaced, 2 added and 3 unchanged.
TEST_F(PutBack, ReplacesWhatChangedAddsWhatIsNewAndLeavesTheRest) {
  WriteBytes(At("edit") / "data" / "Ball.o", std::string(10, 'b'));  // changed, other case
  WriteBytes(At("edit") / "data" / "kit.o", "kit");                   // unchanged
  WriteBytes(At("edit") / "data" / "pack.o", kTenA);                  // unchanged, as stored
  WriteBytes(At("edit") / "readme", "R");                             // unchanged
  WriteBytes(At("edit") / "data" / "new.o", "new");
  WriteBytes(At("edit") / "data" / "packed.o~c", std::string(300, 'p'));
  TRunResult r = Run({"-u", "fs", "edit"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  // The log file holds the same lines as the output, with CRLF line ends.
  EXPECT_EQ(Crlf(r.Out), r.Log);
  EXPECT_EQ("Put back edit: 1 replaced, 2 added, 3 unchanged", LastLine(r.Out)) << r.Out;
  // The replaced entry keeps its name and its compression; the adds take the tree's names.
  r = Run({"-l", "fs"});
  for (const char* line : {" 10 c data/ball.o\n", " 3 - data/kit.o\n", " 10 c data/pack.o\n",
                           " 1 - readme\n", " 3 - data/new.o\n", " 300 c data/packed.o\n"}) {
    EXPECT_NE(std::string::npos, r.Out.find(line)) << line << "\n" << r.Out;
  }
  // The new bytes come back out of the archives, and the -t run then finds the file system whole.
  ASSERT_EQ(0, Run({"-x", "fs", "*", "out"}).ExitCode);
  EXPECT_EQ(std::string(10, 'b'), ReadBytes(At("out") / "data" / "ball.o"));
  EXPECT_EQ(std::string(300, 'p'), ReadBytes(At("out") / "data" / "packed.o"));
  EXPECT_EQ(0, Run({"-t", "fs"}).ExitCode);

  // Put back again, nothing differs: no file of the system is written.
  const std::string before = Snapshot(At("fs"));
  // All six files now equal their entries, so no task is made and the run writes nothing: the
  // snapshot of "fs" stays as it was.
  r = Run({"-u", "fs", "edit"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ("Put back edit: 0 replaced, 0 added, 6 unchanged", LastLine(r.Out)) << r.Out;
  EXPECT_EQ(before, Snapshot(At("fs")));
}

// Extraction followed by put back is a round trip: the four extracted files all count as
// unchanged, and the system folder is not written.
TEST_F(PutBack, WhatExtractionWroteComesBackUnchanged) {
  ASSERT_EQ(0, Run({"-x", "fs", "*", "out"}).ExitCode);
  const std::string before = Snapshot(At("fs"));
  const TRunResult r = Run({"-u", "fs", "out"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ("Put back out: 0 replaced, 0 added, 4 unchanged", LastLine(r.Out)) << r.Out;
  EXPECT_EQ(before, Snapshot(At("fs")));
}

// Only the archive and the index are copied into tree/fs. The folder is skipped before anything in
// it is counted, so the counts cover readme alone, and R2 replaces R.
TEST_F(PutBack, TheSystemFolderInTheTreeIsPassedOver) {
  // The tree holds the system's folder: its index and archives are never files to put back.
  ASSERT_TRUE(MakeDir(At("tree")));
  WriteBytes(At("tree") / "readme", "R2");
  const std::string fs = "tree" + kSep + "fs";
  ASSERT_TRUE(MakeDir(At(fs)));
  for (const char* f : {"zdata_00.big", "dorv.fat"}) {
    WriteBytes(At(fs) / f, ReadBytes(At("fs") / f));
  }
  const TRunResult r = Run({"-u", fs, "tree"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   Can't put back the files of " + fs +
                                          " - that is the file-system folder\n"))
      << r.Out;
  EXPECT_EQ("Put back tree: 1 replaced, 0 added, 0 unchanged", LastLine(r.Out)) << r.Out;
}

#ifndef _WIN32
// Walking the tree, the program keeps the ids of the folders it is inside; a link that leads to
// one of them is reported and not followed.
TEST_F(PutBack, FollowsNoLinkBackUpTheTree) {
  WriteBytes(At("edit") / "data" / "kit.o", "kit");
  // "up" leads from edit/data back to edit itself, a folder that is still being listed.
  ASSERT_EQ(0, ::symlink("..", (At("edit") / "data" / "up").c_str()));
  const TRunResult r = Run({"-u", "fs", "edit"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   Can't put back the files of edit/data/up - "
                                          "that folder lies above it, reached through a link\n"))
      << r.Out;
  EXPECT_EQ("Put back edit: 0 replaced, 0 added, 1 unchanged", LastLine(r.Out)) << r.Out;
}
#endif

#ifndef _WIN32  // one folder can hold both spellings only where letter case counts
// Two tree files map to the one entry data/kit.o. The first one listed is put back and the second
// is refused with a warning, so it is counted as not put back.
TEST_F(PutBack, TwoFilesForOneEntryPutBackTheFirst) {
  WriteBytes(At("edit") / "data" / "kit.o", "kit one");
  WriteBytes(At("edit") / "data" / "KIT.O", "kit two");
  const TRunResult r = Run({"-u", "fs", "edit"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  // Listed in the order NTFS sorts names: letters in any case, then bytes.
  const std::string e = "edit" + kSep + "data" + kSep;
  // KIT.O is the file put back and kit.o the one refused; the extraction below shows "kit two" in
  // the archive.
  EXPECT_NE(std::string::npos, r.Out.find("WARNING   comparing files: Can't put back " + e +
                                          "kit.o - " + e + "KIT.O names the same file "
                                          "'data/kit.o'\n"))
      << r.Out;
  // Both files were counted and neither was unchanged, so 2 were to be put back; only 1 task was
  // done, which gives "1 of the 2".
  EXPECT_NE(std::string::npos, r.Out.find("NOTE   1 of the 2 files of edit was not put back; "
                                          "the WARNING lines above say why\n"))
      << r.Out;
  EXPECT_EQ("Put back edit: 1 replaced, 0 added, 0 unchanged", LastLine(r.Out));
  ASSERT_EQ(0, Run({"-x", "fs", "data/kit.o", "out"}).ExitCode);
  EXPECT_EQ("kit two", ReadBytes(At("out") / "data" / "kit.o"));
}
#endif

// The archive holds two entries whose names differ only in letter case, so the task that adds
// new.o is refused. No task is done, and the closing line takes its other form, with the tasks
// done out of the tasks made.
TEST_F(PutBack, ARunThatPutsNothingBackSaysSo) {
  // Two entries that differ only in letter case: the archive can't be rebuilt, so nothing is
  // added to it.
  ASSERT_TRUE(MakeDir(At("fs2")));
  WriteFileSystem(At("fs2"), {{true, {{"a.o", "x"}, {"A.o", "y"}}}});
  WriteBytes(At("edit") / "new.o", "new");
  const TRunResult r = Run({"-u", "fs2", "edit"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("NOTE   1 of the 1 file of edit was not put back; the "
                                          "WARNING lines above say why\n"))
      << r.Out;
  EXPECT_EQ("Put back edit: 0 of the 1 changed and new files, 0 unchanged", LastLine(r.Out));
}

// With -n the file system is mounted only to plan. The plan names the archive to rebuild and each
// replace or add with its sizes, and neither "fs" nor the tree changes.
TEST_F(PutBack, DryRunShowsThePlanAndChangesNothing) {
  WriteBytes(At("edit") / "data" / "kit.o", "kit2");
  WriteBytes(At("edit") / "extra.o", "x");
  const std::string before = Snapshot(At("fs")) + Snapshot(At("edit"));
  TRunResult r = Run({"-n", "-u", "fs", "edit"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  const std::string e = "edit" + kSep;
  EXPECT_NE(std::string::npos,
            r.Out.find("Plan of the run (a dry run: nothing was copied or changed):\n"
                       "fs" + kSep + "zdata_00.big: rebuilt"))
      << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find("  replace data/kit.o (3 bytes in the archive) from " +
                                          e + "data" + kSep + "kit.o (4 bytes)\n"
                                          "  add extra.o from " + e + "extra.o (1 byte)\n"))
      << r.Out;
  EXPECT_EQ("Put back edit (a dry run): 1 replaced, 1 added, 0 unchanged", LastLine(r.Out));
  EXPECT_EQ(before, Snapshot(At("fs")) + Snapshot(At("edit")));
}

// Every case ends with exit code 1 and its message as the last line. A tree inside the system
// folder and a folder without dorv.fat are refused before the file system is mounted.
TEST_F(PutBack, WrongArgumentsStopBeforeAnythingIsTouched) {
  ASSERT_TRUE(MakeDir(At("fs") / "inside"));
  ASSERT_TRUE(MakeDir(At("empty")));
  const std::string before = Snapshot(At("fs"));
  struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"-u"}, "Please specify a dorv FS folder and the folder of the files to put back!"},
      {{"-u", "fs"}, "Please specify a dorv FS folder and the folder of the files to put back!"},
      {{"-u", "missing", "edit"}, "Can't find missing"},
      {{"-u", "fs", "missing"}, "Can't find missing"},
      {{"-u", "fs", "fs" + kSep + "inside"},
       "Can't put back fs" + kSep + "inside: it lies in the file-system folder fs"},
      {{"-u", "empty", "edit"},
       "Cannot open file empty" + kSep + "dorv.fat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    const TRunResult r = Run(c.args);
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(c.last, LastLine(r.Out));
  }
  EXPECT_EQ(before, Snapshot(At("fs")));
  // The folder without an index is left empty: the refused run created nothing in it.
  EXPECT_EQ("", Listing(At("empty")));
}

// The system's own files, names and bytes, without its restore points.
std::string SystemSnapshot(const std::string& dir) {
  // Names and bytes in listing order. "~~undo" is left out, so the restore points that runs add or
  // remove do not count as a change of the system.
  std::string out;
  for (const TDirEntry& e : ListDirectory(dir)) {
    if (e.Name != "~~undo") out += e.Name + "=" + ReadBytes(dir / e.Name) + ";";
  }
  return out;
}

// Uses the PutBack fixture, so each test starts from the same four-entry file system.
class Undo : public PutBack {
 protected:
  // Puts `bytes` back as data/kit.o; false when the run fails.
  bool PutKit(const std::string& bytes) {
    WriteBytes(At("edit") / "data" / "kit.o", bytes);
    // The run puts back the whole edit tree, so a file added to edit beforehand is put back in the
    // same run.
    const TRunResult r = Run({"-u", "fs", "edit"});
    EXPECT_EQ(0, r.ExitCode) << r.Out;
    return r.ExitCode == 0;
  }
  static bool StartsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
  }
};

// states[i] is the system after i runs. The runs are an in-place replace, a rebuild with an added
// entry, and a -c into the used folder. Each -undo must bring back the state before the last run
// that is left.
TEST_F(Undo, TakesBackEachRunInTurnByteForByte) {
  const std::string listing = Listing(At("fs"));
  std::vector<std::string> states{SystemSnapshot(At("fs"))};
  ASSERT_TRUE(PutKit("KIT"));  // the same size: written in place
  states.push_back(SystemSnapshot(At("fs")));
  WriteBytes(At("edit") / "new.o", "new");
  ASSERT_TRUE(PutKit("a longer kit"));  // the archive rebuilt, an entry added
  states.push_back(SystemSnapshot(At("fs")));
  ASSERT_TRUE(MakeDir(At("src")));  // -c into the used folder: a new index, the archive added to
  WriteBytes(At("src") / "only.o", "only");
  ASSERT_EQ(0, Run({"-c", "src", "fs"}).ExitCode);
  states.push_back(SystemSnapshot(At("fs")));
  // Both -l and -t end with a summary of the restore points and the bytes they take.
  for (const char* mode : {"-l", "-t"}) {
    const TRunResult r = Run({mode, "fs"});
    EXPECT_TRUE(StartsWith(LastLine(r.Out), "3 restore points in fs" + kSep + "~~undo take "))
        << r.Out;
    EXPECT_NE(std::string::npos, r.Out.find(" bytes; -undo takes back the last run\n")) << r.Out;
  }
  ASSERT_TRUE(MakeDir(At("out")));
  ASSERT_EQ(0, Run({"-o", "fs", "out"}).ExitCode);  // extracts the entries, nothing else
  // Only the six entries come out: no file of "~~undo" is taken as an entry.
  EXPECT_EQ("data!ball.o data!kit.o data!pack.o new.o only.o readme ", Listing(At("out")));

  for (int left = 2; left >= 0; --left) {
    SCOPED_TRACE(left);
    const TRunResult r = Run({"-undo", "fs"});
    EXPECT_EQ(0, r.ExitCode) << r.Out;
    EXPECT_EQ(Crlf(r.Out), r.Log);
    EXPECT_EQ(states[left], SystemSnapshot(At("fs")));
    EXPECT_NE(std::string::npos, r.Out.find("Restored fs" + kSep + "dorv.fat\n")) << r.Out;
    EXPECT_TRUE(StartsWith(LastLine(r.Out), "Undone: the run of ")) << r.Out;
    // The count of restore points left takes the singular form for one.
    const std::string end = left == 1 ? " is taken back; 1 restore point is left"
                                      : " is taken back; " + std::to_string(left) +
                                            " restore points are left";
    EXPECT_NE(std::string::npos, r.Out.find(end + "\n")) << r.Out;
  }
  // With every restore point used, -undo fails, and the folder listing is as it was before the
  // first run, with no "~~undo" left.
  const TRunResult r = Run({"-undo", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ("Nothing to undo: fs holds no restore point", LastLine(r.Out));
  EXPECT_EQ(listing, Listing(At("fs")));
}

// Four runs leave restore points 2, 3 and 4, because the first is dropped. Three undos therefore
// bring back the system after the first run, and a fourth undo has nothing to take back.
TEST_F(Undo, KeepsTheLastThreeRuns) {
  ASSERT_TRUE(PutKit("one"));
  const std::string after_first = SystemSnapshot(At("fs"));
  for (const char* kit : {"two", "three", "four"}) ASSERT_TRUE(PutKit(kit));
  EXPECT_EQ("2/ 3/ 4/ ", Listing(At("fs") / "~~undo"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Run({"-undo", "fs"}).ExitCode);
  EXPECT_EQ(after_first, SystemSnapshot(At("fs")));
  EXPECT_EQ(1, Run({"-undo", "fs"}).ExitCode);
  EXPECT_EQ(after_first, SystemSnapshot(At("fs")));
}

TEST_F(Undo, ARunThatChangesNothingKeepsNoRestorePoint) {
  // The first -fix writes the index in the program's own form, so the second -fix is expected to
  // change nothing.
  ASSERT_EQ(0, Run({"-fix", "fs"}).ExitCode);  // the fixture's index in the program's form
  const std::string before = Snapshot(At("fs"));
  ASSERT_TRUE(PutKit("kit"));  // equal to the entry: nothing is written
  ASSERT_EQ(0, Run({"-fix", "fs"}).ExitCode);  // the same index and header files again
  EXPECT_EQ(before, Snapshot(At("fs")));
  ASSERT_TRUE(MakeDir(At("src")));
  ASSERT_TRUE(MakeDir(At("fs2")));
  WriteBytes(At("src") / "only.o", "only");
  // A -c into an empty folder only creates files, so the listing shows no "~~undo".
  ASSERT_EQ(0, Run({"-c", "src", "fs2"}).ExitCode);  // only new files
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big ", Listing(At("fs2")));
}

// A header file changed by hand after the run makes -undo refuse. Nothing is restored, and the
// restore point stays where it was.
TEST_F(Undo, RefusesARestorePointWhoseFilesWereChangedSince) {
  ASSERT_TRUE(PutKit("a longer kit"));
  WriteBytes(At("fs") / "zdata_00.bh", "changed by hand");
  const std::string before = Snapshot(At("fs"));
  const TRunResult r = Run({"-undo", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  const std::string line = LastLine(r.Out);
  EXPECT_TRUE(StartsWith(line, "WARNING   Can't undo the run of ")) << r.Out;
  EXPECT_NE(std::string::npos,
            line.find(": fs" + kSep + "zdata_00.bh was changed after that run, by another "
                      "program or by hand; nothing was restored, and the restore point stays "
                      "in fs" + kSep + "~~undo" + kSep + "1"))
      << line;
  EXPECT_EQ(before, Snapshot(At("fs")));
}

// Imitates an -undo that was killed: the "~undoing" mark is written and the first file named in
// the list is moved back by hand. The next -undo must finish the job, return the system to its
// state before the run and remove "~~undo".
TEST_F(Undo, FinishesAnUndoThatWasStopped) {
  const std::string before = SystemSnapshot(At("fs"));
  WriteBytes(At("edit") / "new.o", "new");
  ASSERT_TRUE(PutKit("a longer kit"));
  // A kill after -undo had restored its first file: the mark that it began, one file back.
  const std::string point = At("fs") / "~~undo" / "1";
  const std::string list = ReadBytes(point / "~restore");
  // The first "F" record follows a newline, because the list's first line is its head. piece is
  // the field right after "F\t", and name is the text after that line's last tab. A line such as
  // "F\tp\t…\tdorv.fat" gives the piece "p" and the name "dorv.fat".
  const size_t first = list.find("\nF\t");
  ASSERT_NE(std::string::npos, first) << list;
  const std::string piece = list.substr(first + 3, list.find('\t', first + 3) - first - 3);
  const std::string name = list.substr(list.rfind('\t', list.find('\n', first + 1)) + 1,
                                       list.find('\n', first + 1) -
                                           list.rfind('\t', list.find('\n', first + 1)) - 1);
  WriteBytes(point / "~undoing", "begun\n");
  ASSERT_TRUE(MoveFileOver(point / piece, At("fs") / name)) << name;
  const TRunResult r = Run({"-undo", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ(before, SystemSnapshot(At("fs")));
  EXPECT_EQ(std::string::npos, Listing(At("fs")).find("~~undo"));
}

// Each line names a file outside "fs": by a relative path that leads up, by an absolute path, or
// by a piece "..". The whole list is then refused, nothing is restored, and the outside file keeps
// its bytes.
TEST_F(Undo, AListThatNamesFilesOutsideTheFolderIsNeverApplied) {
  ASSERT_TRUE(PutKit("a longer kit"));
  WriteBytes(At("outside"), "mine");
  const std::string point = At("fs") / "~~undo" / "1";
  const std::string list = ReadBytes(point / "~restore");
  // The head line is kept, so only the one bad record makes the list unreadable.
  const std::string head = list.substr(0, list.find('\n') + 1);
  const std::string lines[] = {"N\t-\t0\t4\t0\t0:0:0\t.." + kSep + "outside\n",
                               "N\t-\t0\t4\t0\t0:0:0\t" + At("outside") + "\n",
                               "F\t..\t0\t4\t0\t0:0:0\tdorv.fat\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    WriteBytes(point / "~restore", head + line);
    const std::string before = Snapshot(At("fs"));
    const TRunResult r = Run({"-undo", "fs"});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ("WARNING   Can't undo with the restore point fs" + kSep + "~~undo" + kSep +
                  "1: its list ~restore can't be read; nothing was restored",
              LastLine(r.Out));
    EXPECT_EQ(before, Snapshot(At("fs")));
    EXPECT_EQ("mine", ReadBytes(At("outside")));
  }
}

TEST_F(Undo, NoRunWritesOverARestorePoint) {
  const std::string before = SystemSnapshot(At("fs"));
  ASSERT_TRUE(PutKit("a longer kit"));
  const std::string point = "fs" + kSep + "~~undo" + kSep + "1";
  const std::string kept = Snapshot(At(point));
  // The script tries to extract entries over a file of the restore point and over its list. Both
  // are refused with a warning, yet the run still exits with 0.
  WriteBytes(At("job.dfs"), "mountfs fs\n-e data/kit.o, " + point + kSep + "1\n-e data/kit.o, " +
                                point + kSep + "~restore\n");
  TRunResult r = Run({"job.dfs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_NE(std::string::npos, r.Out.find(point + kSep + "1 - that file is a file of the restore "
                                          "points in fs" + kSep + "~~undo\n"))
      << r.Out;
  // The restore point is as it was, and the -undo that follows still takes the run back.
  EXPECT_EQ(kept, Snapshot(At(point)));
  r = Run({"-undo", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ(before, SystemSnapshot(At("fs")));
}

// A missing folder, and a folder without restore points, each end the -undo with a message. The
// file system that does hold a restore point is not touched.
TEST_F(Undo, WrongArgumentsChangeNothing) {
  ASSERT_TRUE(PutKit("a longer kit"));
  const std::string before = Snapshot(At("fs"));
  EXPECT_EQ("Please specify a dorv FS folder!", LastLine(Run({"-undo"}).Out));
  EXPECT_EQ("Can't find missing", LastLine(Run({"-undo", "missing"}).Out));
  EXPECT_EQ("Nothing to undo: edit holds no restore point", LastLine(Run({"-undo", "edit"}).Out));
  EXPECT_EQ(before, Snapshot(At("fs")));
}

}  // namespace
}  // namespace dorv
