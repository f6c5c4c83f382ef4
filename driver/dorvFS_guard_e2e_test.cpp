// End-to-end scenarios of the guards against short commands that would destroy game data: no
// output over the system's own files, no two names that differ only in letter case stored side
// by side, one archive file worked on once, failed copies and missing archives reported, archives
// that -fix only reads, locks of runs that only read, and what a run that did less says at its
// end. They run against the native program and, in the Windows suite, against dorvFS.exe.
#include <gtest/gtest.h>

#include <functional>

#include "common/platform.h"
#include "common/test_util.h"
#include "compr/dorvCompr.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

const std::string kSep(1, kPathSep);

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    archives_ = {{true, {{"data/ball.o", "BALL DATA"}, {"kit", std::string(300, 'k')}}},
                 {true, {{"data/crowd.o", "crowd"}}}};
    ASSERT_TRUE(MakeDir(At("fs")));
    ASSERT_TRUE(MakeDir(At("new")));
    WriteFileSystem(At("fs"), archives_, 2);
  }
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  TRunResult RunScript(const std::string& text) {
    WriteBytes(At("job.dfs"), text);
    return Run({"job.dfs"});
  }
  std::string At(const std::string& rel) { return tmp_ / rel; }
  std::string Fs(const std::string& name) { return "fs" + kSep + name; }
  // Every file of `dir` with its bytes.
  std::string State(const std::string& dir) {
    std::string out;
    for (const TDirEntry& e : ListDirectory(At(dir))) {
      out += e.Name + (e.IsDir ? "/" : "=" + ToHex(ReadBytes(At(dir) / e.Name))) + "\n";
    }
    return out;
  }
  static bool Has(const TRunResult& r, const std::string& line) {
    return r.Out.find(line) != std::string::npos;
  }

  TScopedTempDir tmp_;
  std::vector<TFixtureArchive> archives_;
};

// -o into the file-system folder, or below it, however the folder is written, is refused before
// anything is written: entries named like the index or an archive would replace them.
TEST_F(Guards, ExtractAllIntoTheFileSystemFolderIsRefused) {
  archives_[1].Entries = {{"zdata_00.big", "tiny"}, {"dorv.fat", "index"}};
  WriteFileSystem(At("fs"), archives_, 2);
  ASSERT_TRUE(MakeDir(At("fs") / "sub"));
  const std::string before = State("fs");
  for (const std::string& out : {std::string("fs"), Fs("sub"), "." + kSep + "FS"}) {
    SCOPED_TRACE(out);
    TRunResult r = Run({"-o", "fs", out});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(kBanner + "Can't extract into " + out + ": it lies in the file-system folder fs, "
                        "which a read-only mode leaves as it is\n",
              r.Out);
    EXPECT_EQ(before, State("fs"));
    EXPECT_EQ("", Listing(At("fs") / "sub"));
  }
}

// Destinations of "-e" and "-cp" that are files of the system (by identity, or by folder and
// name in any letter case for those not there yet) are refused with a warning; the run goes on
// and does the rest.
TEST_F(Guards, DestinationsThatAreFilesOfTheSystemAreRefused) {
  const std::string extra = BigArchive({{"e1", "one"}});
  WriteBytes(At("extra.big"), extra);
  WriteBytes(At("new") / "f", "f");
  TRunResult r = RunScript(
      "mountfs fs\nmountbig extra.big, x\n"
      "-e data/ball.o, fs/ZDATA_01.BIG\n-e data/ball.o, fs/dorv.fat\n"
      "-e data/ball.o, fs/Zdata_00.bh\n-e data/ball.o, fs/zdata_00.big.~journal\n"
      "-e e1, EXTRA.BIG, x\n-e data/ball.o, got.o\n"
      "-cp fs/zdata_00.big, new/f\n-cp ./extra.big, new/f\n-cp fs/other.o, new/f\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  const std::string w = "WARNING   loading tasks: Can't write ";
  EXPECT_TRUE(Has(r, w + "fs/ZDATA_01.BIG - that file is the archive zdata_01.big\n")) << r.Out;
  EXPECT_TRUE(Has(r, w + "fs/dorv.fat - that file is the index " + Fs("dorv.fat") + "\n"));
  EXPECT_TRUE(Has(r, w + "fs/Zdata_00.bh - that file is the header file " + Fs("zdata_00.bh") + "\n"));
  EXPECT_TRUE(Has(r, w + "fs/zdata_00.big.~journal - that file is the journal " +
                         Fs("zdata_00.big.~journal") + "\n"));
  EXPECT_TRUE(Has(r, w + "EXTRA.BIG - that file is the archive extra.big\n"));
  EXPECT_TRUE(Has(r, "WARNING   Parsing script: Line 8: Can't write fs/zdata_00.big - that file "
                     "is the archive zdata_00.big. No copying.\n"));
  EXPECT_TRUE(Has(r, "WARNING   Parsing script: Line 9: Can't write ./extra.big - that file is "
                     "the archive extra.big. No copying.\n"));
  EXPECT_TRUE(Has(r, "NOTE   7 of the 9 actions of job.dfs were not carried out; the WARNING "
                     "lines above say why\n")) << r.Out;
  EXPECT_EQ("BALL DATA", ReadBytes(At("got.o")));
  EXPECT_EQ("f", ReadBytes(At("fs") / "other.o"));
  RemoveFile(At("fs") / "other.o");
  // Archives and index as they were; the header files are rewritten as every run does.
  EXPECT_EQ(ToHex(extra), ToHex(ReadBytes(At("extra.big"))));
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big ", Listing(At("fs")));
}

// An add whose name differs only in letter case from an entry, or from another add of the run,
// is refused; the rest of the run goes on.
TEST_F(Guards, AddsThatDifferOnlyInLetterCaseAreRefused) {
  WriteBytes(At("new") / "f", "new bytes");
  TRunResult r = RunScript("mountfs fs\n-a Data/Ball.o, new/f\n-ar DATA/CROWD.O, new/f\n"
                           "-a new/one.o, new/f\n-a NEW/ONE.O, new/f\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   loading tasks: Can't add 'Data/Ball.o' - that file exists in "
                     "zdata_00.big as 'data/ball.o'\n")) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   loading tasks: Can't add 'DATA/CROWD.O' - that file exists in "
                     "zdata_01.big as 'data/crowd.o'\n")) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   loading tasks: Can't add 'NEW/ONE.O' - 'new/one.o' is added in "
                     "this run, and the two differ only in letter case\n")) << r.Out;
  archives_[1].Entries.push_back({"new/one.o", "new bytes"});
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  r = Run({"-t", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
}

// An archive that already holds two such entries (made by another tool) is never rebuilt into
// one that merged them; work in place still goes on, and -t names the pair.
TEST_F(Guards, AnArchiveHoldingNamesThatDifferOnlyInLetterCaseIsNotRebuilt) {
  archives_[0].Entries = {{"data/ball.o", "lower"}, {"Data/Ball.o", "upper"}};
  WriteFileSystem(At("fs"), archives_, 2);
  WriteBytes(At("new") / "f", "new bytes");
  WriteBytes(At("new") / "same", "LOWER");
  const std::string big0 = ReadBytes(At("fs") / "zdata_00.big");
  TRunResult r = RunScript("mountfs fs\n-a added, new/f\n-r data/ball.o, new/f\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   prepairing external files: Can't rebuild zdata_00.big - its "
                     "entries 'data/ball.o' and 'Data/Ball.o' differ only in letter case and "
                     "would become one file; its tasks are skipped\n")) << r.Out;
  EXPECT_EQ(ToHex(big0), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  r = RunScript("mountfs fs\n-r data/ball.o, new/same\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  archives_[0].Entries[0].Data = "LOWER";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_TRUE(Has(r, "WARNING   testing dorv FS: 'data/ball.o' (entry 0) and 'Data/Ball.o' "
                     "(entry 1) of " + Fs("zdata_00.big") + " differ only in letter case: they "
                     "are one file where letter case is ignored, and " + Fs("zdata_00.big") +
                     " can't be rebuilt\n")) << r.Out;
}

// An index whose two slots name one file works on it once, through the first slot: the second
// is reported and its tasks are not carried out, and -fix writes one header file for the file.
TEST_F(Guards, OneArchiveInTwoIndexSlotsIsWorkedOnOnce) {
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "ZDATA_00.BIG"},
                                             {{"data/ball.o", 0, 9, 0, 0}, {"kit", 1, 300, 1, 0}}));
  RemoveFile(At("fs") / "zdata_01.big");
  WriteBytes(At("new") / "f", "a longer ball");
  TRunResult r = RunScript("mountfs fs\n-r data/ball.o, new/f\n-r kit, new/f\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  const std::string twice = "WARNING   mounting dorv FS: dorv.fat names ZDATA_00.BIG in slot 1, "
                            "the file of slot 0 (zdata_00.big); slot 1 is not worked on\n";
  EXPECT_TRUE(Has(r, twice)) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   loading tasks: Can't replace 'kit' - no such file found in bigs\n"))
      << r.Out;
  archives_[0].Entries[0].Data = "a longer ball";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_TRUE(Has(r, twice)) << r.Out;
  EXPECT_TRUE(Has(r, "NOTE   forming new BH files: " + Fs("zdata_00.bh") + " generated\n"));
  EXPECT_FALSE(Has(r, "zdata_01.bh")) << r.Out;
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  // The index keeps its names and indexes the file's entries once, through slot 0.
  std::string fat = FatFor({archives_[0]}, 2);
  fat.replace(fat.find("zdata_01.big"), 12, "ZDATA_00.BIG");
  EXPECT_EQ(ToHex(fat), ToHex(ReadBytes(At("fs") / "dorv.fat")));
}

// An archive the index names that is missing: -t names it and does not call -fix the repair;
// -fix says what leaves the index.
TEST_F(Guards, AMissingArchiveIsNamed) {
  WriteBytes(At("fs") / "dorv.fat", FatFor(archives_, 2));
  WriteBytes(At("fs") / "zdata_00.bh", HeaderFile(archives_[0].Entries));
  RemoveFile(At("fs") / "zdata_01.big");
  TRunResult r = Run({"-t", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_TRUE(Has(r, "WARNING   testing dorv FS: " + Fs("zdata_01.big") +
                         " named by dorv.fat is missing: dorv.fat lists 1 file in it\n")) << r.Out;
  EXPECT_FALSE(Has(r, "-fix")) << r.Out;
  r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_TRUE(Has(r, "WARNING   forming new fat: " + Fs("zdata_01.big") +
                         " named by dorv.fat is missing: its 1 file leaves dorv.fat\n")) << r.Out;
}

// -fix only reads the archives: a user who may write the index and header files but only read
// the archives repairs them; a packed archive stays packed and read-only attributes stay.
TEST_F(Guards, FixReadsReadOnlyArchivesAndWritesOnlyTheIndexAndHeaders) {
  const std::string big0 = BigArchive(archives_[0].Entries);
  const std::string packed =
      Bytes(Compress(reinterpret_cast<const uint8_t*>(big0.data()), big0.size()));
  WriteBytes(At("fs") / "zdata_00.big", packed);
  const std::string big1 = ReadBytes(At("fs") / "zdata_01.big");
  WriteBytes(At("fs") / "dorv.fat", FatIndex({"zdata_00.big", "zdata_01.big"}, {}));
  for (const char* f : {"zdata_00.big", "zdata_01.big"}) ASSERT_TRUE(MakeReadOnly(At("fs") / f));
  ASSERT_TRUE(MakeFolderOpenToAll(At("fs")));
  ASSERT_TRUE(MakeFolderOpenToAll(tmp_.Path()));
  TRunResult r = RunProgramUnprivileged(tmp_.Path(), {"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_EQ(ToHex(HeaderFile(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.bh")));
  EXPECT_EQ(ToHex(packed), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(big1), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  for (const char* f : {"zdata_00.big", "zdata_01.big"}) EXPECT_TRUE(IsReadOnly(At("fs") / f)) << f;
}

// A run that only reads a folder holding the journal of an interrupted in-place write restores
// it holding the folder alone: beside another reader it is refused, as a run that changes it.
TEST_F(Guards, AReaderThatFindsAJournalNeedsTheFolderAlone) {
  WriteBytes(At("fs") / "zdata_00.big.~journal", "");
  {
    TFolderLock reader;
    ASSERT_TRUE(reader.TryLock(At("fs"), true));
    TRunResult r = Run({"-l", "fs"});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(kBanner + "Another dorvFS run is working in fs; try again when it has ended\n",
              r.Out);
    EXPECT_TRUE(PathExists(At("fs") / "zdata_00.big.~journal"));
  }
  TRunResult r = Run({"-l", "fs"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_FALSE(PathExists(At("fs") / "zdata_00.big.~journal"));
}

// "-cp" takes its destination's folder before it copies: a folder another run holds stops the
// script before a byte is written there.
TEST_F(Guards, ACopyIntoAFolderAnotherRunHoldsWritesNothing) {
  ASSERT_TRUE(MakeDir(At("held")));
  WriteBytes(At("new") / "f", "f");
  TFolderLock other;
  ASSERT_TRUE(other.TryLock(At("held"), false));
  TRunResult r = RunScript("-cp held/copy.o, new/f\nmountfs fs\n");
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ(kBanner + "Another dorvFS run is working in held; try again when it has ended\n",
            r.Out);
  EXPECT_FALSE(PathExists(At("held") / "copy.o"));
}

// A long entry name in a deep game folder: paths past the classic limit of 260 characters work
// on both programs (the Windows one through the long-path form of the wide API).
TEST_F(Guards, LongNamesInADeepFolderAreWorkedOn) {
  std::string deep = "game";
  for (int i = 0; i < 4; ++i) deep += kSep + std::string(30, static_cast<char>('a' + i));
  for (size_t at = deep.find(kPathSep); at != std::string::npos; at = deep.find(kPathSep, at + 1)) {
    ASSERT_TRUE(MakeDir(At(deep.substr(0, at))));
  }
  ASSERT_TRUE(MakeDir(At(deep)));
  const std::string long_name = "data/" + std::string(200, 'n') + ".bin";
  archives_[0].Entries.push_back({long_name, "long"});
  WriteFileSystem(At(deep), archives_, 2);
  WriteBytes(At("new") / "f", "a longer replacement");
  ASSERT_GT((At(deep) / "zdata_00.big").size(), 140u);
  TRunResult r = RunScript("mountfs " + deep + "\n-r " + long_name + ", new/f\n-a " +
                           std::string(220, 'm') + ", new/f\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  archives_[0].Entries.back().Data = "a longer replacement";
  archives_[1].Entries.push_back({std::string(220, 'm'), "a longer replacement"});
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At(deep) / "zdata_00.big")));
  EXPECT_EQ(ToHex(BigArchive(archives_[1].Entries)), ToHex(ReadBytes(At(deep) / "zdata_01.big")));
  r = Run({"-t", deep});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
}

// A script saved as UTF-8 (with or without a byte-order mark) that names a file outside ASCII:
// the Windows program reads it in its ANSI code page, the native one as the bytes they are.
TEST_F(Guards, AScriptSavedAsUtf8NamesFilesOutsideAscii) {
  const std::string utf8 = "caf\xC3\xA9";
  const std::string native = kWindowsNames ? "caf\xE9" : utf8;  // the name as the program has it
  WriteBytes(At("new") / (native + ".txt"), "coffee");
  for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")}) {
    SCOPED_TRACE(mark.size());
    WriteFileSystem(At("fs"), archives_, 2);
    TRunResult r = RunScript(mark + "mountfs fs\n-a data/" + utf8 + ".o, new/" + utf8 + ".txt\n");
    EXPECT_EQ(0, r.ExitCode) << r.Out;
    std::vector<TFixtureEntry> with = archives_[1].Entries;
    with.push_back({"data/" + native + ".o", "coffee"});
    EXPECT_EQ(ToHex(BigArchive(with)), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
  }
}

// Paths in any script: a game folder, disk files and an output folder named in Cyrillic (outside
// the Windows program's ANSI code page) work on both programs; entry names keep their bytes (in
// the ANSI code page on Windows, where a file that -c finds under a name that code page can't
// hold is skipped with a WARNING).
TEST_F(Guards, PathsOutsideTheAnsiCodePageWorkAndEntryNamesKeepTheirBytes) {
  const std::string game = "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0";  // the folder names, in UTF-8
  const std::string out = "\xD0\xB2\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4";
  const std::string home = "\xD0\x94\xD0\xBE\xD0\xBC";
  const std::string latin = "caf\xE9.o";  // an entry name as the archives hold it
  const std::string latin_text = kWindowsNames ? "caf\xC3\xA9.o" : latin;  // as a script has it
  const std::string latin_file = kWindowsNames ? "caf\xC3\xA9.o" : latin;  // as a file is named
  archives_[0].Entries.push_back({latin, "latin"});
  ASSERT_TRUE(MakeDir(At(game)));
  ASSERT_TRUE(MakeDir(At(out)));
  WriteFileSystem(At(game), archives_, 2);
  WriteBytes(At("new") / (home + ".txt"), "coffee");
  TRunResult r = RunScript("mountfs " + game + "\n-a data/x.o, new/" + home + ".txt\n-e " +
                           latin_text + ", " + out + "/" + home + ".o\n");
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ("latin", ReadBytes(At(out) / (home + ".o")));
  std::vector<TFixtureEntry> with = archives_[1].Entries;
  with.push_back({"data/x.o", "coffee"});
  EXPECT_EQ(ToHex(BigArchive(with)), ToHex(ReadBytes(At(game) / "zdata_01.big")));

  ASSERT_TRUE(MakeDir(At(out) / home));
  r = Run({"-o", game, out + kSep + home});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_EQ(latin_file + " data!ball.o data!crowd.o data!x.o kit ", Listing(At(out) / home));
  EXPECT_EQ("latin", ReadBytes(At(out) / home / latin_file));

  // -c takes each file's name as an entry name.
  ASSERT_TRUE(MakeDir(At("src")));
  ASSERT_TRUE(MakeDir(At("made")));
  WriteBytes(At("src") / (home + ".txt"), "home");
  WriteBytes(At("src") / latin_file, "latin");
  r = Run({"-c", "src", "made"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  if (kWindowsNames) {
    EXPECT_TRUE(Has(r, "WARNING   Can't add src\\???.txt - its name has characters that names "
                       "inside the archives can't hold\n")) << r.Out;
    EXPECT_EQ(ToHex(BigArchive({{latin, "latin"}})), ToHex(ReadBytes(At("made") / "zdata_00.big")));
  } else {
    EXPECT_EQ(ToHex(BigArchive({{latin, "latin"}, {home + ".txt", "home"}})),
              ToHex(ReadBytes(At("made") / "zdata_00.big")));
  }
}

#ifndef _WIN32
// Standard output a closed pipe ("dorvFS job.dfs | head" after head ended): the run still
// does its work and ends normally; the log gets every line.
TEST_F(Guards, AClosedPipeOnTheConsoleEndsNothing) {
  WriteBytes(At("new") / "f", "a longer ball");
  WriteBytes(At("job.dfs"), "mountfs fs\n-r data/ball.o, new/f\n");
  TRunResult r = RunProgramIntoClosedPipe(tmp_.Path(), {"job.dfs"});
  EXPECT_EQ(0, r.ExitCode);
  archives_[0].Entries[0].Data = "a longer ball";
  EXPECT_EQ(ToHex(BigArchive(archives_[0].Entries)), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
  EXPECT_EQ(ToHex(FatFor(archives_, 2)), ToHex(ReadBytes(At("fs") / "dorv.fat")));
  EXPECT_NE(std::string::npos, r.Log.find("generated\r\n", r.Log.find("zdata_01.bh"))) << r.Log;
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big ~~undo/ ",
            Listing(At("fs")));
}

// Two files of a source folder whose names differ only in letter case (possible here): -c
// stores the first and skips the second with a warning.
TEST_F(Guards, CompileSkipsASecondNameThatDiffersOnlyInLetterCase) {
  ASSERT_TRUE(MakeDir(At("src")));
  ASSERT_TRUE(MakeDir(At("made")));
  WriteBytes(At("src") / "Kit.o", "upper");
  WriteBytes(At("src") / "kit.o", "lower");
  TRunResult r = Run({"-c", "src", "made"});
  EXPECT_EQ(0, r.ExitCode) << r.Out;
  EXPECT_TRUE(Has(r, "WARNING   loading tasks: Can't add 'kit.o' - 'Kit.o' is added in this run, "
                     "and the two differ only in letter case\n")) << r.Out;
  EXPECT_EQ(ToHex(BigArchive({{"Kit.o", "upper"}})), ToHex(ReadBytes(At("made") / "zdata_00.big")));
}
#endif

}  // namespace
}  // namespace dorv
