// The archive reader on any file: ReadDirectory answers 0 or 2 (an empty directory with 2),
// never reads outside the file, and every later operation on what it read either works or
// throws TDorvError: name look-up, index records, exports, the header file, unpacking. When
// the directory unpacks, building the archive again from the unpacked files keeps every
// name, size and byte of data.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "big/dorvBIGclass.h"
#include "common/dorvint.h"
#include "common/error.h"
#include "fat/dorvFATclass.h"
#include "fuzz/fuzz_util.h"

namespace {

using dorv::fuzz::ReadFile;
using dorv::fuzz::ScratchPath;

constexpr size_t kMaxChecked = 64;   // entries looked at one by one
constexpr size_t kMaxUnpacked = 24;  // entries unpacked and rebuilt

// What ExportEntry writes for each entry; "?" when it throws.
std::vector<std::string> Exports(dorv::TdorvBIG& big, size_t count) {
  std::vector<std::string> out;
  const std::string path = ScratchPath("export");
  for (size_t i = 0; i < count; ++i) {
    try {
      big.ExportEntry(static_cast<int32_t>(i), path);
      out.push_back(ReadFile(path));
    } catch (const dorv::TDorvError&) {
      out.push_back("?");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorv::fuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ScratchPath("zdata_00.big");
  dorv::fuzz::WriteFile(path, data, size);
  dorv::TdorvBIG big(path);
  int32_t result = 2;
  try {
    result = big.ReadDirectory();
  } catch (const dorv::TDorvError&) {
    return 0;
  }
  FUZZ_CHECK(result == 0 || result == 2);
  if (result == 2) FUZZ_CHECK(big.Files.empty());
  const size_t n = big.Files.size();
  if (result == 0) FUZZ_CHECK(static_cast<size_t>(big.EntryCount) == n);
  FUZZ_CHECK(big.IndexOf("\x01no such entry\x02") == -1 || n > 0);

  const size_t checked = std::min(n, kMaxChecked);
  for (size_t i = 0; i < checked; ++i) {
    const dorv::TBigEntry& entry = big.Files[i];
    int32_t at = big.IndexOf(entry.Name);
    FUZZ_CHECK(at >= 0 && static_cast<size_t>(at) <= i && big.Files[at].Name == entry.Name);
    dorv::TFatEntry record;
    try {
      big.FillFatEntry(static_cast<int32_t>(i), record);
      FUZZ_CHECK(record.Key == dorv::NameKey(entry.Name));
      FUZZ_CHECK(record.EntryIndex == static_cast<int32_t>(i));
      FUZZ_CHECK(record.Packed == 0 || record.Packed == 1);
    } catch (const dorv::TDorvError&) {
    }
  }
  const std::vector<std::string> before = Exports(big, checked);
  for (size_t i = 0; i < checked; ++i) {
    const dorv::TBigEntry& entry = big.Files[i];
    if (before[i] == "?") continue;
    // An entry with data exports exactly its bytes; one without gives an empty file.
    size_t want = entry.Offset == 0 ? 0 : static_cast<size_t>(entry.Size);
    FUZZ_CHECK(before[i].size() == want);
  }

  // The header file: 16 bytes and 8 per entry, the directory's offsets and sizes.
  const std::string bh = ScratchPath("zdata_00.bh");
  big.WriteHeaderFile(bh);
  const std::string header = ReadFile(bh);
  FUZZ_CHECK(header.size() == 16 + 8 * n);
  FUZZ_CHECK(header.compare(0, 4, "BINF") == 0);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  FUZZ_CHECK(dorv::GetLE32(h + 4) == header.size() && dorv::GetBE32(h + 12) == header.size());
  for (size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(dorv::GetBE32(h + 16 + 8 * i) == static_cast<uint32_t>(big.Files[i].Offset));
    FUZZ_CHECK(dorv::GetBE32(h + 20 + 8 * i) == static_cast<uint32_t>(big.Files[i].Size));
  }

  // Unpack and rebuild: only names that come back unchanged ("!" turns into "/") and that
  // give distinct files (letter case aside, as the file layer finds them).
  if (n <= kMaxUnpacked && n == checked) {
    const std::string unsafe = big.FirstUnsafeName();
    bool round_trip = unsafe.empty() && big.IndexOf("") == -1;
    std::set<std::string> flat;
    for (const dorv::TBigEntry& e : big.Files) {
      std::string f(e.Name);
      for (char& c : f) {
        if (c == '/') c = '!';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      if (e.Name.find('!') != std::string::npos || !flat.insert(f).second) round_trip = false;
    }
    const std::string dir = ScratchPath("unpack");
    dorv::fuzz::EmptyFolder(dir);
    bool unpacked = false;
    try {
      big.Unpack(dir, true);
      unpacked = true;
    } catch (const dorv::TDorvError&) {
      // Refused (an unsafe name, data outside the archive) or a name the file system rejects.
    }
    // An unsafe name is refused before anything is written.
    if (!unsafe.empty() || big.IndexOf("") != -1) {
      FUZZ_CHECK(!unpacked);
      FUZZ_CHECK(std::filesystem::is_empty(dir));
    }
    // Whatever the names, nothing lands outside the unpack folder.
    for (const auto& e : std::filesystem::directory_iterator(dorv::fuzz::ScratchDir())) {
      const std::string name = e.path().filename().string();
      FUZZ_CHECK(name == "zdata_00.big" || name == "zdata_00.bh" || name == "export" ||
                 name == "unpack");
    }
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      FUZZ_CHECK(e.is_regular_file());
    }
    if (unpacked && round_trip) {
      const dorv::TFileList old = big.Files;  // its own copy of the names
      big.BuildFromList(dir + "/~list");
      FUZZ_CHECK(big.Files.size() == old.size());
      for (size_t i = 0; i < old.size(); ++i) {
        FUZZ_CHECK(big.Files[i].Name == old[i].Name);
        FUZZ_CHECK(static_cast<size_t>(big.Files[i].Size) == before[i].size());
      }
      FUZZ_CHECK(Exports(big, old.size()) == before);
    }
  }
  big.Release();
  return 0;
}
