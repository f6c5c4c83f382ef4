// End-to-end scenarios of a run's safety: one run per folder, interrupts, what a killed run
// leaves and how the next run clears it, and the journal of in-place writes. They run against
// the native program and, in the Windows suite, against dorvFS.exe under Wine.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <functional>

#include "common/checksum.h"
#include "common/platform.h"
#include "compr/dorvCompr.h"
#include "common/test_util.h"
#include "tests/e2e.h"
#include "tests/fixtures.h"

namespace dorv {
namespace {

const std::string kSep(1, kPathSep);

#ifndef _WIN32
// A file-size limit for the programs started while it lives; SIGXFSZ is ignored meanwhile, so
// a write past the limit fails instead of ending the process.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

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
    // The file system is taken when the script names it: its later "-cp" lines do not run.
    WriteBytes(At("cp.dfs"), "mountfs fs\n-cp new/copied.o, new/ball.o\n-r data/ball.o, new/ball.o\n");
    r = Run({"cp.dfs"});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(kBanner + busy + "fs" + retry, r.Out);
    EXPECT_FALSE(PathExists(At("new") / "copied.o"));
  }
  // The same for the folder of an archive that a script mounts by itself.
  {
    ASSERT_TRUE(MakeDir(At("ext")));
    const std::string extra = BigArchive({{"data/ball.o", "EXTRA"}});
    WriteBytes(At("ext") / "x.big", extra);
    WriteBytes(At("extra.dfs"), "mountbig ext/x.big, one\n-r data/ball.o, new/ball.o, one\n");
    TFolderLock other;
    ASSERT_TRUE(other.TryLock(At("ext"), false));
    TRunResult r = Run({"extra.dfs"});
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ(kBanner + busy + "ext" + retry, r.Out);
    EXPECT_EQ(extra, ReadBytes(At("ext") / "x.big"));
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
  EXPECT_EQ("dorv.fat zdata_00.bh zdata_00.big zdata_01.bh zdata_01.big ~~undo/ ", Listing(At("fs")));
}

// A journal as a killed in-place write leaves it, written by hand: "DVJ1", the archive's length,
// then one record (offset, length, old bytes), all little-endian.
std::string JournalFor(int64_t archive_length, int64_t offset, const std::string& old_bytes) {
  auto le64 = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  return "DVJ1" + le64(static_cast<uint64_t>(archive_length)) +
         le64(static_cast<uint64_t>(offset)) + le64(old_bytes.size()) + old_bytes;
}

TEST_F(RunSafety, EveryRunFirstPutsBackWhatAKilledInPlaceWriteLeftHalfDone) {
  const std::string big = At("fs") / "zdata_00.big";
  const std::string old = ReadBytes(big);
  const size_t kit = old.find(std::string(300, 'k'));
  ASSERT_NE(std::string::npos, kit);
  WriteBytes(At("job.dfs"), "mountfs fs\n-e kit, out/kit\n");
  const std::string restored = "NOTE   mounting dorv FS: Restored " + Fs("zdata_00.big") + " from " +
                               Fs("zdata_00.big.~journal") +
                               ": an in-place write into it had been interrupted\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-fix", "fs"}, {"-o", "fs", "out"}, {"job.dfs"}}) {
    SCOPED_TRACE(args[0]);
    // Half of the entry "kit" overwritten, its old bytes in the journal.
    std::string damaged = old;
    damaged.replace(kit, 150, std::string(150, 'N'));
    WriteBytes(big, damaged);
    WriteBytes(big + ".~journal",
               JournalFor(static_cast<int64_t>(old.size()), static_cast<int64_t>(kit),
                          std::string(300, 'k')));
    TRunResult r = Run(args);
    EXPECT_EQ(0, r.ExitCode) << r.Out;
    EXPECT_EQ(0u, r.Out.find(kBanner + restored)) << r.Out;
    EXPECT_EQ(old, ReadBytes(big));
    EXPECT_FALSE(FileExists(big + ".~journal"));
    if (args[0] != "-fix") {
      EXPECT_EQ(std::string(300, 'k'), ReadBytes(At("out") / "kit"));
    }
  }
  // A journal that cannot belong to the archive (another length) is not used.
  WriteBytes(big + ".~journal", JournalFor(7, 0, "BIGF"));
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ(0u, r.Out.find(kBanner + "WARNING   mounting dorv FS: Removed " +
                           Fs("zdata_00.big.~journal") +
                           " unused: it was made for a file of another length\n"))
      << r.Out;
  EXPECT_EQ(old, ReadBytes(big));
  EXPECT_FALSE(FileExists(big + ".~journal"));
}

// A line of the record a run keeps of what it makes: the entry, a tab, its checksum in hex.
std::string Record(const std::string& entry) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t sum = Checksum64(entry.data(), entry.size());
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, sum >>= 4) hex[static_cast<size_t>(i)] = kHex[sum & 15];
  return entry + "\t" + hex + "\r\n";
}

TEST_F(RunSafety, TheNextRunRemovesExactlyWhatTheRecordOfAKilledRunNames) {
  // A killed run's record: a compressed copy, an unpack folder, a copy already gone.
  ASSERT_TRUE(MakeDir(At("~~tmp")));
  ASSERT_TRUE(MakeDir(At("~~tmp") / "3"));
  WriteBytes(At("~~tmp") / "3" / "kit", "unpacked");
  WriteBytes(At("~~tmp") / "3" / "~list", "kit\r\n");
  WriteBytes(At("new") / "kit~", "half a compressed copy");
  const std::string copy = "new" + kSep + "kit~";
  const std::string unpack = "~~tmp" + kSep + "3";
  // "+": made by the killed run; "-": a name that turned out not to be its own. A line whose
  // checksum fails (torn by a power cut, here naming the user's file) is not used.
  WriteBytes(At("~~tmp") / "~made", Record("+" + copy) + Record("+new" + kSep + "gone~") +
                                        Record("+" + unpack) + Record("+new" + kSep + "ball.o~") +
                                        Record("-new" + kSep + "ball.o~") +
                                        "+new" + kSep + "kit\t0123456789abcdef\r\n+new" + kSep +
                                        "kit\r\n");
  // The user's own "~" files, and one in "~~tmp": no record names them.
  WriteBytes(At("new") / "ball.o~", "the user's");
  WriteBytes(At("new") / "kit", std::string(3000, 'q'));
  TRunResult r = Run({"-fix", "fs"});
  EXPECT_EQ(0, r.ExitCode);
  const std::string removed = "NOTE   removing leftovers: Removed ";
  const std::string killed = ", left by a run that was killed\n";
  EXPECT_EQ(0u, r.Out.find(kBanner + removed + copy + killed + removed + unpack + killed +
                           removed + "~~tmp" + killed + "NOTE   mounting dorv FS: "))
      << r.Out;
  EXPECT_FALSE(PathExists(At("~~tmp")));
  EXPECT_EQ("ball.o~ kit ", Listing(At("new")));
  EXPECT_EQ("the user's", ReadBytes(At("new") / "ball.o~"));

  // A "~~tmp" without a record is left alone, and so is what the user put into one with a
  // record; a compressed task then finds its copy's name free.
  ASSERT_TRUE(MakeDir(At("~~tmp")));
  WriteBytes(At("~~tmp") / "mine", "x");
  WriteBytes(At("new") / "kit~", "left without a record");
  r = Run({"-fix", "fs"});
  EXPECT_EQ(std::string::npos, r.Out.find("removing leftovers")) << r.Out;
  EXPECT_EQ("left without a record", ReadBytes(At("new") / "kit~"));
  RemoveFile(At("new") / "kit~");
  WriteBytes(At("~~tmp") / "~made", Record("+" + copy));
  WriteBytes(At("new") / "kit~", "left by a killed run");
  WriteBytes(At("job.dfs"), "mountfs fs\n-r kit|c, new/kit\n");
  r = Run({"job.dfs"});
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ(0u, r.Out.find(kBanner + removed + copy + killed + "NOTE   mounting")) << r.Out;
  EXPECT_EQ(std::string::npos, r.Out.find("Can't make a copy")) << r.Out;  // compressed
  EXPECT_NE(std::string::npos, r.Out.find("removing compressed temp files: new/kit~")) << r.Out;
  EXPECT_EQ("mine ", Listing(At("~~tmp")));
  EXPECT_EQ("ball.o~ kit ", Listing(At("new")));
}

#ifndef _WIN32
// Unpacking the second packed archive fails under a file-size limit (the limit and an ignored
// SIGXFSZ pass to the program); the first was already unpacked and must be packed back.
TEST_F(RunSafety, MountingThatFailsPartWayPacksBackWhatItHadUnpacked) {
  auto pack = [](const std::string& plain) {
    return Bytes(Compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  };
  const std::string packed0 = pack(ReadBytes(At("fs") / "zdata_00.big"));
  const std::string packed1 = pack(BigArchive({{"data/crowd.o", std::string(400000, 'c')}}));
  ASSERT_LT(packed1.size(), 100000u);
  WriteBytes(At("new") / "ball.o", "ball data");
  WriteBytes(At("job.dfs"), "mountfs fs\n-r data/ball.o, new/ball.o\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-fix", "fs"}, {"job.dfs"}}) {
    SCOPED_TRACE(args[0]);
    WriteBytes(At("fs") / "zdata_00.big", packed0);
    WriteBytes(At("fs") / "zdata_01.big", packed1);
    TRunResult r;
    {
      TFileSizeLimit limit(200000);
      r = Run(args);
    }
    EXPECT_EQ(1, r.ExitCode) << r.Out;
    EXPECT_NE(std::string::npos, r.Out.find("zdata_01.big")) << r.Out;
    EXPECT_EQ(ToHex(packed0), ToHex(ReadBytes(At("fs") / "zdata_00.big")));
    EXPECT_EQ(ToHex(packed1), ToHex(ReadBytes(At("fs") / "zdata_01.big")));
    EXPECT_EQ("dorv.fat zdata_00.big zdata_01.big ", Listing(At("fs")));
  }
}

// A copy into the unpack folder, or a compressed copy, that cannot be written (a file-size limit
// here, a full disk elsewhere) ends the run as every failed write does: the error names the file
// and the cause, and no archive is rebuilt without the change.
TEST_F(RunSafety, ACopyThatCannotBeWrittenEndsTheRunAndChangesNothing) {
  // Bytes that do not compress: the compressed copy is as large as the file.
  std::string noise(150000, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  WriteBytes(At("new") / "big.o", noise);
  for (const std::string& task : {std::string("-r data/ball.o, new/big.o"),
                                  std::string("-a data/new.o|c, new/big.o")}) {
    SCOPED_TRACE(task);
    WriteBytes(At("job.dfs"), "mountfs fs\n" + task + "\n");
    const std::string before = FsState();
    TRunResult r;
    {
      TFileSizeLimit limit(100000);
      r = Run({"job.dfs"});
    }
    EXPECT_EQ(1, r.ExitCode) << r.Out;
    const size_t last = r.Out.rfind('\n', r.Out.size() - 2);
    const std::string line = r.Out.substr(last + 1);
    EXPECT_EQ(0u, line.find("Stream write error: ")) << r.Out;
    EXPECT_NE(std::string::npos, line.find(": File too large\n")) << r.Out;
    EXPECT_EQ(before, FsState());
    EXPECT_FALSE(PathExists(At("~~tmp")));
    EXPECT_EQ("big.o ", Listing(At("new")));
  }
}
#endif

}  // namespace
}  // namespace dorv
