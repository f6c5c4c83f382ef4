// The script reader on any text, run inside a scratch folder that holds a few small files and
// a registry file of its own. Every '/' and '\' of the input becomes '_' first, so every path
// a script can name (through variables and registry values too) is a plain name in that folder
// and "-cp" copies nothing outside it. The parser either throws TDorvError or leaves results
// that hold together.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "compr/dorvCompr.h"
#include "fuzz/fuzz_util.h"
#include "script/DFSscnparser.h"

namespace {

std::string g_work;  // the folder the scripts run in

// Registry values the scripts can read: HKEY_LOCAL_MACHINE:Dorv:Dir, :Game and :Count.
constexpr char kSystemReg[] =
    "WINE REGISTRY Version 2\n"
    "#arch=win32\n"
    "\n"
    "[Dorv] 1700000000\n"
    "\"Dir\"=\"fs\"\n"
    "\"Game\"=str(2):\"a.dat\"\n"
    "\"Count\"=dword:00000002\n";

void FillWorkFolder() {
  dorv::fuzz::EmptyFolder(g_work);
  const std::string text = "plain file of a few bytes, plain file of a few bytes\n";
  dorv::fuzz::WriteFile(g_work + "/a.dat", text.data(), text.size());
  std::vector<uint8_t> packed =
      dorv::Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  dorv::fuzz::WriteFile(g_work + "/b.dat", packed.data(), packed.size());
  dorv::fuzz::WriteFile(g_work + "/c", "x", 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& scratch = dorv::fuzz::ScratchDir();
  const std::string wine = scratch + "/wine";
  dorv::fuzz::EmptyFolder(wine);
  dorv::fuzz::WriteFile(wine + "/system.reg", kSystemReg, sizeof kSystemReg - 1);
  setenv("WINEPREFIX", wine.c_str(), 1);
  g_work = scratch + "/work";
  dorv::fuzz::EmptyFolder(g_work);
  if (chdir(g_work.c_str()) != 0) dorv::fuzz::Fail(__FILE__, __LINE__, "chdir");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  FillWorkFolder();
  try {
    dorv::scnparser p = dorv::scnparser::FromText("fuzz.dfs", text);
    for (const dorv::TTask& t : p.Tasks) {
      FUZZ_CHECK(t.Action <= 3);
      FUZZ_CHECK(t.FileName.find('|') == std::string::npos);
    }
    if (p.Tasks.empty()) FUZZ_CHECK(!p.Errors.empty() && p.Errors.back().Severity == 2);
    for (const dorv::TError& e : p.Errors) {
      FUZZ_CHECK(e.Severity <= 2);
      FUZZ_CHECK(e.Msg.rfind("Parsing script: Line ", 0) == 0);
    }
  } catch (const dorv::TDorvError& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("Error in script 'fuzz.dfs', line ", 0) == 0);
  }
  // Copies stay in the work folder and make plain files only.
  for (const auto& e : std::filesystem::directory_iterator(dorv::fuzz::ScratchDir())) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "wine" || name == "work");
  }
  for (const auto& e : std::filesystem::directory_iterator(g_work)) {
    FUZZ_CHECK(e.is_regular_file());
  }
  return 0;
}
