/*
 * Tests for the driver's console and log output. PrintErrors prints entries up to the first FATAL
 * and returns false there. LogLine sends each line to the console ending in \n and to dorvFS.log
 * ending in \r\n. Control bytes are written as \xHH escapes, while other high bytes pass
 * unchanged. OpenLog starts the log afresh. The fixture collects console lines in a string and
 * makes a temporary folder the working folder, so the log lands there.
 */
#include "driver/dorvFS.h"

#include <gtest/gtest.h>

#include "common/console.h"
#include "common/test_util.h"

namespace dorv {
namespace {

// Captures console lines and runs in a scratch folder that receives dorvFS.log.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConsoleSink([this](std::string_view line) { console_ += std::string(line) + "\n"; });
  }
  void TearDown() override {
    // The log is closed before the members are destroyed: cwd_ is restored first, then tmp_
    // removes the folder that holds the file.
    CloseLog();
    SetConsoleSink(nullptr);
  }
  std::string Log() { return ReadBytes(tmp_ / "dorvFS.log"); }

  TScopedTempDir tmp_;
  // Declared after tmp_, so it is built once the folder exists and restored before that folder is
  // removed.
  TScopedCwd cwd_{tmp_.Path()};
  std::string console_;
};

TEST_F(DriverTest, PrintErrorsStopsAfterTheFirstFatal) {
  OpenLog();
  TErrorArray list = {{sevNote, "stage: one"},
                      {sevFatal, "stage: two"},
                      {sevWarning, "stage: three"}};
  EXPECT_FALSE(PrintErrors(list));
  EXPECT_EQ("NOTE   stage: one\nFATAL   stage: two\n", console_);
  EXPECT_EQ("NOTE   stage: one\r\nFATAL   stage: two\r\n", Log());
  // The log is released at the FATAL entry: later lines reach the console only.
  LogLine("after");
  EXPECT_EQ("NOTE   stage: one\r\nFATAL   stage: two\r\n", Log());
}

TEST_F(DriverTest, PrintErrorsOfWarningsGoesOnAndEmptyListPrintsNothing) {
  OpenLog();
  EXPECT_TRUE(PrintErrors({}));
  EXPECT_TRUE(PrintErrors({{sevWarning, "w"}, {sevNote, "n"}}));
  EXPECT_EQ("WARNING   w\nNOTE   n\n", console_);
}

TEST_F(DriverTest, LogLineWritesBytesUnchangedAtOnce) {
  OpenLog();
  LogLine("caf\xE9 \x80\xFF");
  LogLine("");
  EXPECT_EQ("caf\xE9 \x80\xFF\r\n\r\n", Log());  // on disk before the log is closed
  EXPECT_EQ("caf\xE9 \x80\xFF\n\n", console_);
}

TEST_F(DriverTest, ControlBytesCannotForgeALine) {
  OpenLog();
  LogLine("NOTE   stage: Opening a\r\nFATAL   forged\x1B[2J");
  EXPECT_EQ("NOTE   stage: Opening a\\x0D\\x0AFATAL   forged\\x1B[2J\n", console_);
  EXPECT_EQ("NOTE   stage: Opening a\\x0D\\x0AFATAL   forged\\x1B[2J\r\n", Log());
}

TEST_F(DriverTest, OpenLogReplacesAnEarlierLog) {
  WriteBytes(tmp_ / "dorvFS.log", "old run\r\nmore\r\n");
  OpenLog();
  LogLine("new");
  EXPECT_EQ("new\r\n", Log());
}

}  // namespace
}  // namespace dorv
