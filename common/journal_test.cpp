#include "common/journal.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/test_util.h"

namespace dorv {
namespace {

// Overwrites bytes of an open file at `offset`.
void Put(TFile& f, int64_t offset, const std::string& bytes) {
  f.Seek(offset);
  f.WriteBuffer(bytes.data(), bytes.size());
}

TEST(Journal, FinishKeepsTheNewBytesAndAnUnfinishedJournalPutsTheOldOnesBack) {
  TScopedTempDir tmp;
  const std::string path = tmp / "a.big";
  const std::string old = "0123456789abcdefghij";
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    WriteBytes(path, old);
    {
      TFile f(path, TOpenMode::kReadWrite);
      TJournal journal(path);
      journal.Save(f, 2, 5);
      Put(f, 2, "XXXXX");
      journal.Save(f, 4, 10);  // overlaps the first range: its older bytes win on the way back
      Put(f, 4, "YYYYYYYYYY");
      EXPECT_TRUE(FileExists(JournalPath(path)));
      if (finish) journal.Finish();
    }
    EXPECT_EQ(finish ? "01XXYYYYYYYYYYefghij" : old, ReadBytes(path));
    EXPECT_FALSE(FileExists(JournalPath(path)));
  }
}

TEST(Journal, AKillAtAnyByteOfTheJournalLeavesTheOldFileAfterTheRestore) {
  TScopedTempDir tmp;
  const std::string path = tmp / "a.big";
  const std::string old = "0123456789abcdefghij";
  const struct {
    int64_t offset;
    std::string bytes;
  } writes[] = {{0, "HEAD"}, {10, "abcdefghij"}, {2, "##"}};
  // The journal as it grows, and the file after each write it covers.
  WriteBytes(path, old);
  std::vector<size_t> record_ends;
  std::vector<std::string> states = {old};
  std::string journal_bytes;
  {
    TFile f(path, TOpenMode::kReadWrite);
    TJournal journal(path);
    for (const auto& w : writes) {
      journal.Save(f, w.offset, static_cast<int64_t>(w.bytes.size()));
      record_ends.push_back(ReadBytes(JournalPath(path)).size());
      Put(f, w.offset, w.bytes);
      states.push_back(ReadBytes(path));
    }
    journal_bytes = ReadBytes(JournalPath(path));
    journal.Finish();
  }
  // A kill after `cut` bytes of the journal: the file holds the writes whose record was whole,
  // and at most the next write's record is incomplete (its write had not begun).
  for (size_t cut = 0; cut <= journal_bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    size_t whole = 0;
    while (whole < record_ends.size() && record_ends[whole] <= cut) ++whole;
    WriteBytes(path, states[whole]);
    WriteBytes(JournalPath(path), journal_bytes.substr(0, cut));
    std::string why;
    EXPECT_TRUE(RestoreJournal(path, why));
    EXPECT_EQ("", why);
    EXPECT_EQ(old, ReadBytes(path));
    EXPECT_FALSE(FileExists(JournalPath(path)));
  }
  std::string why;
  EXPECT_FALSE(RestoreJournal(path, why));
}

// A power cut may keep a record's head but not its bytes (zeros, or stale bytes, in their
// place). Such a record fails its checksum: it is not restored, and neither is any after it;
// the file was not written there, since a record reaches the disk before its range is written.
TEST(Journal, ATornRecordIsNotRestored) {
  TScopedTempDir tmp;
  const std::string path = tmp / "a.big";
  const std::string old = "0123456789abcdefghij";
  WriteBytes(path, old);
  std::string journal_bytes;
  std::string after_first;
  {
    TFile f(path, TOpenMode::kReadWrite);
    TJournal journal(path);
    journal.Save(f, 2, 5);
    journal.Flush();
    Put(f, 2, "XXXXX");
    after_first = ReadBytes(path);
    journal.Save(f, 10, 5);  // cut before its flush: its range is not written yet
    journal.Save(f, 16, 2);
    journal_bytes = ReadBytes(JournalPath(path));
    journal.Finish();
  }
  const size_t second = 12 + (16 + 5 + 8);  // head, then the first record
  for (size_t at : {second + 16, second + 20, second + 16 + 5}) {  // its bytes, its checksum
    SCOPED_TRACE(at);
    std::string torn = journal_bytes;
    torn[at] = static_cast<char>(torn[at] ^ 0x5A);
    WriteBytes(path, after_first);
    WriteBytes(JournalPath(path), torn);
    std::string why;
    EXPECT_TRUE(RestoreJournal(path, why));
    EXPECT_EQ("", why);
    EXPECT_EQ(old, ReadBytes(path));
    EXPECT_FALSE(FileExists(JournalPath(path)));
  }
}

TEST(Journal, AJournalThatDoesNotFitItsFileIsRemovedUnused) {
  TScopedTempDir tmp;
  const std::string path = tmp / "a.big";
  WriteBytes(path, "0123456789");
  {
    TFile f(path, TOpenMode::kReadWrite);
    TJournal journal(path);
    journal.Save(f, 0, 4);
    f.Close();
    const std::string bytes = ReadBytes(JournalPath(path));
    journal.Finish();
    WriteBytes(JournalPath(path), bytes);
  }
  WriteBytes(path, "0123456789 and more");  // the file was replaced since
  std::string why;
  EXPECT_TRUE(RestoreJournal(path, why));
  EXPECT_EQ("it was made for a file of another length", why);
  EXPECT_EQ("0123456789 and more", ReadBytes(path));
  EXPECT_FALSE(FileExists(JournalPath(path)));
}

}  // namespace
}  // namespace dorv
