/*
 * Tests ReadRegistryString: on Windows against keys of the live registry, elsewhere against a
 * system.reg file written into a temporary directory that WINEPREFIX, or HOME/.wine, points to.
 * Read turns a thrown TDorvError into text, so a table row can expect either a value or an error.
 * NotAString builds the exact message expected for a value whose type is not a string. TEnvGuard
 * puts environment variables back when a scope ends, so guards nested in blocks undo in reverse
 * order. The tests expect an empty string for a missing key, value or file, and a throw only for a
 * value of a non-string type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "common/test_util.h"

namespace dorv {
namespace {

// The value, or "error: " and the message of the TDorvError.
std::string Read(const std::string& key, const std::string& name) {
  // Only TDorvError is caught; any other exception still fails the test, so a row cannot mistake a
  // different failure for an expected message.
  try {
    return ReadRegistryString(key, name);
  } catch (const TDorvError& e) {
    return std::string("error: ") + e.what();
  }
}

// Must match the thrown message byte for byte. Callers pass the same key and name they read with,
// so the message carries them exactly as given, with no case folding.
std::string NotAString(const std::string& key, const std::string& name) {
  return "error: Registry value '" + name + "' of key 'HKEY_LOCAL_MACHINE\\" + key +
         "' is not a string";
}

#ifdef _WIN32

// The system's registry; keys that every Windows (and Wine) has.
TEST(Registry, ReadsStringsOfTheSystemRegistry) {
  const std::string key = "Software\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string root = ReadRegistryString(key, "SystemRoot");
  // The size check must come first, because substr(size - 7) on a shorter string would throw
  // instead of failing the assertion.
  ASSERT_GE(root.size(), 7u);
  EXPECT_TRUE(EqualNoCase(root.substr(root.size() - 7), "windows")) << root;
  // An upper-cased key and a lower-cased name must find the same value, because registry lookup
  // ignores letter case.
  EXPECT_EQ(root, ReadRegistryString(UpperAscii(key), "systemroot"));
  // The test expects InstallDate to hold a value that is not a string, so the read throws and Read
  // returns the error text.
  EXPECT_EQ(NotAString(key, "InstallDate"), Read(key, "InstallDate"));
  // A missing value and a missing key both read as empty, not as an error.
  EXPECT_EQ("", Read(key, "dorvFS: no such value"));
  EXPECT_EQ("", Read("Software\\dorvFS: no such key", "SystemRoot"));
}

#else

// Sets an environment variable for the guard's lifetime; nullptr unsets it.
class TEnvGuard {
 public:
  // The old value is copied before setenv runs, because the pointer that getenv returns may not
  // stay valid once the variable changes.
  TEnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // If the variable was unset before the guard, it is removed again. If it was set, even to an
  // empty string, it is restored with that value.
  ~TEnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed to the constructor must outlive the guard. The
  // tests pass string literals.
  const char* name_;
  // Left empty when the variable did not exist before the guard.
  std::optional<std::string> old_;
};

// A registry file as Wine writes it, with one value of every kind that matters.
const char kSystemReg[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win32\n"
    "\n"
    "[Software\\\\Dorv] 1700000000\n"
    "#time=1d9e0c5a2b3c4d5\n"
    "\"Other\"=\"in the parent key\"\n"
    "\n"
    "[Software\\\\Dorv\\\\Game] 1700000000\n"
    "#time=1d9e0c5a2b3c4d5\n"
    "@=\"the default\"\n"
    "\"Install Dir\"=\"C:\\\\Games\\\\Dorv\"\n"
    "\"Escapes\"=\"q\\\"t\\tn\\nA\\101 x\\x41z\"\n"
    "\"Latin\"=\"caf\\xe9 \\x20ac \\x0414\"\n"
    "\"Zero\"=\"ab\\0cd\"\n"
    "\"Na\\\"me\"=\"quoted name\"\n"
    "\"Expand\"=str(2):\"%SystemRoot%\\\\x\"\n"
    "\"Multi\"=str(7):\"a\\0b\\0\"\n"
    "\"Count\"=dword:00000003\n"
    "\"Blob\"=hex:01,02\n"
    "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\n"
    "\"Bare\"=hex(1):41,00,42,00\n"
    "\"Long\"=hex(2):25,00,41,00,25,00,5c,00,\\\n"
    "  62,00,00,00,63,00\n"
    "\"Empty\"=\"\"\n"
    "\"Broken\"=what\n"
    "\"Open\"=\"no end\n"
    "\n"
    "[Software\\\\Dorv\\\\Game\\\\Sub] 1700000000\n"
    "\"Only Here\"=\"sub\"\n"
    "\n"
    "[Software\\\\A\\[1\\]] 1700000000\n"
    "\"v\"=\"brackets\"\r\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Dorv\\\\Game] 1700000000\n"
    "\"Install Dir\"=\"only for 64-bit prefixes\"\n";

// Each row reads one name from one key of the file. Keys and names ignore case. The empty name
// selects the '@' default value. Non-string types throw, while malformed or unterminated lines
// read as missing. Empty key parts are skipped, but a leading backslash or forward slashes give
// nothing. Anything from an embedded zero byte on is cut from the key.
TEST(Registry, ReadsTheWineRegistryFile) {
  TScopedTempDir dir;
  WriteBytes(dir / "system.reg", kSystemReg);
  // The file is written before WINEPREFIX points at the directory, so every read in this test sees
  // the complete file.
  TEnvGuard prefix("WINEPREFIX", dir.Path().c_str());
  const std::string game = "Software\\Dorv\\Game";
  const struct {
    std::string key;
    std::string name;
    std::string want;
  } kCases[] = {
      {game, "Install Dir", "C:\\Games\\Dorv"},
      {"SOFTWARE\\dorv\\GAME", "install DIR", "C:\\Games\\Dorv"},  // names ignore case
      {game, "", "the default"},
      {game, "Escapes", "q\"t\tn\nAA xAz"},
      {game, "Latin", "caf\xE9 \x80 ?"},  // Windows-1252; outside it '?'
      {game, "Zero", "ab"},
      {game, "Na\"me", "quoted name"},
      {game, "Expand", "%SystemRoot%\\x"},  // not expanded
      {game, "Bare", "AB"},
      {game, "Long", "%A%\\b"},
      {game, "Empty", ""},
      {game, "Multi", NotAString(game, "Multi")},
      {game, "Count", NotAString(game, "Count")},
      {game, "Blob", NotAString(game, "Blob")},
      {game, "Quad", NotAString(game, "Quad")},
      {game, "Broken", ""},
      {game, "Open", ""},
      {game, "Other", ""},  // a value of the parent key
      {game, "Only Here", ""},  // a value of a subkey
      {"Software\\Dorv", "Other", "in the parent key"},
      {"Software\\Dorv\\Gam", "Install Dir", ""},
      {"Software\\Dorv\\Game\\", "Install Dir", "C:\\Games\\Dorv"},  // empty parts ignored
      {"Software\\\\Dorv\\Game\\\\", "Install Dir", "C:\\Games\\Dorv"},
      {"\\Software\\Dorv\\Game", "Install Dir", ""},  // refused, as by the registry API
      {"Software/Dorv/Game", "Install Dir", ""},
      {"Software\\A[1]", "v", "brackets"},
      {"Software\\None", "Install Dir", ""},
      {game + '\0' + "junk", "Install Dir", "C:\\Games\\Dorv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key + " : " + c.name);
    // SCOPED_TRACE names the key and value in any failure, since all the rows share this one
    // assertion.
    EXPECT_EQ(c.want, Read(c.key, c.name));
  }
}

// Only the #arch line changes. With win64, Software\Dorv\Game resolves to its Wow6432Node copy, so
// values of the plain key are hidden. A key without a redirected copy still reads directly.
TEST(Registry, A64BitPrefixShowsTheWow6432NodeKeysFirst) {
  TScopedTempDir dir;
  // The replacement leaves every other byte of the file unchanged, so any difference in results
  // comes from the arch line alone.
  WriteBytes(dir / "system.reg", ReplaceAll(kSystemReg, "#arch=win32", "#arch=win64"));
  TEnvGuard prefix("WINEPREFIX", dir.Path().c_str());
  EXPECT_EQ("only for 64-bit prefixes", Read("Software\\Dorv\\Game", "Install Dir"));
  EXPECT_EQ("", Read("software\\dorv\\game", "Expand"));  // the redirected key has no such value
  EXPECT_EQ("in the parent key", Read("Software\\Dorv", "Other"));  // no redirected key
}

// With WINEPREFIX unset or empty, the reader falls back to HOME/.wine. A prefix directory with no
// system.reg, with a file whose first byte is cut (substr(1) drops the first letter of the header
// line), or with only a newline must read as empty rather than throw.
TEST(Registry, FindsTheFileOrReadsNothing) {
  TScopedTempDir dir;
  ASSERT_TRUE(MakeDir(dir / ".wine"));
  WriteBytes(dir / ".wine" / "system.reg", kSystemReg);
  TEnvGuard home("HOME", dir.Path().c_str());
  {
    // Each WINEPREFIX guard sits in its own block, so the variable is restored before the next
    // setting takes effect.
    TEnvGuard prefix("WINEPREFIX", nullptr);
    EXPECT_EQ("sub", Read("Software\\Dorv\\Game\\Sub", "Only Here"));
  }
  {
    TEnvGuard prefix("WINEPREFIX", "");
    EXPECT_EQ("sub", Read("Software\\Dorv\\Game\\Sub", "Only Here"));
  }
  const struct {
    const char* name;
    std::string file;  // "" for no file
  } kCases[] = {
      {"no file", ""},
      {"not a registry file", std::string(kSystemReg).substr(1)},
      {"empty", "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TScopedTempDir prefix_dir;
    // The "no file" row is the only row with empty text, so no file is written for it. The "empty"
    // row uses a newline so that a file is still created.
    if (!c.file.empty()) WriteBytes(prefix_dir / "system.reg", c.file);
    TEnvGuard prefix("WINEPREFIX", prefix_dir.Path().c_str());
    EXPECT_EQ("", Read("Software\\Dorv\\Game", "Install Dir"));
  }
}

#endif

}  // namespace
}  // namespace dorv
