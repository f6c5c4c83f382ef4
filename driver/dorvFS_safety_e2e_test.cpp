// End-to-end scenarios of a run's safety: one run per folder, interrupts, what a killed run
// leaves and how the next run clears it, and the journal of in-place writes. They run against
// the native program and, in the Windows suite, against dorvFS.exe under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/platform.h"
#include "common/test_util.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

const std::string kSep(1, kPathSep);

class RunSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    archives_ = {{true, {{"data/ball.o", "BALL DATA"}, {"kit", std::string(300, 'k')}}},
                 {true, {{"data/crowd.o", "crowd"}}}};
    ASSERT_TRUE(MakeDir(At("fs")));
    ASSERT_TRUE(MakeDir(At("new")));
    ASSERT_TRUE(MakeDir(At("out")));
    WriteFileSystem(At("fs"), archives_, 2);
  }
  TRunResult Run(const std::vector<std::string>& args) { return RunProgram(tmp_.Path(), args); }
  std::string At(const std::string& rel) { return tmp_ / rel; }
  std::string Fs(const std::string& name) { return "fs" + kSep + name; }
  // Every file of the file-system folder with the hash of its bytes (the lock file that a
  // lock holder has there on Windows aside).
  std::string FsState() {
    std::string out;
    for (const TDirEntry& e : ListDirectory(At("fs"))) {
      if (e.Name == "dorvFS.lock") continue;
      out += e.Name + "=" + std::to_string(std::hash<std::string>()(ReadBytes(At("fs") / e.Name))) + "\n";
    }
    return out;
  }

  TScopedTempDir tmp_;
  std::vector<TFixtureArchive> archives_;
};

TEST_F(RunSafety, ASecondRunInTheSameFolderStopsAtOnceAndChangesNothing) {
  WriteBytes(At("new") / "ball.o", "ball data");
  WriteBytes(At("job.dfs"), "mountfs fs\n-r data/ball.o, new/ball.o\n");
  WriteBytes(At("dorvFS.log"), "the other run's log\r\n");
  const std::string before = FsState();
  const std::string busy = "Another dorvFS run is working in ";
  const std::string retry = "; try again when it has ended\n";
  // Another process (this test) holds the working folder: no run starts, whatever its mode;
  // the log of the run that holds it stays as it is.
  {
    TFolderLock other;
    ASSERT_TRUE(other.TryLock(tmp_.Path(), false));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"job.dfs"}, {"-fix", "fs"}, {"-o", "fs", "out"}, {}}) {
      TRunResult r = Run(args);
      EXPECT_EQ(1, r.ExitCode);
      EXPECT_EQ(0u, r.Out.find(busy)) << r.Out;
      EXPECT_EQ(1, std::count(r.Out.begin(), r.Out.end(), '\n')) << r.Out;
      EXPECT_TRUE(r.Out.size() > retry.size() &&
                  r.Out.compare(r.Out.size() - retry.size(), retry.size(), retry) == 0)
          << r.Out;
      EXPECT_EQ("the other run's log\r\n", r.Log);
      EXPECT_EQ(before, FsState());
      EXPECT_EQ("", Listing(At("out")));
    }
  }
  // Another process holds the file system: runs that change it stop before touching it.
  {
    TFolderLock other;
    ASSERT_TRUE(other.TryLock(At("fs"), false));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"job.dfs"}, {"-fix", "fs"}, {"-o", "fs", "out"}}) {
      TRunResult r = Run(args);
      EXPECT_EQ(1, r.ExitCode);
      EXPECT_EQ(kBanner + busy + "fs" + retry, r.Out);
      EXPECT_EQ(before, FsState());
      EXPECT_EQ("", Listing(At("out")));
    }
    TRunResult r = Run({"-c", "new", "fs"});
    EXPECT_EQ(kBanner + busy + "fs" + retry, r.Out);
    EXPECT_EQ(before, FsState());
  }
  // Runs that only read share the file system with each other, not with a run that changes it.
  {
    TFolderLock reader;
    ASSERT_TRUE(reader.TryLock(At("fs"), true));
    EXPECT_EQ(0, Run({"-o", "fs", "out"}).ExitCode);
    EXPECT_EQ("data!ball.o data!crowd.o kit ", Listing(At("out")));
    TRunResult r = Run({"-fix", "fs"});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(kBanner + busy + "fs" + retry, r.Out);
  }
  // The lock ends with its holder: the same runs now work.
  EXPECT_EQ(0, Run({"job.dfs"}).ExitCode);
  EXPECT_NE(std::string::npos, ReadBytes(At("fs") / "zdata_00.big").find("ball data"));
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big ", Listing(At("fs")));
}

}  // namespace
}  // namespace dorv
