// End-to-end scenarios of the script reader: the built program runs a script in a fresh
// folder; each test checks the exit code, the console lines, the dorvFS.log bytes and the
// files that immediate copies leave. The file-system folders named by "mountfs" hold no
// dorv.fat, so the engine stays unmounted and adds nothing to the output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/platform.h"
#include "common/strutil.h"
#include "common/test_util.h"
#include "compr/dorvCompr.h"
#include "tests/e2e.h"

namespace dorv {
namespace {

// Each test gets its own temporary folder holding an empty "fs" folder, writes its script there as
// s.txt, and runs the program in that folder with s.txt as its argument.
class ScriptE2e : public ::testing::Test {
 protected:
  // Made up front, so "mountfs fs" finds its folder and adds no not-found warning.
  void SetUp() override { ASSERT_TRUE(MakeDir(At("fs"))); }
  std::string At(const std::string& name) { return tmp_ / name; }
  // Each call writes s.txt again, so one test can run several scripts in turn.
  TRunResult RunScript(const std::string& text) {
    WriteBytes(At("s.txt"), text);
    return RunProgram(tmp_.Path(), {"s.txt"});
  }
  // The console and the log carry the same lines, the log's ending in CR LF.
  void ExpectOutput(const TRunResult& r, const std::string& lines) {
    // The expected lines follow the program's banner. The log is compared after its line ends are
    // turned into CR LF.
    EXPECT_EQ(kBanner + lines, r.Out);
    EXPECT_EQ(Crlf(kBanner + lines), r.Log);
  }
  // A failure that no stage handles: one last line, on the console and in the log.
  void ExpectFailure(const TRunResult& r, const std::string& line) {
    EXPECT_EQ(1, r.ExitCode);
    ExpectOutput(r, line + "\n");
  }

  TScopedTempDir tmp_;
};

TEST_F(ScriptE2e, WarningsInScriptOrderAndTheRunGoesOn) {
  WriteBytes(At("a.dat"), "a");
  WriteBytes(At("b.dat"), "b");
  TRunResult r = RunScript(
      "; every kind of rejected line\n"
      "set %N%, string{first}\n"
      "set %N%, string{second}\n"  // defines a variable named "first"
      "mountfs fs\n"
      "mountfs fs2\n"
      "mountbig x.big, one\n"
      "mountbig x.big, two\n"
      "-r name, %N%.dat\n"
      "-a name, missing.dat, nobig\n"
      "-a name, a.dat, nobig\n"
      "-a name, a.dat\n"
      "-a name, b.dat\n"
      "-a name, a.dat, nobig\n"
      "-e name, it's, one\n"  // one disk file "it's, one", no archive id
      "-cp copy.dat, none.dat\n"
      "set %R%, registry{HKEY_CURRENT_USER:Software:Value}\n");
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "WARNING   Parsing script: Line 4: Can't mount fs twice. Action skipped.\n"
               "WARNING   Parsing script: Line 6: Can't mount x.big twice. Action skipped\n"
               "WARNING   Parsing script: Line 7: File 'second.dat' not found. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 8: File 'missing.dat' not found. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 9: Invalid big id for file 'a.dat'. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 11: Dublicate action for 'name'. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 12: Invalid big id for file 'a.dat'. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 14: File none.dat not found. No file - no "
               "copying.\n"
               "WARNING   Parsing script: Line 15: Registry value is empty\n"
               "WARNING   loading tasks: No dorv FS is mounted from fs: it holds no dorv.fat - "
               "2 tasks without a big id are not carried out\n"
               "NOTE   8 of the 8 actions of s.txt were not carried out; the WARNING lines above say why\n");
  // No copy.dat and no x.big: refused lines leave no files behind.
  EXPECT_EQ("a.dat b.dat dorvFS.log fs/ s.txt ", Listing(tmp_.Path()));
}

TEST_F(ScriptE2e, NoCorrectActionsIsFatalAfterTheCopiesAreMade) {
  WriteBytes(At("src.dat"), "source bytes, source bytes, source bytes");
  TRunResult r = RunScript(
      "; ten lines, no accepted task\n"
      "set %S%, string{src}\n"
      "mountfs fs\n"
      "mountbig x.big, one\n"
      "-cp copy.dat, %S%.dat\n"
      "-r name, none.dat\n"
      "-e name, out, two\n"
      "\n"
      "-cp packed.dat|c, src.dat\n"
      "unknown line here\n");
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r,
               "NOTE   Parsing script: Line 4: Copying file right now: src.dat\n"
               "WARNING   Parsing script: Line 5: File 'none.dat' not found. Action is "
               "skipped.\n"
               "WARNING   Parsing script: Line 6: Invalid big id for file 'out'. Action is "
               "skipped.\n"
               "NOTE   Parsing script: Line 8: Copying file right now: src.dat\n"
               "FATAL   Parsing script: Line 10: No correct actions found in 's.txt'\n");
  EXPECT_EQ(ReadBytes(At("src.dat")), ReadBytes(At("copy.dat")));
  // A "|c" copy starts with the same two head bytes as the compressed source in the next test.
  EXPECT_EQ(Hex("10 FB"), ReadBytes(At("packed.dat")).substr(0, 2));
}

TEST_F(ScriptE2e, UnreadableScriptIsFatalAtLineZero) {
  TRunResult r = RunProgram(tmp_.Path(), {"fs"});
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, "FATAL   Parsing script: Line 0: Unable to open script file: 'fs'\n");
}

TEST_F(ScriptE2e, ImmediateCopiesCompressOrDecompressTheCopy) {
  const std::string packed = Hex("10 FB 00 00 0A 19 00 61 FC");  // ten "a"
  const std::string plain = "plain text, plain text, plain text";
  WriteBytes(At("packed.src"), packed);
  WriteBytes(At("plain.src"), plain);
  WriteBytes(At("ro.dat"), "old");
  ASSERT_TRUE(MakeReadOnly(At("ro.dat")));
  TRunResult r = RunScript(
      "-cp out1.dat, packed.src\n"
      "-cp out2.dat|d, packed.src\n"
      "-cp out3.dat|c, packed.src\n"
      "-cp out4.dat|c, plain.src\n"
      "-cp out5.dat, plain.src\n"
      "-cp ro.dat, plain.src\n"
      "mountfs fs\n"
      "-e x, y\n");
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "NOTE   Parsing script: Line 0: Copying file right now: packed.src\n"
               "NOTE   Parsing script: Line 1: Copying file right now: packed.src\n"
               "NOTE   Parsing script: Line 2: Copying file right now: packed.src\n"
               "NOTE   Parsing script: Line 3: Copying file right now: plain.src\n"
               "NOTE   Parsing script: Line 4: Copying file right now: plain.src\n"
               "NOTE   Parsing script: Line 5: File will be overwritten: ro.dat\n"
               "NOTE   Parsing script: Line 5: Copying file right now: plain.src\n"
               "WARNING   loading tasks: No dorv FS is mounted from fs: it holds no dorv.fat - "
               "1 task without a big id is not carried out\n"
               "NOTE   1 of the 7 actions of s.txt was not carried out; the WARNING lines above say why\n");
  EXPECT_EQ("aaaaaaaaaa", ReadBytes(At("out1.dat")));
  EXPECT_EQ("aaaaaaaaaa", ReadBytes(At("out2.dat")));
  EXPECT_EQ(ToHex(packed), ToHex(ReadBytes(At("out3.dat"))));
  const std::string out4 = ReadBytes(At("out4.dat"));
  ASSERT_EQ(Hex("10 FB"), out4.substr(0, 2));
  EXPECT_EQ(plain, Bytes(Decompress(reinterpret_cast<const uint8_t*>(out4.data()), out4.size())));
  EXPECT_EQ(plain, ReadBytes(At("out5.dat")));
  EXPECT_EQ(plain, ReadBytes(At("ro.dat")));
  EXPECT_EQ(ToHex(packed), ToHex(ReadBytes(At("packed.src"))));  // the source is untouched
  EXPECT_EQ("dorvFS.log fs/ out1.dat out2.dat out3.dat out4.dat out5.dat packed.src plain.src "
            "ro.dat s.txt ",
            Listing(tmp_.Path()));
}

TEST_F(ScriptE2e, MalformedLineEndsTheRunAfterWhatEarlierLinesDid) {
  WriteBytes(At("src.dat"), "source");
  const struct {
    const char* line;
    const char* error;
  } kCases[] = {
      {"set %X%, string{}", "the string value has nothing between '{' and '}'"},
      {"set %X%", "\"set\" needs a variable name and a value, separated by a comma"},
      {"set %X%, registry{}", "the registry value has no path between '{' and '}'"},
      {"set %X%, registry{HKEY_LOCAL_MACHINE:Software}",
       "the registry path needs a root, a key and a value name, separated by ':'"},
      {"-ar it's, src.dat", "\"-ar\" needs a file name and a disk file, separated by a comma"},
      {"mountbig x.big", "\"mountbig\" needs an archive path and an id, separated by a comma"},
      {"-cp no folder\\copy.dat, src.dat",
       "Cannot copy file src.dat to no folder\\copy.dat: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    TRunResult r = RunScript(std::string("-cp first.dat, src.dat\n-e name, out\n") + c.line +
                             "\n-cp second.dat, src.dat\n");
    ExpectFailure(r, std::string("Error in script 's.txt', line 2: ") + c.error);
    EXPECT_EQ("dorvFS.log first.dat fs/ s.txt src.dat ", Listing(tmp_.Path()));
    // Removed so that the next case's listing starts from the same files.
    RemoveFile(At("first.dat"));
  }
}

// The registry values that a script reads: on Windows the system's registry, elsewhere the
// Wine prefix's registry file (here a fixture that holds the same values as every Wine prefix).
TEST_F(ScriptE2e, ScriptsSavedWithAByteOrderMark) {
  WriteBytes(At("src.dat"), "source");
  TRunResult r = RunScript("\xEF\xBB\xBFmountfs fs\r\n-cp copy.dat, src.dat\r\n-e name, out\r\n");
  EXPECT_EQ(0, r.ExitCode);
  ExpectOutput(r,
               "NOTE   Parsing script: Line 1: Copying file right now: src.dat\n"
               "WARNING   loading tasks: No dorv FS is mounted from fs: it holds no dorv.fat - 1 "
               "task without a big id is not carried out\n"
               "NOTE   1 of the 2 actions of s.txt was not carried out; the WARNING lines above say why\n");
  EXPECT_EQ("source", ReadBytes(At("copy.dat")));
  // The same script saved as UTF-16 (little-endian, with its mark) is not read at all.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII byte is followed by a zero byte, as UTF-16 little-endian stores it.
  for (char c : std::string("-cp copy2.dat, src.dat\r\n-e name, out\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  r = RunScript(utf16);
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, "FATAL   Parsing script: Line 0: Script file 's.txt' is in UTF-16. Save it as "
                  "ANSI or UTF-8.\n");
  // The reading stops before any line, so no copy is made.
  EXPECT_FALSE(PathExists(At("copy2.dat")));
}

TEST_F(ScriptE2e, RegistryValuesAndTheirDiagnostics) {
  // Static because putenv keeps the pointer it is given in the environment, so the strings must
  // outlive these runs.
  static std::string set_prefix;
  static std::string restore_prefix;
  if (!kWindowsNames) {
    WriteBytes(At("system.reg"),
               "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n\n"
               "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] 1700000000\n"
               "\"InstallDate\"=dword:4be5019a\n"
               "\"SystemRoot\"=\"C:\\\\windows\"\n");
    const char* old = std::getenv("WINEPREFIX");
    // A WINEPREFIX that was unset before is restored as an empty value, not removed.
    restore_prefix = std::string("WINEPREFIX=") + (old ? old : "");
    set_prefix = "WINEPREFIX=" + tmp_.Path();
    putenv(set_prefix.data());
  }
  TRunResult found = RunScript(
      "set %ROOT%, Registry{ hkey_local_machine : \\Software\\Microsoft\\Windows "
      "NT\\CurrentVersion : systemroot }\n"
      "set %NONE%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS none:Value}\n"
      "-e name, %ROOT%\\%NONE%x\n"
      "-cp copy.dat, %ROOT%\\%NONE%x\n");
  TRunResult wrong_type = RunScript(
      "\nset %D%, registry{HKEY_LOCAL_MACHINE:Software\\Microsoft\\Windows "
      "NT\\CurrentVersion:InstallDate}\n");
  // Restored right after the runs, before any expectation is checked.
  if (!kWindowsNames) putenv(restore_prefix.data());
  EXPECT_EQ(0, found.ExitCode);
  ExpectOutput(found,
               "NOTE   Parsing script: Line 0: Registry value is 'C:\\windows'\n"
               "WARNING   Parsing script: Line 1: Registry value is empty\n"
               "WARNING   Parsing script: Line 3: File C:\\windows\\x not found. No file - no "
               "copying.\n"
               "WARNING   loading tasks: No dorv FS is mounted: no mountfs folder was given - 1 "
               "task without a big id is not carried out\n"
               "NOTE   2 of the 2 actions of s.txt were not carried out; the WARNING lines above say why\n");
  ExpectFailure(wrong_type,
                "Error in script 's.txt', line 1: Registry value 'InstallDate' of key "
                "'HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion' is not "
                "a string");
}

}  // namespace
}  // namespace dorv
