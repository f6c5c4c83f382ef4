#include "compr/dorvCompr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "common/test_util.h"

namespace dorv {
namespace {

// Captures console lines while alive.
class TConsoleCapture {
 public:
  TConsoleCapture() {
    SetConsoleSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~TConsoleCapture() { SetConsoleSink(nullptr); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

struct TDecoded {
  std::string Out;
  std::vector<std::string> Console;
};

// Decodes hand-written bytes from a buffer of exactly their size, so that AddressSanitizer
// sees any read past the stream.
TDecoded Decode(const std::string& stream) {
  std::vector<uint8_t> in(stream.begin(), stream.end());
  TConsoleCapture capture;
  std::vector<uint8_t> out = Decompress(in.data(), in.size());
  return {Bytes(out), capture.Lines()};
}

std::string Encode(const std::string& data) {
  return Bytes(Compress(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Shows short byte strings in hex and long ones by size and first difference.
void ExpectSameBytes(const std::string& want, const std::string& got) {
  if (want.size() <= 64 && got.size() <= 64) {
    EXPECT_EQ(ToHex(want), ToHex(got));
    return;
  }
  ASSERT_EQ(want.size(), got.size());
  auto diff = std::mismatch(want.begin(), want.end(), got.begin());
  EXPECT_TRUE(diff.first == want.end()) << "first difference at byte " << (diff.first - want.begin());
}

std::string Warning(size_t got, size_t want) {
  return "Warning: bad length? " + std::to_string(got) + " instead of " + std::to_string(want);
}

TEST(DorvCompr, DecodesHandBuiltStreams) {
  const std::string kZero(1, '\0');
  const struct {
    const char* name;
    std::string stream;
    std::string want;
    std::string warning;  // "" when none
  } kCases[] = {
      {"empty: header and end", Hex("10 FB 000000 FC"), "", ""},
      {"end command with three literals", Hex("10 FB 000003 FF 414243"), "ABC", ""},
      {"literal run of four, copy of 4 from 4 back",
       Hex("10 FB 000008 E0 61626364 04 03 FC"), "abcdabcd", ""},
      {"overlapping copy from 1 back", Hex("10 FB 00000A 19 00 61 FC"), std::string(10, 'a'), ""},
      {"stream shorter than D", Hex("10 FB 000005 FF 414243"), "ABC" + kZero + kZero,
       Warning(3, 5)},
      {"end command when the output is full adds nothing",
       Hex("10 FB 000004 E0 61626364 FF 78797A"), "abcd", ""},
      {"end command with one literal, D of 2", Hex("10 FB 000002 FD 41"), "A" + kZero,
       Warning(1, 2)},
      {"three-byte form: length 20 from 1 back with one literal",
       Hex("10 FB 000014 8F 40 00 61 FC"), std::string(20, 'a'), ""},
      {"four-byte form: length 1028, then 971", Hex("10 FB 0007D0 CD 00 00 FF 61 CC 00 00 C6 FC"),
       std::string(2000, 'a'), ""},
      {"four-byte form reaches 131072 back",
       // 131072 literal bytes 'q' in runs of 112 and one of 32, then a copy of the first five.
       [] {
         std::string s = Hex("10 FB 020005");
         for (int i = 0; i < 131072 / 112; ++i) s += Hex("FB") + std::string(112, 'q');
         s += Hex("E7") + std::string(131072 % 112, 'q');
         return s + Hex("D0 FF FF 00 FC");
       }(),
       std::string(131077, 'q'), ""},
      {"no end command: decoded as far as it goes", Hex("10 FB 000004 E0 61626364"), "abcd", ""},
      {"header only", Hex("10 FB 000003"), std::string(3, '\0'), Warning(0, 3)},
      {"shorter than the header", Hex("10 FB 00 00"), "", ""},
      {"command bytes past the stream", Hex("10 FB 000007 E0 61626364 80"), "abcd" + kZero + kZero + kZero,
       Warning(4, 7)},
      {"four-byte command cut short", Hex("10 FB 000007 E0 61626364 C0 00 00"),
       "abcd" + kZero + kZero + kZero, Warning(4, 7)},
      {"literals past the stream", Hex("10 FB 000008 E1 616263"), std::string(8, '\0'),
       Warning(0, 8)},
      {"copy starts before the output", Hex("10 FB 000008 E0 61626364 04 04 FC"),
       "abcd" + std::string(4, '\0'), Warning(4, 8)},
      {"copy from the start with no output yet", Hex("10 FB 000003 00 00 FC"),
       std::string(3, '\0'), Warning(0, 3)},
      {"copy would pass D", Hex("10 FB 000006 E0 61626364 04 03 FC"),
       "abcd" + kZero + kZero, Warning(4, 6)},
      {"literal run would pass D", Hex("10 FB 000002 E0 61626364 FC"), std::string(2, '\0'),
       Warning(0, 2)},
      {"end literals that do not fit are dropped", Hex("10 FB 000002 FF 414243"),
       std::string(2, '\0'), Warning(0, 2)},
      {"end literals past the stream are dropped", Hex("10 FB 000003 FF 4142"),
       std::string(3, '\0'), Warning(0, 3)},
      {"bytes after the end command are ignored", Hex("10 FB 000001 FD 41 E0 FF FF"), "A", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TDecoded got = Decode(c.stream);
    ExpectSameBytes(c.want, got.Out);
    std::vector<std::string> want_console;
    if (!c.warning.empty()) want_console.push_back(c.warning);
    EXPECT_EQ(want_console, got.Console);
  }
}

TEST(DorvCompr, EncodesExactStreams) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", Hex("10 FB 00 00 00 FC")},
      {"one byte", "a", Hex("10 FB 00 00 01 FD 61")},
      {"four literals", "abcd", Hex("10 FB 00 00 04 E0 61 62 63 64 FC")},
      {"run of four", "aaaa", Hex("10 FB 00 00 04 01 00 61 FC")},
      {"repeat of three", "abcabcabc", Hex("10 FB 00 00 09 0F 02 61 62 63 FC")},
      {"repeat then a literal", "xyzxyzQ", Hex("10 FB 00 00 07 03 02 78 79 7A FD 51")},
      {"20 bytes a", std::string(20, 'a'), Hex("10 FB 00 00 14 8F 40 00 61 FC")},
      {"2000 bytes a", std::string(2000, 'a'),
       Hex("10 FB 00 07 D0 CD 00 00 FF 61 CC 00 00 C6 FC")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.want), ToHex(Encode(c.in)));
  }
}

TEST(DorvCompr, FileOperationsRoundTrip) {
  TScopedTempDir dir;
  const std::string path = dir / "f.dat";
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i % 37) + "\n";
  WriteBytes(path, data);
  EXPECT_FALSE(IsCompressed(path));
  CompressFile(path);
  EXPECT_TRUE(IsCompressed(path));
  EXPECT_EQ(Encode(data), ReadBytes(path));
  DecompressFile(path);
  EXPECT_EQ(data, ReadBytes(path));
}

}  // namespace
}  // namespace dorv
