// End-to-end scenarios: the built program runs in a fresh folder; each test checks exit code,
// console lines, dorvFS.log bytes and the files left behind. The same scenarios run against
// the native program and, in the Windows suite, against dorvFS.exe under Wine.
#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/test_util.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

const std::string kSep(1, kPathSep);

const std::string kBanner =
    "dorvFS 1.0.0 - maintains the packed file system of dorv.fat and zdata_xx.big\n"
    "Copyright (c) 2026 the dorvFS authors\n"
    "Web site: https://dorvfs.example.org/\n"
    "Contact: dorvfs@example.org\n"
    "\n"
    "\n";

const std::string kUsage =
    "\n"
    "Usage:\n"
    "dorvFS.exe <script file>                execute script\n"
    "dorvFS.exe -o <dorv FS dir> <path>      extract all the files into path\n"
    "dorvFS.exe -c <path> <new dorv FS dir>  compile all files in path into dorv FS\n"
    "dorvFS.exe -fix <dorv FS dir>           remake dorv.fat and zdata_xx.bh files\n"
    "\n"
    "Note:\n"
    "<dorv FS dir> is the directory where \n"
    "dorv.fat and zdata_xx.big files are located\n"
    "\n"
    "btw, <dorv FS> stands for <dorv file system>\n"
    "\n";

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Names of everything in `dir`, sorted, folders marked with a trailing '/'.
std::string Listing(const std::string& dir) {
  std::string out;
  for (const TDirEntry& e : ListDirectory(dir)) {
    out += e.Name + (e.IsDir ? "/" : "") + " ";
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  std::string At(const std::string& rel) { return tmp_ / rel; }
  // The console and the log carry the same lines, but the log's end in CR LF.
  void ExpectOutput(const TRunResult& r, const std::string& lines) {
    EXPECT_EQ(kBanner + lines, r.Out);
    EXPECT_EQ(Crlf(kBanner + lines), r.Log);
  }

  TScopedTempDir tmp_;
};

TEST_F(EndToEnd, NoArgumentsAsksForAScriptAndShowsUsage) {
  TRunResult r = Run({});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ(kBanner + "Please specify a script file!\n" + kUsage, r.Out);
  EXPECT_EQ(Crlf(kBanner + kUsage), r.Log);
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TRunResult r = Run(c.args);
    EXPECT_EQ(1, r.ExitCode);
    ExpectOutput(r, c.line + "\n");
    EXPECT_EQ("", Listing(At("fs")));
  }
}

TEST_F(EndToEnd, ModeWordsAreCaseSensitive) {
  TRunResult r = Run({"-FIX", "fs"});
  EXPECT_EQ(1, r.ExitCode);
  ExpectOutput(r, "FATAL   Parsing script: Line 0: Unable to open script file: '-FIX'\n");
}

TEST_F(EndToEnd, FolderWithoutIndexIsLeftAloneSilently) {
  ASSERT_TRUE(MakeDir(At("fs")));
  ASSERT_TRUE(MakeDir(At("out")));
  WriteBytes(At("fs") / "zdata_00.big", BigArchive({{"a", "A"}}));
  for (auto args : {std::vector<std::string>{"-fix", "fs"}, {"-o", "fs", "out"}}) {
    TRunResult r = Run(args);
    EXPECT_EQ(0, r.ExitCode);
    ExpectOutput(r, "");
  }
  EXPECT_EQ("zdata_00.big ", Listing(At("fs")));
  EXPECT_EQ("", Listing(At("out")));
}

}  // namespace
}  // namespace dorv
