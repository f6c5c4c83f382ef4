/*
 * Checks the byte-string helpers case by case: what counts as trimmable, that replacement does not
 * rescan, hex escaping of control bytes, ASCII-only case handling, and whole-name mask matching
 * with a guard against exponential time. It also checks the byte-swap and big- and little-endian
 * helpers of dorvint.h, using values whose byte order shows directly.
 */
#include "common/strutil.h"

#include <gtest/gtest.h>

#include "common/dorvint.h"

namespace dorv {
namespace {

TEST(StrUtil, TrimRemovesBytesUpTo32Only) {
  EXPECT_EQ("a b", TrimBytes(" \t\r\n\x01 a b \x1f\x20"));
  // Zero bytes are at most 32, so a string of five of them trims to nothing.
  EXPECT_EQ("", TrimBytes(std::string(5, '\0')));
  // 0xA0 is above 32, so it is kept at both ends.
  EXPECT_EQ("\xA0x\xA0", TrimBytes("\xA0x\xA0"));
}

TEST(StrUtil, ReplaceAllScansLeftToRightWithoutRescanning) {
  EXPECT_EQ("xbxb", ReplaceAll("abab", "a", "x"));
  // The inserted "a" is not matched again, so the result grows by only one byte.
  EXPECT_EQ("aab", ReplaceAll("ab", "a", "aa"));
  EXPECT_EQ("b", ReplaceAll("aab", "a", ""));
  EXPECT_EQ("XX", ReplaceAll("aaaa", "aa", "X"));
  EXPECT_EQ("abc", ReplaceAll("abc", "", "z"));
}

TEST(StrUtil, EscapeControlsShowsControlBytesAsHex) {
  EXPECT_EQ("a\\x0D\\x0AFATAL   b", EscapeControls("a\r\nFATAL   b"));
  // The explicit length 9 is needed because the leading zero byte would otherwise end the literal
  // at once.
  EXPECT_EQ("\\x00\\x1B[2J\\x1F \\x7F~", EscapeControls(std::string("\0\x1B[2J\x1F \x7F~", 9)));
  // Text that already reads \x41 stays as it is, and bytes above 127 pass through; only real
  // control bytes are changed.
  EXPECT_EQ("caf\xE9 \x80\xFF \\x41 ok", EscapeControls("caf\xE9 \x80\xFF \\x41 ok"));
  EXPECT_EQ("", EscapeControls(""));
}

TEST(StrUtil, CaseHelpersTouchAsciiOnly) {
  EXPECT_TRUE(EqualNoCase("HKEY_local_Machine", "hkey_LOCAL_machine"));
  // 0xE9 and 0xC9 differ only in the way upper and lower case differ in Latin-1, but ASCII-only
  // folding keeps them apart.
  EXPECT_FALSE(EqualNoCase("\xE9", "\xC9"));
  EXPECT_TRUE(StartsWithNoCase("RegistrY{x}", "registry"));
  EXPECT_FALSE(StartsWithNoCase("reg", "registry"));
  EXPECT_LT(CompareNoCase("a", "B"), 0);
  // 'Z' (90) sorts before '_' (95).
  EXPECT_LT(CompareNoCase("Z", "_"), 0);
}

TEST(StrUtil, MaskMatchesWholeNames) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
  } kCases[] = {
      {"*", "", true},
      {"*", "data/a.o", true},
      {"", "", true},
      {"", "a", false},
      {"data/*", "data/tex/a.bin", true},
      {"data/*", "Data/a", true},   // letters in any case
      {"*.O", "data/a.o", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},         // '?' takes any byte, '/' too
      {"*x*y", "axbxcy", true},
      {"*x*y", "axbxc", false},
      {"a*", "ba", false},          // anchored at the start
      {"*a", "ab", false},          // and at the end
      {"caf\xC9", "caf\xE9", false},  // bytes above 127 match only themselves
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mask) + " ~ " + c.name);
    EXPECT_EQ(c.match, MaskMatches(c.mask, c.name));
  }
  // Many stars against a long name that does not match: no exponential backtracking.
  EXPECT_FALSE(MaskMatches(std::string(30, '*') + "b", std::string(100000, 'a')));
}

TEST(StrUtil, ArchiveAndHeaderNames) {
  EXPECT_EQ("zdata_00.big", ArchiveFileName(0));
  EXPECT_EQ("zdata_07.big", ArchiveFileName(7));
  EXPECT_EQ("zdata_98.big", ArchiveFileName(98));
  EXPECT_EQ("zdata_42.bh", HeaderFileName(42));
  // Numbers above 99 simply take three digits.
  EXPECT_EQ("zdata_100.bh", HeaderFileName(100));
}

TEST(DorvInt, SwapAndByteOrder) {
  int32_t v = 0x01020304;
  SwapInt32(v);
  EXPECT_EQ(0x04030201, v);
  // The unsigned literal is cast because 0xFF000080 does not fit in int32_t. The swap must move
  // the sign byte to the low end.
  v = static_cast<int32_t>(0xFF000080u);
  SwapInt32(v);
  EXPECT_EQ(static_cast<int32_t>(0x800000FFu), v);
  uint8_t b[4];
  PutBE32(b, 0x1A2B3C4D);
  EXPECT_EQ(0x1A, b[0]);
  EXPECT_EQ(0x1A2B3C4Du, GetBE32(b));
  // 266 is 0x010A, so little-endian order stores 0x0A first and 0x01 second.
  PutLE32(b, 266);
  EXPECT_EQ(0x0A, b[0]);
  EXPECT_EQ(0x01, b[1]);
  EXPECT_EQ(266u, GetLE32(b));
}

}  // namespace
}  // namespace dorv
