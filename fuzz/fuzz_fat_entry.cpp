// FillFatEntry and LookupRisk on fuzzed names and entry data. The input is one byte n, a name
// of n bytes (fewer when the input ends), then the entry's data; the target builds a one-entry
// archive of them and checks the index record against the rules of a record: the name's key,
// the size and compressed flag read from the data, and the protected-entry corrections, which
// ignore letter case.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "big/dorvBIGclass.h"
#include "common/dorvint.h"
#include "common/error.h"
#include "fat/dorvFATclass.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void PutBE(std::string& out, uint32_t v) {
  uint8_t b[4];
  dorv::PutBE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorv::fuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t name_len = std::min<size_t>(data[0], size - 1);
  std::string name(reinterpret_cast<const char*>(data + 1), name_len);
  std::string_view body(reinterpret_cast<const char*>(data + 1 + name_len),
                        size - 1 - name_len);

  // LookupRisk: letter case plays no part.
  int32_t forced_size = -1;
  uint8_t forced_packed = 99;
  dorv::LookupRisk(name, forced_size, forced_packed);
  FUZZ_CHECK(forced_packed == 0 || forced_packed == 1 || forced_packed == 3);
  FUZZ_CHECK(forced_size >= 0);
  for (const std::string& other : {Upper(name), Lower(name)}) {
    int32_t s = -1;
    uint8_t p = 99;
    dorv::LookupRisk(other, s, p);
    FUZZ_CHECK(s == forced_size && p == forced_packed);
  }

  // A name with a zero byte cannot be stored in a directory.
  if (name.find('\0') != std::string::npos) return 0;
  // A one-entry archive, data at offset 256 (or no data at all for an empty body).
  std::string archive = "BIGF";
  std::string dir;
  uint32_t header_size = static_cast<uint32_t>(16 + 9 + name.size());
  uint32_t offset = body.empty() ? 0 : std::max<uint32_t>(256, (header_size + 255) / 256 * 256);
  PutBE(dir, offset);
  PutBE(dir, static_cast<uint32_t>(body.size()));
  dir += name;
  dir += '\0';
  uint32_t total = std::max<uint32_t>(header_size, offset + static_cast<uint32_t>(body.size()));
  uint8_t le[4];
  dorv::PutLE32(le, total);
  archive.append(reinterpret_cast<const char*>(le), 4);
  PutBE(archive, 1);
  PutBE(archive, header_size);
  archive += dir;
  archive.resize(offset == 0 ? header_size : offset, '\0');
  archive += body;

  const std::string path = dorv::fuzz::ScratchPath("zdata_00.big");
  dorv::fuzz::WriteFile(path, archive.data(), archive.size());
  dorv::TdorvBIG big(path);
  FUZZ_CHECK(big.ReadDirectory() == 0);
  FUZZ_CHECK(big.Files.size() == 1 && big.Files[0].Name == name);
  dorv::TFatEntry e;
  e.Archive = 7;
  e.Spare = 7;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  bool packed = body.size() > 3 && b[0] == 0x10 && b[1] == 0xFB;
  if (packed && body.size() == 4) {
    // The size field runs past the entry (and here past the file): either answer is allowed,
    // but no out-of-bounds read.
    try {
      big.FillFatEntry(0, e);
    } catch (const dorv::TDorvError&) {
    }
    return 0;
  }
  big.FillFatEntry(0, e);

  FUZZ_CHECK(e.Key == dorv::NameKey(name));
  FUZZ_CHECK(e.EntryIndex == 0 && e.Archive == 0 && e.Spare == 0);
  // The entry's own size and flag, before the corrections.
  uint32_t unpacked = packed ? (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4]
                             : static_cast<uint32_t>(body.size());
  if (forced_size != 0) unpacked = static_cast<uint32_t>(forced_size);
  uint8_t flag = forced_packed != 3 ? forced_packed : (packed ? 1 : 0);
  FUZZ_CHECK(e.UnpackedSize == unpacked);
  FUZZ_CHECK(e.Packed == flag);
  return 0;
}
