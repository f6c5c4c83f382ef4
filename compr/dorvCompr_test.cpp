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

std::string Encode(const std::string& data) {
  return Bytes(Compress(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// A stream as the encoder writes `data` that holds no match: literal runs of up to 112 bytes
// while 4 or more are left, then the end command with the rest.
std::string AllLiterals(const std::string& data) {
  std::string s = Hex("10 FB");
  s += static_cast<char>(data.size() >> 16);
  s += static_cast<char>(data.size() >> 8);
  s += static_cast<char>(data.size());
  size_t at = 0;
  while (data.size() - at >= 4) {
    size_t run = std::min<size_t>((data.size() - at) / 4 * 4, 112);
    s += static_cast<char>(0xE0 + run / 4 - 1);
    s += data.substr(at, run);
    at += run;
  }
  s += static_cast<char>(0xFC + data.size() - at);
  return s + data.substr(at);
}

// The first `n` bytes of a sequence in which no 3 bytes in a row occur twice (a de Bruijn
// sequence of order 3 over the byte values `base` to `base + k - 1`): data without any match.
std::string NoRepeats(size_t n, int k = 256, int base = 0) {
  std::string out;
  std::vector<int> a(4 * 3, 0);
  // Lyndon-word construction, stopped once `n` bytes are there.
  auto db = [&](auto&& self, int t, int p) -> void {
    if (out.size() >= n) return;
    if (t > 3) {
      if (3 % p == 0) {
        for (int j = 1; j <= p && out.size() < n; ++j) out += static_cast<char>(base + a[j]);
      }
      return;
    }
    a[t] = a[t - p];
    self(self, t + 1, p);
    for (int j = a[t - p] + 1; j < k; ++j) {
      a[t] = j;
      self(self, t + 1, t);
    }
  };
  db(db, 1, 1);
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

// Text-like data: lines of a few words from a small vocabulary.
std::string TextLike(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"data", "ball", "player", "team", "stadium", "kit",
                                       "the",  "of",   "and",    "model", "texture", "sound"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % 12];
    s += (rng() % 8 == 0) ? "\r\n" : " ";
    if (rng() % 5 == 0) s += std::to_string(rng() % 1000);
  }
  s.resize(n);
  return s;
}

void ExpectRoundTrip(const std::string& data) {
  const std::string packed = Encode(data);
  EXPECT_LE(packed.size(), CompressBound(data.size()));
  TDecoded got = Decode(packed);
  EXPECT_TRUE(got.Console.empty()) << got.Console.front();
  ExpectSameBytes(data, got.Out);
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
      {"bad copy after literals, with stream and output to spare",
       Hex("10 FB 000040 E0 61626364 1F FF") + std::string(40, 'j'),
       "abcd" + std::string(60, '\0'), Warning(4, 64)},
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

TEST(DorvCompr, CopyBytesRepeatsWhatItHasJustWritten) {
  uint8_t buf[12] = {'a', 'b', 'c'};
  CopyBytes(buf, buf + 3, 9);  // overlapping, destination after source
  EXPECT_EQ("abcabcabcabc", std::string(buf, buf + 12));
  uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
  CopyBytes(src, dst, 4);
  EXPECT_EQ(ToHex(Hex("01020304")), ToHex(std::string(dst, dst + 4)));
}

TEST(DorvCompr, EncoderPicksLongestThenNearestMatch) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      // "abc" at the end matches 4 and 8 back, both 3 long: 4 back is taken.
      {"nearest of equally long", "abcXabcYabc",
       Hex("10 FB 00000B  E0 61626358  00 03  01 03 59  FC")},
      // "abcd" at the end: 4 back gives "abc", 9 back "abcd": the longer one is taken.
      {"longest before nearest", "abcdXabcYabcd",
       Hex("10 FB 00000D  E0 61626364  01 04 58  05 08 59  FC")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.want), ToHex(Encode(c.in)));
  }
}

TEST(DorvCompr, EncoderHonoursDistanceLimits) {
  // A piece of bytes that occur nowhere else, repeated `distance` bytes later behind filler
  // that holds no match.
  auto repeat = [](const std::string& piece, size_t distance) {
    return piece + NoRepeats(distance - piece.size(), 200) + piece;
  };
  const std::string p3 = Hex("D0 D1 D2"), p4 = Hex("D0 D1 D2 D3"), p5 = Hex("D0 D1 D2 D3 D4");
  const struct {
    const char* name;
    std::string piece;
    size_t distance;
    std::string copy;  // the copy command, with the count of literals left before it; "" for none
  } kCases[] = {
      {"3 bytes 1024 back", p3, 1024, Hex("60 FF")},  // 0 literals
      {"3 bytes 1025 back", p3, 1025, ""},
      {"4 bytes 16384 back", p4, 16384, Hex("80 3F FF")},  // 0 literals
      {"4 bytes 16385 back", p4, 16385, ""},
      {"5 bytes 16385 back", p5, 16385, Hex("C1 40 00 00")},     // 1 literal
      {"5 bytes 131071 back", p5, 131071, Hex("D3 FF FE 00")},  // 3 literals
      {"5 bytes 131072 back", p5, 131072, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string in = repeat(c.piece, c.distance);
    std::string want = AllLiterals(in);
    if (!c.copy.empty()) {
      // Literal runs up to the repeat, the copy with the literals left over, then the end.
      const size_t pending = in.size() - c.piece.size();
      const size_t lead = pending - pending % 4;
      const std::string runs = AllLiterals(in.substr(0, lead));
      want = want.substr(0, 5) + runs.substr(5, runs.size() - 6) + c.copy +
             in.substr(lead, pending % 4) + Hex("FC");
    }
    ExpectSameBytes(want, Encode(in));
    ExpectRoundTrip(in);
  }
}

TEST(DorvCompr, EncoderExaminesAtMostFiftyCandidates) {
  // "AB0123456789", then `count` times "AB" and a byte of its own, then "AB0123456789" again.
  // The long match lies behind `count` nearer "AB" candidates that give only two bytes.
  auto input = [](int count) {
    std::string s = "AB0123456789";
    for (int j = 0; j < count; ++j) s += "AB" + std::string(1, static_cast<char>(0x80 + j));
    return s + "AB0123456789";
  };
  // 49 nearer candidates: the 50th is the long match, 12 bytes from 159 back.
  const std::string in49 = input(49);
  EXPECT_EQ(ToHex(Hex("10 FB 0000AB FB") + in49.substr(0, 112) + Hex("EA") +
                  in49.substr(112, 44) + Hex("88 C0 9E") + in49.substr(156, 3) + Hex("FC")),
            ToHex(Encode(in49)));
  // 50 nearer candidates: the long match is not reached from "A"; "B0123456789" is found
  // from the next position, 11 bytes from 162 back.
  const std::string in50 = input(50);
  EXPECT_EQ(ToHex(Hex("10 FB 0000AE FB") + in50.substr(0, 112) + Hex("EB") +
                  in50.substr(112, 48) + Hex("87 C0 A1") + in50.substr(160, 3) + Hex("FC")),
            ToHex(Encode(in50)));
}

TEST(DorvCompr, DataWithoutRepeatsStaysLiteral) {
  const std::string data = NoRepeats(70000);
  const std::string got = Encode(data);
  EXPECT_EQ(70631u, got.size());
  ExpectSameBytes(AllLiterals(data), got);
  for (size_t n : {0, 1, 3, 4, 5, 111, 112, 113, 115, 116, 224, 227}) {
    SCOPED_TRACE(n);
    ExpectSameBytes(AllLiterals(data.substr(0, n)), Encode(data.substr(0, n)));
  }
}

TEST(DorvCompr, RoundTripsAtTheEdges) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (size_t n : {111, 112, 113, 1027, 1028, 1029, 1031, 16383, 16384, 16385, 131071, 131072,
                   131073, 200000}) {
    const std::string tag = std::to_string(n);
    inputs.push_back({"random " + tag, RandomBytes(n, static_cast<uint32_t>(n))});
    inputs.push_back({"two letters " + tag, RandomBytes(n, static_cast<uint32_t>(n), 2)});
    inputs.push_back({"text " + tag, TextLike(n, static_cast<uint32_t>(n))});
    inputs.push_back({"one byte repeated " + tag, std::string(n, 'z')});
  }
  // Ends inside a match: a block, then its start again, cut at every length from 1 to 12.
  const std::string block = RandomBytes(3000, 5);
  for (size_t cut = 1; cut <= 12; ++cut) {
    inputs.push_back({"ends inside a match " + std::to_string(cut), block + block.substr(0, cut)});
  }
  // Repeats from every distance at the window's end, of every length around the far limits.
  std::string far = RandomBytes(140000, 9);
  for (size_t d : {1023, 1024, 1025, 16383, 16384, 16385, 131070, 131071, 131072}) {
    for (size_t len = 3; len <= 6; ++len) {
      const size_t at = 1000 + d % 977 + len * 8;
      far.replace(at + d, len, far, at, len);
    }
  }
  inputs.push_back({"far repeats", far});
  // Stretches that repeat with every small period: copies that overlap themselves.
  for (size_t period = 1; period <= 17; ++period) {
    std::string s = RandomBytes(period, static_cast<uint32_t>(period));
    while (s.size() < 500 + period) s += s[s.size() - period];
    inputs.push_back({"period " + std::to_string(period), s});
  }
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    ExpectRoundTrip(data);
  }
}

TEST(DorvCompr, RoundTripsTheLargestInput) {
  // 16 MiB - 1 bytes: long runs, text and random stretches, so that every form is used.
  std::string data;
  data.reserve(kMaxUnpackedSize);
  uint32_t seed = 1;
  while (data.size() < kMaxUnpackedSize) {
    data += std::string(70000, static_cast<char>(seed));
    data += TextLike(900000, seed);
    data += RandomBytes(400000, seed);
    ++seed;
  }
  data.resize(kMaxUnpackedSize);
  ExpectRoundTrip(data);
}

TEST(DorvCompr, DecoderStaysInBoundsOnDamagedStreams) {
  // Every proper prefix of a good stream, and the stream with one byte changed at a time:
  // the result always has D bytes and starts with what the good stream gives.
  const std::string data = TextLike(3000, 3) + std::string(300, 'q') + RandomBytes(200, 4);
  const std::string good = Encode(data);
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    TDecoded got = Decode(good.substr(0, len));
    if (len < 5) {
      EXPECT_EQ("", got.Out);
      continue;
    }
    ASSERT_EQ(data.size(), got.Out.size());
    // What was produced is the data's start; the rest is zero.
    size_t same = std::mismatch(data.begin(), data.end(), got.Out.begin()).first - data.begin();
    EXPECT_EQ(std::string(data.size() - same, '\0'), got.Out.substr(same));
    EXPECT_EQ(same == data.size() ? 0u : 1u, got.Console.size());
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string bad = good;
    bad[5 + rng() % (bad.size() - 5)] = static_cast<char>(rng());
    if (round % 2) bad[5 + rng() % (bad.size() - 5)] = static_cast<char>(rng());
    EXPECT_EQ(data.size(), Decode(bad).Out.size());
  }
  // Random commands after a header with a random size below 64 KiB.
  for (int round = 0; round < 2000; ++round) {
    std::string junk = Hex("10 FB 00") + RandomBytes(2 + rng() % 300, static_cast<uint32_t>(round));
    const size_t d = (uint8_t(junk[2]) << 16) | (uint8_t(junk[3]) << 8) | uint8_t(junk[4]);
    EXPECT_EQ(d, Decode(junk).Out.size());
  }
}

// A stream of random commands of every form, built with the output it must decode to and the
// output's length after each command, for streams the encoder never writes: literals on every
// copy form, long literal runs, copies from the output's very start, short periods.
struct TBuiltStream {
  std::string Stream;
  std::string Out;
  std::vector<size_t> Ends;     // stream length after each command
  std::vector<size_t> Lengths;  // output length after each command
};

TBuiltStream RandomCommands(uint32_t seed, size_t commands) {
  std::mt19937 rng(seed);
  TBuiltStream b;
  b.Stream = Hex("10 FB 00 00 00");
  auto literals = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(rng());
      b.Stream += c;
      b.Out += c;
    }
  };
  for (size_t k = 0; k < commands; ++k) {
    const unsigned form = rng() % 4;
    const size_t n = rng() % 4;
    const size_t room = b.Out.size() + n;  // the farthest a copy may reach back
    if (form == 3 || room == 0) {
      const size_t run = 1 + rng() % 28;
      b.Stream += static_cast<char>(0xE0 + run - 1);
      literals(run * 4);
    } else {
      static const size_t kMaxLen[] = {10, 67, 1028}, kMinLen[] = {3, 4, 5};
      static const size_t kMaxOff[] = {1024, 16384, 131072};
      const size_t len = kMinLen[form] + rng() % (kMaxLen[form] - kMinLen[form] + 1);
      // Short offsets half the time, so that copies overlap themselves.
      size_t off = 1 + (rng() % 2 ? rng() % 20 : rng() % kMaxOff[form]);
      off = std::min(off, room);
      const size_t f = off - 1;
      if (form == 0) {
        b.Stream += static_cast<char>((f >> 8) << 5 | (len - 3) << 2 | n);
        b.Stream += static_cast<char>(f & 0xFF);
      } else if (form == 1) {
        b.Stream += static_cast<char>(0x80 + len - 4);
        b.Stream += static_cast<char>(n << 6 | f >> 8);
        b.Stream += static_cast<char>(f & 0xFF);
      } else {
        b.Stream += static_cast<char>(0xC0 | (f >> 16) << 4 | ((len - 5) >> 8) << 2 | n);
        b.Stream += static_cast<char>(f >> 8 & 0xFF);
        b.Stream += static_cast<char>(f & 0xFF);
        b.Stream += static_cast<char>((len - 5) & 0xFF);
      }
      literals(n);
      for (size_t i = 0; i < len; ++i) b.Out += b.Out[b.Out.size() - off];
    }
    b.Ends.push_back(b.Stream.size());
    b.Lengths.push_back(b.Out.size());
  }
  b.Stream += Hex("FC");
  const size_t d = b.Out.size();
  b.Stream[2] = static_cast<char>(d >> 16);
  b.Stream[3] = static_cast<char>(d >> 8);
  b.Stream[4] = static_cast<char>(d);
  return b;
}

TEST(DorvCompr, DecodesCommandsOfEveryFormAndCutsThemCleanly) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    const TBuiltStream b = RandomCommands(seed, 20 + seed * 7);
    ASSERT_LE(b.Out.size(), kMaxUnpackedSize);
    TDecoded whole = Decode(b.Stream);
    EXPECT_TRUE(whole.Console.empty());
    ExpectSameBytes(b.Out, whole.Out);
    // Cut inside command k (or right after it): the commands before it are carried out, the
    // rest of the D bytes are zero, and the warning names the length reached.
    std::mt19937 rng(seed);
    for (int cut = 0; cut < 12; ++cut) {
      const size_t k = rng() % b.Ends.size();
      const size_t start = k == 0 ? 5 : b.Ends[k - 1];
      const size_t at = start + rng() % (b.Ends[k] - start);
      const size_t reached = k == 0 ? 0 : b.Lengths[k - 1];
      TDecoded got = Decode(b.Stream.substr(0, at));
      std::string want = b.Out.substr(0, reached);
      want.resize(b.Out.size(), '\0');
      ExpectSameBytes(want, got.Out);
      EXPECT_EQ(std::vector<std::string>{Warning(reached, b.Out.size())}, got.Console);
    }
  }
}

TEST(DorvCompr, CheckStreamJudgesAsTheDecoderDecodes) {
  const struct {
    const char* name;
    std::string stream;
    bool sound;
    size_t produced;
    std::string problem;
  } kCases[] = {
      {"empty", Hex("10 FB 000000 FC"), true, 0, ""},
      {"overlapping copy", Hex("10 FB 00000A 19 00 61 FC"), true, 10, ""},
      {"full output ignores end literals", Hex("10 FB 000004 E0 61626364 FF 78797A"), true, 4, ""},
      {"no end command after D bytes", Hex("10 FB 000004 E0 61626364"), true, 4, ""},
      {"short of D", Hex("10 FB 000005 FF 414243"), false, 3,
       "it decodes to 3 bytes instead of 5"},
      {"shorter than the header", Hex("10 FB 00 00"), false, 0,
       "the stream is shorter than its header"},
      {"command cut short", Hex("10 FB 000007 E0 61626364 C0 00 00"), false, 4,
       "the command at byte 10 is malformed: its bytes run past the end of the data"},
      {"literals past the end", Hex("10 FB 000008 E1 616263"), false, 0,
       "the command at byte 5 is malformed: its literal bytes run past the end of the data"},
      {"copy before the start", Hex("10 FB 000008 E0 61626364 04 04 FC"), false, 4,
       "the command at byte 10 is malformed: it copies from before the start of the data"},
      {"past D", Hex("10 FB 000006 E0 61626364 04 03 FC"), false, 4,
       "the command at byte 10 is malformed: it would make the data longer than the declared "
       "size"},
      {"a command after D bytes", Hex("10 FB 000004 E0 61626364 E0 61626364"), false, 4,
       "the command at byte 10 is malformed: it would make the data longer than the declared "
       "size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in(c.stream.begin(), c.stream.end());
    TStreamCheck r = CheckStream(in.data(), in.size());
    EXPECT_EQ(c.sound, r.Sound);
    EXPECT_EQ(c.produced, r.Produced);
    EXPECT_EQ(c.problem, r.Problem);
  }
  // On damaged streams: a sound verdict means the decoder gives the data without a warning; a
  // warning from the decoder always means an unsound verdict.
  const std::string data = TextLike(3000, 5) + std::string(300, 'q') + RandomBytes(200, 6);
  const std::string good = Encode(data);
  std::vector<uint8_t> whole(good.begin(), good.end());
  EXPECT_TRUE(CheckStream(whole.data(), whole.size()).Sound);
  std::mt19937 rng(12);
  int unsound = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bad = round < 1000 ? good.substr(0, rng() % good.size()) : good;
    if (round >= 1000) bad[5 + rng() % (bad.size() - 5)] = static_cast<char>(rng());
    std::vector<uint8_t> in(bad.begin(), bad.end());
    const TStreamCheck r = CheckStream(in.data(), in.size());
    // Walked beside other streams, each is judged as alone, in every place.
    for (size_t at = 0; at < kStreamsAtOnce; ++at) {
      TStreamRef refs[kStreamsAtOnce];
      for (TStreamRef& ref : refs) ref = {whole.data(), whole.size()};
      refs[at] = {in.data(), in.size()};
      TStreamCheck checks[kStreamsAtOnce];
      CheckStreams(refs, kStreamsAtOnce, checks);
      for (size_t i = 0; i < kStreamsAtOnce; ++i) {
        EXPECT_EQ(i == at ? r.Problem : "", checks[i].Problem);
        EXPECT_EQ(i == at ? r.Produced : data.size(), checks[i].Produced);
      }
    }
    const TDecoded got = Decode(bad);
    if (r.Sound) {
      EXPECT_TRUE(got.Console.empty());
      EXPECT_EQ(r.Declared, got.Out.size());
    } else {
      ++unsound;
      EXPECT_FALSE(r.Problem.empty());
    }
    if (!got.Console.empty()) {
      EXPECT_FALSE(r.Sound);
    }
  }
  EXPECT_GT(unsound, 1000);
}

// File operations.

TEST(DorvCompr, IsCompressedLooksAtTheFirstTwoBytes) {
  TScopedTempDir dir;
  const struct {
    const char* name;
    std::string bytes;
    bool want;
  } kCases[] = {
      {"header", Hex("10 FB"), true},
      {"stream", Hex("10 FB 000000 FC"), true},
      {"reversed", Hex("FB 10 000000 FC"), false},
      {"one byte", Hex("10"), false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "f", c.bytes);
    EXPECT_EQ(c.want, IsCompressed(dir / "f"));
  }
}

TEST(DorvCompr, FileOperationsRewriteTheFile) {
  TScopedTempDir dir;
  const std::string path = dir / "f.dat";
  const std::string text = TextLike(100000, 8);
  const struct {
    const char* name;
    std::string before;
    std::string compressed;    // after CompressFile
    std::string decompressed;  // after DecompressFile of `before`
  } kCases[] = {
      {"text", text, Encode(text), text},
      {"empty file", "", Hex("10 FB 000000 FC"), ""},
      {"one byte", "a", Hex("10 FB 000001 FD 61"), "a"},
      {"starts FB 10", Hex("FB 10 41"), Hex("10 FB 000003 FF FB 10 41"), Hex("FB 10 41")},
      {"compressed", Hex("10 FB 000003 FF 414243"), Hex("10 FB 000003 FF 414243"), "ABC"},
      {"short stream: zeros fill up to D", Hex("10 FB 000005 FF 414243"),
       Hex("10 FB 000005 FF 414243"), Hex("41 42 43 00 00")},
      {"bytes after the end are dropped", Hex("10 FB 000001 FD 41") + RandomBytes(300000, 1),
       Hex("10 FB 000001 FD 41") + RandomBytes(300000, 1), "A"},
      {"too short for a size: left alone", Hex("10 FB 00"), Hex("10 FB 00"), Hex("10 FB 00")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TConsoleCapture quiet;
    WriteBytes(path, c.before);
    CompressFile(path);
    ExpectSameBytes(c.compressed, ReadBytes(path));
    DecompressFile(path);
    if (c.before == c.decompressed) ExpectSameBytes(c.before, ReadBytes(path));  // round trip
    WriteBytes(path, c.before);
    DecompressFile(path);
    ExpectSameBytes(c.decompressed, ReadBytes(path));
    // No temporary is left beside the file.
    ASSERT_EQ(1u, ListDirectory(dir.Path()).size());
  }
}

// What a copy holds is worked out in memory by the same rules the file operations follow.
TEST(DorvCompr, ConvertedBytesAreWhatTheFileOperationsWrite) {
  TScopedTempDir dir;
  const std::string plain(300, 'q');
  const std::vector<uint8_t> packed_bytes =
      Compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  const std::string packed(packed_bytes.begin(), packed_bytes.end());
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plain", plain},
      {"empty", ""},
      {"compressed", packed},
      {"compressed, too short to hold its size", Hex("10 FB 00")},
      {"one byte", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> in(c.bytes.begin(), c.bytes.end());
    WriteBytes(dir / "src", c.bytes);
    WriteBytes(dir / "packed", c.bytes);
    CompressFile(dir / "packed");
    EXPECT_EQ(ReadBytes(dir / "packed"), Bytes(ConvertedBytes(in, true, "packed")));
    CopyDecompressed(dir / "src", dir / "unpacked");
    EXPECT_EQ(ReadBytes(dir / "unpacked"), Bytes(ConvertedBytes(in, false, "unpacked")));
  }
  // Too large to compress: the same error, naming the file given.
  const std::vector<uint8_t> large(kMaxUnpackedSize + 1, 'l');
  EXPECT_TRUE(CanCompress(int64_t{kMaxUnpackedSize}));
  EXPECT_FALSE(CanCompress(int64_t{kMaxUnpackedSize} + 1));
  try {
    ConvertedBytes(large, true, "big.dat");
    ADD_FAILURE() << "no error";
  } catch (const TDorvError& e) {
    EXPECT_EQ(std::string(TooLargeToCompress("big.dat", int64_t{kMaxUnpackedSize} + 1).what()),
              e.what());
    EXPECT_EQ("", e.Cause());
  }
}

TEST(DorvCompr, FileOperationsReportMissingFiles) {
  TScopedTempDir dir;
  const std::string path = dir / "missing.dat";
  const std::string want = "Cannot open file " + path + ": No such file or directory";
  for (auto op : {+[](const std::string& p) { IsCompressed(p); }, +[](const std::string& p) {
                    DecompressFile(p);
                  },
                  +[](const std::string& p) { CompressFile(p); }}) {
    try {
      op(path);
      ADD_FAILURE() << "no error";
    } catch (const TDorvError& e) {
      EXPECT_EQ(want, e.what());
    }
  }
  EXPECT_FALSE(PathExists(path));
}

TEST(DorvCompr, CompressFileRefusesWhatTheHeaderCannotDescribe) {
  TScopedTempDir dir;
  const std::string path = dir / "big.dat";
  WriteBytes(path, "");
  ResizeFile(path, int64_t{kMaxUnpackedSize} + 1);
  try {
    CompressFile(path);
    ADD_FAILURE() << "no error";
  } catch (const TDorvError& e) {
    std::string want = "Cannot compress file ";
    want += path;
    want += ": its 16777216 bytes are more than the 16777215 a compressed file can hold";
    EXPECT_EQ(want, e.what());
  }
  TFile f(path, TOpenMode::kRead);
  EXPECT_EQ(int64_t{kMaxUnpackedSize} + 1, f.Size());
  EXPECT_EQ(1u, ListDirectory(dir.Path()).size());

  // One byte less fits.
  f.Close();
  ResizeFile(path, int64_t{kMaxUnpackedSize});
  CompressFile(path);
  EXPECT_TRUE(IsCompressed(path));
  DecompressFile(path);
  EXPECT_EQ(std::string(kMaxUnpackedSize, '\0'), ReadBytes(path));
}

TEST(DorvCompr, FileOperationsLeaveAReadOnlyFileAlone) {
  TScopedTempDir dir;
  const std::string plain = dir / "plain.dat", packed = dir / "packed.dat";
  WriteBytes(plain, "plain contents");
  WriteBytes(packed, Hex("10 FB 000003 FF 414243"));
  ASSERT_TRUE(MakeReadOnly(plain) && MakeReadOnly(packed));
  TFile probe;
  if (probe.TryOpen(plain, TOpenMode::kReadWrite)) {
    GTEST_SKIP() << "read-only files can be opened for writing here";
  }
  EXPECT_THROW(CompressFile(plain), TDorvError);
  EXPECT_THROW(DecompressFile(packed), TDorvError);
  EXPECT_EQ("plain contents", ReadBytes(plain));
  EXPECT_EQ(Hex("10 FB 000003 FF 414243"), ReadBytes(packed));
  // Nothing to do: no error.
  CompressFile(packed);
  DecompressFile(plain);
}

}  // namespace
}  // namespace dorv
