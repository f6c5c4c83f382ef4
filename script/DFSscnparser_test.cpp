/*
 * Tests the script parser from the outside, feeding scripts either as text through
 * scnparser::FromText or as files through the path constructor, then checking its public results:
 * Errors, Tasks, Variables, BigMounts, FSDir and LineNo. The Render overloads turn those arrays
 * into text so each case can compare one whole string. Some commands check the disk while parsing,
 * so tests that need real source files first create them in a TScopedTempDir, and In rewrites
 * "<T>" into that folder in both the script and the expected output. ThrownBy covers lines that
 * end the parse with a TDorvError instead of a diagnostic.
 */
#include "script/DFSscnparser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/error.h"
#include "common/strutil.h"
#include "common/test_util.h"
#include "compr/dorvCompr.h"

namespace dorv {
namespace {

// Every FromText call passes this name, so the expected "No correct actions found in 't.txt'" and
// "Error in script 't.txt'" texts hard-code it.
const char kName[] = "t.txt";

// Lines as the driver prints them: severity word, three spaces, message.
std::string Render(const TErrorArray& errors) {
  // Indexed by Severity, so the expected strings rely on severities 0, 1 and 2 being note, warning
  // and fatal, in that order.
  static const char* const kWords[] = {"NOTE", "WARNING", "FATAL"};
  std::string out;
  for (const TError& e : errors) {
    out += kWords[e.Severity];
    out += "   ";
    out += e.Msg;
    out += '\n';
  }
  return out;
}

// One line per task: action code, name, disk file, 'c' when compressed, archive id.
std::string Render(const TTaskArray& tasks) {
  // An extract of x to y with no archive id renders as "3 x | y | - | ": the empty BigId still
  // leaves the last " | " before the newline.
  std::string out;
  for (const TTask& t : tasks) {
    out += std::to_string(t.Action) + " " + t.FileName + " | " + t.DiskFile + " | " +
           (t.Compress ? "c" : "-") + " | " + t.BigId + "\n";
  }
  return out;
}

std::string Render(const TBigMountArray& mounts) {
  // One "path = id" line per mount, in the order the parser stored them.
  std::string out;
  for (const TBigMount& m : mounts) out += m.Path + " = " + m.Id + "\n";
  return out;
}

// `text` with every "<T>" replaced by the folder and a separator.
std::string In(const TScopedTempDir& dir, const std::string& text) {
  // Applying the same rewrite to the expected text keeps comparisons independent of the temporary
  // folder's real name; "<T>a.dat" becomes the file created in that folder.
  return ReplaceAll(text, "<T>", dir.Path() + kPathSep);
}

// The message of the TDorvError that parsing `text` throws, "" if none.
std::string ThrownBy(const std::string& text) {
  // Only TDorvError is caught. Any other exception escapes and fails the test, so an empty result
  // means the parse finished normally.
  try {
    scnparser::FromText(kName, text);
  } catch (const TDorvError& e) {
    return e.what();
  }
  return "";
}

// Empty items are dropped and blanks are kept. CR and LF always split items. An apostrophe or a
// double quote starts a stretch in which separators do not split, and the quote characters stay in
// the item.
TEST(DFSscnparser, SplitItemsFollowsSeparatorAndQuoteRules) {
  const struct {
    const char* text;
    const char* separators;
    std::vector<std::string> want;
  } kCases[] = {
      {"a,b,,c", ",", {"a", "b", "c"}},
      {",a,", ",", {"a"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {" a , b ", ",", {" a ", " b "}},  // blanks stay
      {"a\r\nb,c", ",", {"a", "b", "c"}},  // CR and LF end items too
      {"\r\n\r a", ",", {" a"}},
      {"\"x,y\",z", ",", {"\"x,y\"", "z"}},
      {"'x,y',z", ",", {"'x,y'", "z"}},
      {"a'b'c,d", ",", {"a'b'c", "d"}},
      // '"' inside an apostrophe stretch becomes the closing quote; the final ' opens anew.
      {"'x\"y,z\"w',v", ",", {"'x\"y,z\"w',v"}},
      {"'x\"y,z'w,v", ",", {"'x\"y,z'w,v"}},
      {"it's,a,b", ",", {"it's,a,b"}},  // an unclosed stretch runs to the end
      {"'a\nb,c", ",", {"'a", "b", "c"}},
      {"string{C:\\x}", "{}", {"string", "C:\\x"}},
      {"a{b}c}", "{}", {"a", "b", "c"}},
      {"HKLM:a\\b:c", ":", {"HKLM", "a\\b", "c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, SplitItems(c.text, c.separators));
  }
}

// None of these texts holds a task, so each parse ends with the fatal "No correct actions"
// message. Its line number is the count of lines read, because diagnostics number lines from zero.
// The count is the number of LFs plus one for trailing text without an LF. Reading stops at a
// Ctrl-Z that starts a line; a Ctrl-Z or NUL inside a line does not stop it.
TEST(DFSscnparser, CountsLinesFromZeroUpToCtrlZ) {
  const struct {
    const char* name;
    std::string text;
    int lines;
  } kCases[] = {
      {"empty", "", 0},
      {"one LF", "\n", 1},
      {"no final LF", "ab", 1},
      {"final LF", "ab\ncd\n", 2},
      {"CR LF", "ab\r\n\r\n", 2},
      {"a lone CR", "\r", 1},
      {"LF CR", "ab\n\r", 2},
      {"Ctrl-Z line", "ab\n\x1a\ncd\n", 1},
      {"Ctrl-Z first", "\x1a" "ab\n", 0},
      {"Ctrl-Z at the end", "ab\r\n\x1a", 1},
      {"Ctrl-Z inside a line", "a\x1a" "b\ncd", 2},
      {"NUL bytes", std::string("a\0b\n\0\n", 6), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scnparser p = scnparser::FromText(kName, c.text);
    EXPECT_EQ("FATAL   Parsing script: Line " + std::to_string(c.lines) +
                  ": No correct actions found in 't.txt'\n",
              Render(p.Errors));
  }
}

// The UTF-8 mark is removed before parsing, so "mountfs" is still recognised at the start of the
// first line. Action 3 is extract, which needs no existing disk file.
TEST(DFSscnparser, ByteOrderMarksOfUtf8AndUtf16) {
  // The UTF-8 mark is no part of the first line, which is read like any other.
  scnparser p = scnparser::FromText(kName, "\xEF\xBB\xBFmountfs D:\\FS\r\n-e x, y\r\n");
  EXPECT_EQ("D:\\FS", p.FSDir);
  EXPECT_EQ("3 x | y | - | \n", Render(p.Tasks));
  const std::string utf16 = "FATAL   Parsing script: Line 0: Script file 't.txt' is in UTF-16. "
                            "Save it as ANSI or UTF-8.\n";
  // The two cases without a mark show that the detection does not depend on one: alternating zero
  // bytes are enough. The scattered NULs in the line-count test are not taken as UTF-16.
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"little-endian mark", std::string("\xFF\xFEm\0o\0", 6)},
      {"big-endian mark", std::string("\xFE\xFF\0m\0o", 6)},
      {"little-endian, no mark", std::string("-\0e\0 \0x\0", 8)},
      {"big-endian, no mark", std::string("\0-\0e\0 \0x", 8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scnparser q = scnparser::FromText(kName, c.text);
    EXPECT_EQ(utf16, Render(q.Errors));
    EXPECT_TRUE(q.Tasks.empty());
  }
}

TEST(DFSscnparser, UnreadableScriptGivesOneFatalAtLineZero) {
  TScopedTempDir dir;
  // Both a missing file and a folder fail to open, and the message quotes the path exactly as it
  // was passed.
  for (const std::string& path : {dir / "none.txt", dir.Path()}) {
    scnparser p(path);
    EXPECT_EQ("FATAL   Parsing script: Line 0: Unable to open script file: '" + path + "'\n",
              Render(p.Errors));
    EXPECT_TRUE(p.Tasks.empty());
  }
}

TEST(DFSscnparser, ReadsAScriptFile) {
  TScopedTempDir dir;
  WriteBytes(dir / "a.dat", "x");
  // The Ctrl-Z at the start of the third line ends the script, so "-r b" is never parsed. The
  // comment line still counts, which gives LineNo 2.
  WriteBytes(dir / "s.txt", In(dir, "; replace one file\r\n-r a, <T>a.dat\r\n\x1a-r b, <T>a.dat"));
  scnparser p(dir / "s.txt");
  EXPECT_EQ("", Render(p.Errors));
  EXPECT_EQ(In(dir, "0 a | <T>a.dat | - | \n"), Render(p.Tasks));
  EXPECT_EQ(2, p.LineNo);
}

TEST(DFSscnparser, IgnoresCommentsShortLinesAndUnknownCommands) {
  TScopedTempDir dir;
  WriteBytes(dir / "a.dat", "x");
  // Each line is parsed on its own and is silently ignored, not rejected. Command words are
  // case-sensitive and must be followed by a space: a tab does not count, and a bare "-r" is no
  // command at all.
  const char* const kLines[] = {
      "",           "-r",        "ab",          ";-r n, <T>a.dat",   "; -r n, <T>a.dat",
      " -r n, <T>a.dat",         "-rn,<T>a.dat",  "-R n, <T>a.dat",  "-r\tn,\t<T>a.dat",
      "SET n, string{x}",        "Set n, string{x}", "foo n, <T>a.dat", "mountFS <T>",
      "-cp\tx, <T>a.dat",        "\x01\x02\x03",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    scnparser p = scnparser::FromText(kName, In(dir, line) + "\n");
    EXPECT_EQ("FATAL   Parsing script: Line 1: No correct actions found in 't.txt'\n",
              Render(p.Errors));
    // Besides yielding no tasks, an ignored line must leave no variable, mount or FS folder
    // behind.
    EXPECT_TRUE(p.Tasks.empty() && p.Variables.empty() && p.BigMounts.empty());
    EXPECT_EQ("", p.FSDir);
  }
  // Blanks and control characters before the command word are trimmed off; CR bytes vanish.
  scnparser p = scnparser::FromText(kName, In(dir, "\t-r n, <T>a.dat\n-a\r m,\r <T>a.dat\r\n"));
  EXPECT_EQ("", Render(p.Errors));
  EXPECT_EQ(In(dir, "0 n | <T>a.dat | - | \n1 m | <T>a.dat | - | \n"), Render(p.Tasks));
}

TEST(DFSscnparser, SubstitutesVariablesInDefinitionOrder) {
  TScopedTempDir dir;
  WriteBytes(dir / "a.dat", "x");
  const std::string definitions = In(dir,
      "set %D%, string{<T>}\n"
      "set %A% , String {<%B%>}\n"     // the name keeps its blank; %B% is not defined yet
      "set %B%, STRING{1}tail\n"       // text after '}' is dropped
      "set %C%, string{%C%%C%}\n"
      "set %C%, string{again}\n"       // defines a variable named "%C%%C%"
      "set %E%, C:\\no\\form\n"    // no form: the empty value
      "set %R%, string{-r}\n");
  const std::string uses =
      "%R% x%A% , %D%a.dat\n"          // "<1>", in the command word too
      "-a y%C%, %D%a.dat%E%\n"         // inserted text is not searched again for the name
      "-a z%C%%C%, %D%a.dat\n";
  // Many unused names change nothing; they make the parser look names up by hash.
  std::string unused;
  for (int i = 0; i < 100; ++i) unused += "set #" + std::to_string(i) + "#, string{?}\n";
  // Both runs must give the same variables and tasks, so the lookup by hash and the plain lookup
  // agree.
  for (const std::string& middle : {std::string(), unused}) {
    SCOPED_TRACE(middle.size());
    scnparser p = scnparser::FromText(kName, definitions + middle + uses);
    EXPECT_EQ("", Render(p.Errors));
    std::string vars;
    // The unused names come after the seven definitions, so indexes 0 to 6 are the same in both
    // runs.
    for (size_t i = 0; i < 7; ++i) vars += p.Variables[i].Name + "=" + p.Variables[i].Value + ";";
    EXPECT_EQ(In(dir, "%D%=<T>;%A% =<%B%>;%B%=1;%C%=%C%%C%;%C%%C%=again;%E%=;%R%=-r;"), vars);
    // %C% becomes "%C%%C%", which the later variable "%C%%C%" then turns into "again".
    EXPECT_EQ(In(dir, "0 x<1> | <T>a.dat | - | \n"
                      "1 yagain | <T>a.dat | - | \n"
                      "1 zagainagain | <T>a.dat | - | \n"),
              Render(p.Tasks));
  }
}

TEST(DFSscnparser, EvaluatesStringAndRegistryForms) {
  const struct {
    const char* text;
    const char* want;
    const char* diagnostics;
  } kCases[] = {
      {"string{C:\\Games\\Data}", "C:\\Games\\Data", ""},
      {"  StRiNg {  spaced  } ", "  spaced  ", ""},
      {"strings{x}", "x", ""},  // only the first six characters count
      {"string{a}b}", "a", ""},
      {"string{it's}", "it's}", ""},  // the apostrophe keeps '}' in the item
      {"str{x}", "", ""},
      {"C:\\plain\\path", "", ""},
      {"registry{HKLM:Software\\X:Value}", "",
       "WARNING   Parsing script: Line 0: Registry value is empty\n"},
      {"REGISTRY{HKEY_CURRENT_USER:Software\\X:Value}", "",
       "WARNING   Parsing script: Line 0: Registry value is empty\n"},
      {"registry{HKLM}", "", "WARNING   Parsing script: Line 0: Registry value is empty\n"},
      {"Registry{hkey_local_machine:\\Software\\dorvFS test none\\Key:Value}", "",
       "WARNING   Parsing script: Line 0: Registry value is empty\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    scnparser p = scnparser::FromText(kName, "");
    p.Errors.clear();
    EXPECT_EQ(c.want, p.EvalValue(c.text));
    EXPECT_EQ(c.diagnostics, Render(p.Errors));
  }
}

// A missing key in a registry form only warns, but a form with a malformed shape throws.
TEST(DFSscnparser, MalformedLinesThrowNamingScriptAndLine) {
  const struct {
    const char* line;
    const char* why;
  } kCases[] = {
      {"set %A%", "\"set\" needs a variable name and a value, separated by a comma"},
      {"set %A%,", "\"set\" needs a variable name and a value, separated by a comma"},
      {"set 'x, string{y}", "\"set\" needs a variable name and a value, separated by a comma"},
      {"set %A%, string", "the string value has nothing between '{' and '}'"},
      {"set %A%, string{}", "the string value has nothing between '{' and '}'"},
      {"set %A%, registry", "the registry value has no path between '{' and '}'"},
      {"set %A%, registry{}", "the registry value has no path between '{' and '}'"},
      {"set %A%, registry{:::}", "the registry value has an empty path"},
      {"set %A%, registry{HKEY_LOCAL_MACHINE:Software}",
       "the registry path needs a root, a key and a value name, separated by ':'"},
      {"-r a", "\"-r\" needs a file name and a disk file, separated by a comma"},
      {"-a a", "\"-a\" needs a file name and a disk file, separated by a comma"},
      {"-ar a,", "\"-ar\" needs a file name and a disk file, separated by a comma"},
      {"-e it's, b", "\"-e\" needs a file name and a disk file, separated by a comma"},
      {"-r  ", "\"-r\" needs a file name and a disk file, separated by a comma"},
      {"mountbig x.big", "\"mountbig\" needs an archive path and an id, separated by a comma"},
      {"mountbig  ", "\"mountbig\" needs an archive path and an id, separated by a comma"},
      {"-cp dest", "\"-cp\" needs a destination file and a source file, separated by a comma"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(std::string("Error in script 't.txt', line 2: ") + c.why,
              ThrownBy(std::string("; two lines\n\n") + c.line + "\n-e a, b\n"));
  }
}

TEST(DFSscnparser, TaskCommandsAcceptRejectAndWarn) {
  TScopedTempDir dir;
  WriteBytes(dir / "a.dat", "x");
  WriteBytes(dir / "b.dat", "y");
  // This file exists so that the disk file "<T>it's, big1", kept whole by the apostrophe, passes
  // the existence check.
  WriteBytes(dir / "it's, big1", "z");
  const struct {
    const char* name;
    const char* script;
    const char* tasks;
    const char* diagnostics;
  } kCases[] = {
      {"actions and suffixes",
       "-r n1|c, <T>a.dat\n-a n2 | c , <T>a.dat\n-ar n3|C, <T>a.dat\n-e n4|d, <T>none.dat\n"
       "-r n5|c|x, <T>a.dat\n-r n6|, <T>a.dat\n",
       "0 n1 | <T>a.dat | c | \n1 n2 | <T>a.dat | c | \n2 n3 | <T>a.dat | - | \n"
       "3 n4 | <T>none.dat | - | \n0 n5 | <T>a.dat | - | \n0 n6 | <T>a.dat | - | \n",
       ""},
      {"missing sources, extract needs none",
       "-r n, <T>none.dat\n-a n, <T>none.dat\n-ar n, <T>a.dat|c\n-e n, <T>none.dat\n",
       "3 n | <T>none.dat | - | \n",
       "WARNING   Parsing script: Line 0: File '<T>none.dat' not found. Action is skipped.\n"
       "WARNING   Parsing script: Line 1: File '<T>none.dat' not found. Action is skipped.\n"
       "WARNING   Parsing script: Line 2: File '<T>a.dat|c' not found. Action is skipped.\n"},
      {"duplicates by name and action only",
       "mountbig <T>x.big, big1\n-r n, <T>a.dat\n-r n, <T>b.dat\n-r n, <T>a.dat, big1\n"
       "-a n, <T>a.dat\n-ar n, <T>a.dat\n-e n, <T>a.dat\n-e n, <T>a.dat\n-a n, <T>b.dat\n",
       "0 n | <T>a.dat | - | \n1 n | <T>a.dat | - | \n2 n | <T>a.dat | - | \n"
       "3 n | <T>a.dat | - | \n3 n | <T>a.dat | - | \n",
       "WARNING   Parsing script: Line 2: Dublicate action for 'n'. Action is skipped.\n"
       "WARNING   Parsing script: Line 3: Dublicate action for 'n'. Action is skipped.\n"
       "WARNING   Parsing script: Line 8: Dublicate action for 'n'. Action is skipped.\n"},
      {"ids count only from earlier mountbig lines",
       "-a n1, <T>a.dat, big1\nmountbig <T>x.big, big1\n-a n1, <T>a.dat, big1\n"
       "-a n2, <T>a.dat, big2\n-e n3, <T>out, big1 \n-a n4, <T>a.dat, big2, more\n",
       "1 n1 | <T>a.dat | - | big1\n3 n3 | <T>out | - | big1\n1 n4 | <T>a.dat | - | \n",
       "WARNING   Parsing script: Line 0: Invalid big id for file '<T>a.dat'. Action is skipped.\n"
       "WARNING   Parsing script: Line 3: Invalid big id for file '<T>a.dat'. Action is skipped.\n"},
      {"not found wins over a bad id, a bad id over a duplicate",
       "-r n, <T>a.dat\n-r m, <T>none.dat, nobig\n-r n, <T>a.dat, nobig\n",
       "0 n | <T>a.dat | - | \n",
       "WARNING   Parsing script: Line 1: File '<T>none.dat' not found. Action is skipped.\n"
       "WARNING   Parsing script: Line 2: Invalid big id for file '<T>a.dat'. Action is skipped.\n"},
      {"an apostrophe swallows the commas after it",
       "mountbig <T>x.big, big1\n-a n, <T>it's, big1\n-a n, <T>b.dat\n",
       "1 n | <T>it's, big1 | - | \n",
       "WARNING   Parsing script: Line 2: Dublicate action for 'n'. Action is skipped.\n"},
      {"a ';' after the arguments is part of the last item",
       "-r n, <T>a.dat ; comment\n-e m, <T>out;x\n",
       "3 m | <T>out;x | - | \n",
       "WARNING   Parsing script: Line 0: File '<T>a.dat ; comment' not found. Action is "
       "skipped.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script = In(dir, c.script);
    scnparser p = scnparser::FromText(kName, script);
    EXPECT_EQ(In(dir, c.tasks), Render(p.Tasks));
    EXPECT_EQ(In(dir, c.diagnostics), Render(p.Errors));
  }
}

// mountfs takes the whole rest of the line, commas included, trimmed. FSDir is set even though the
// folder is missing, and the second mountfs leaves the first one in place. The bare "mountbig
// a.big" warns instead of throwing as malformed, so the already-mounted check comes before the
// argument check. The third item "ignored" is dropped.
TEST(DFSscnparser, MountCommands) {
  scnparser p = scnparser::FromText(kName,
      "mountfs  D:\\Game, with, commas  \n"
      "mountfs D:\\Other\n"
      "mountbig a.big , one\n"
      "mountbig a.big\n"                // already mounted: a warning, not an error
      "mountbig a.big, two\n"
      "mountbig b.big, one, ignored\n"  // an id already in use is accepted
      "-e x, y, one\n");
  EXPECT_EQ("D:\\Game, with, commas", p.FSDir);
  EXPECT_EQ("a.big = one\nb.big = one\n", Render(p.BigMounts));
  EXPECT_EQ("WARNING   Parsing script: Line 0: Folder D:\\Game, with, commas not found. No "
            "dorv FS can be mounted from it.\n"
            "WARNING   Parsing script: Line 1: Can't mount fs twice. Action skipped.\n"
            "WARNING   Parsing script: Line 3: Can't mount a.big twice. Action skipped\n"
            "WARNING   Parsing script: Line 4: Can't mount a.big twice. Action skipped\n",
            Render(p.Errors));
  EXPECT_EQ("3 x | y | - | one\n", Render(p.Tasks));
}

TEST(DFSscnparser, CopyNowCopiesThenCompressesOrDecompresses) {
  TScopedTempDir dir;
  const std::string packed = Hex("10 FB 00 00 0A 19 00 61 FC");  // ten "a"
  const std::string plain = "plain text, plain text, plain text";
  WriteBytes(dir / "packed.src", packed);
  WriteBytes(dir / "plain.src", plain);
  const struct {
    const char* suffix;
    const char* source;
    std::string want;  // the destination's bytes; "" means: compressed, unpacking to plain
  } kCases[] = {
      {"", "plain.src", plain},
      {"", "packed.src", "aaaaaaaaaa"},
      {"|d", "packed.src", "aaaaaaaaaa"},
      {"|x", "packed.src", "aaaaaaaaaa"},
      {"|C", "packed.src", "aaaaaaaaaa"},
      {"|c", "packed.src", packed},
      {" | c ", "plain.src", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + c.suffix);
    const std::string script = In(dir, std::string("-cp <T>out") + c.suffix + ", <T>" + c.source);
    scnparser p = scnparser::FromText(kName, script);
    EXPECT_EQ(In(dir, "NOTE   Parsing script: Line 0: Copying file right now: <T>") + c.source +
                  "\nFATAL   Parsing script: Line 1: No correct actions found in 't.txt'\n",
              Render(p.Errors));
    const std::string out = ReadBytes(dir / "out");
    if (c.want.empty()) {
      // A compressed result must start with the same two bytes as the packed sample. ASSERT stops
      // the case before decompressing anything that lacks them.
      ASSERT_EQ(Hex("10 FB"), out.substr(0, 2));
      EXPECT_EQ(plain, Bytes(Decompress(reinterpret_cast<const uint8_t*>(out.data()),
                                        out.size())));
    } else {
      EXPECT_EQ(ToHex(c.want), ToHex(out));
    }
    // Removing the output lets the next case start without a destination file.
    RemoveFile(dir / "out");
  }
}

// A missing source only warns, and the parse goes on. A read-only destination is overwritten after
// a NOTE. Blanks around both paths are trimmed. The final "-e a, b" keeps the fatal "No correct
// actions" out of Errors.
TEST(DFSscnparser, CopyNowOverwritesReadOnlyAndSkipsMissingSource) {
  TScopedTempDir dir;
  WriteBytes(dir / "src", "new");
  WriteBytes(dir / "dst", "old");
  ASSERT_TRUE(MakeReadOnly(dir / "dst"));
  scnparser p = scnparser::FromText(kName, In(dir,
      "-cp <T>dst, <T>none\n"
      "-cp <T>dst , <T>src \n"
      "-e a, b\n"));
  EXPECT_EQ(In(dir,
      "WARNING   Parsing script: Line 0: File <T>none not found. No file - no copying.\n"
      "NOTE   Parsing script: Line 1: File will be overwritten: <T>dst\n"
      "NOTE   Parsing script: Line 1: Copying file right now: <T>src\n"),
            Render(p.Errors));
  EXPECT_EQ("new", ReadBytes(dir / "dst"));
}

TEST(DFSscnparser, FailedCopyEndsTheParseAfterEarlierCopies) {
  TScopedTempDir dir;
  WriteBytes(dir / "src", "data");
  const std::string script = In(dir,
      "-cp <T>first, <T>src\n"
      "-cp <T>no folder\\second, <T>src\n"
      "-cp <T>third, <T>src\n");
  // The failure is reported at the zero-based line of the second copy. The first copy has already
  // happened and stays.
  EXPECT_EQ(In(dir, "Error in script 't.txt', line 1: Cannot copy file <T>src to <T>no "
                    "folder\\second: No such file or directory"),
            ThrownBy(script));
  EXPECT_EQ("data", ReadBytes(dir / "first"));
  EXPECT_FALSE(FileExists(dir / "third"));
  // Only src and first remain, so the failed copy left nothing in the folder.
  EXPECT_EQ(2u, ListDirectory(dir.Path()).size());  // no temporary left behind
}

TEST(DFSscnparser, RegistryValuesComeFromTheWinePrefixOnPosix) {
  if (kWindowsNames) GTEST_SKIP() << "the Windows build reads the system's registry";
  TScopedTempDir dir;
  WriteBytes(dir / "system.reg",
             "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n\n"
             "[Software\\\\Dorv\\\\Game] 1700000000\n#time=1d9\n"
             "\"Install Dir\"=\"C:\\\\Games\\\\Dorv\"\n\"Count\"=dword:00000003\n");
  // putenv keeps a pointer to the string it is given, so both strings are static and outlive the
  // test.
  static std::string set_env;
  const char* old = std::getenv("WINEPREFIX");
  static std::string restore_env;
  restore_env = std::string("WINEPREFIX=") + (old ? old : "");
  set_env = "WINEPREFIX=" + dir.Path();
  putenv(set_env.data());
  // The key path and value name match here despite their differing case, surrounding blanks and a
  // leading backslash.
  scnparser p = scnparser::FromText(kName,
      "set %DIR%, registry{ hkey_local_machine : \\software\\dorv\\game : install dir }\n"
      "-e a, %DIR%\\a\n");
  const std::string thrown = ThrownBy("\nset %N%, registry{HKEY_LOCAL_MACHINE:Software\\Dorv\\Game:Count}\n");
  // The old value is restored right after the parses, before any expectation, so later tests see
  // the previous environment.
  putenv(restore_env.data());
  EXPECT_EQ("NOTE   Parsing script: Line 0: Registry value is 'C:\\Games\\Dorv'\n",
            Render(p.Errors));
  EXPECT_EQ("3 a | C:\\Games\\Dorv\\a | - | \n", Render(p.Tasks));
  EXPECT_EQ("Error in script 't.txt', line 1: Registry value 'Count' of key "
            "'HKEY_LOCAL_MACHINE\\Software\\Dorv\\Game' is not a string",
            thrown);
}

// Input that is not a script at all, or one built to exhaust the parser, ends in diagnostics
// or one TDorvError, never in a crash or a hang.
TEST(DFSscnparser, SurvivesHostileScripts) {
  // A fixed seed makes every run feed the same inputs.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    std::string junk(rng() % 4000, '\0');
    const char kAlphabet[] = "set -r-a-ar-e-cp mountfs mountbig string registry{}:,'\"|c;\n\r\x1a";
    for (char& ch : junk) {
      // Half the bytes are random and half come from script keywords and punctuation, so the junk
      // often reaches deeper parser paths.
      ch = rng() % 2 ? static_cast<char>(rng()) : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    try {
      scnparser::FromText(kName, junk);
    } catch (const TDorvError& e) {
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(0u, std::string(e.what()).rfind("Error in script 't.txt', line ", 0)) << e.what();
    }
  }

  // One line of 4 MiB with unbalanced quotes.
  std::string huge = "-e n, '" + std::string(4 << 20, 'x') + ",\"y\n";
  scnparser p = scnparser::FromText(kName, huge);
  ASSERT_EQ(1u, p.Tasks.size());
  // The disk file is everything after "-e n, " up to the LF: the apostrophe, 4 MiB of x, then ',',
  // '"' and y. That is huge.size() minus the 7 bytes of "-e n, " and the LF.
  EXPECT_EQ(huge.size() - 7, p.Tasks[0].DiskFile.size());

  // Thousands of variables, each line substituted by all that come before it.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "set %V" + std::to_string(i) + "%, string{v" + std::to_string(i) + "}\n";
  for (int i = 0; i < 5000; ++i) many += "-e %V" + std::to_string(i) + "%, %V" + std::to_string(4999 - i) + "%\n";
  scnparser q = scnparser::FromText(kName, many);
  ASSERT_EQ(5000u, q.Tasks.size());
  // The last line, i = 4999, reads "-e %V4999%, %V0%", which becomes v4999 and v0.
  EXPECT_EQ("3 v4999 | v0 | - | \n", Render({q.Tasks.back()}));

  // Each variable doubles the line: sixty of them would make 2^60 bytes.
  std::string chain;
  // Each <i> is defined as two copies of <i+1>, so "<0>" would expand to 2^60 copies of "<60>".
  for (int i = 0; i < 60; ++i) {
    const std::string next = "<" + std::to_string(i + 1) + ">";
    chain += "set <" + std::to_string(i) + ">, string{" + next + next + "}\n";
  }
  chain += "-e <0>, x\n";
  EXPECT_EQ("Error in script 't.txt', line 60: variable substitution makes the script grow by "
            "more than " + std::to_string((16 << 20) + chain.size()) + " bytes",
            ThrownBy(chain));
}

}  // namespace
}  // namespace dorv
